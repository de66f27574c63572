/*
 * Turns the band and mode a query gives into the names a store keeps, or refuses them with an
 * error that lists the choices. Both resolvers take an empty value as no filter, and ask the store
 * for its names only when they must. If the store cannot list them, the value goes through as
 * normalized and the call still succeeds.
 */
#include "filters.h"

#include <algorithm>
#include <vector>

#include "band.h"
#include "escape.h"

namespace {

// Names, a few at most, with how many more there are.
constexpr size_t kNamesShown = 30;

std::string Quoted(std::string_view text) {
    std::string quoted = "'";
    AppendShown(quoted, text);
    return quoted + "'";
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        // Only ASCII letters change, whatever the locale; bytes of UTF-8 text stay as they are.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

bool InTable(std::string_view band) {
    for (const char* name : AmateurBands()) {
        if (band == name) return true;
    }
    return false;
}

std::string Listed(const std::vector<std::string>& names) {
    std::string list;
    for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
        if (i > 0) list += ", ";
        AppendShown(list, names[i]);
    }
    // With 35 names, 30 are listed, then "and 5 more".
    if (names.size() > kNamesShown) list += " and " + std::to_string(names.size() - kNamesShown) + " more";
    return list;
}

}  // namespace

bool ResolveBand(ReportStore& store, const std::string& given, std::string& band, std::string& error) {
    band.clear();
    if (given.empty()) return true;
    char scratch[24];
    std::string named(BandAsNamed(given, scratch));
    // A band of the table is accepted without asking the store, even if no report has it.
    if (InTable(named)) {
        band = named;
        return true;
    }
    std::vector<std::string> stored;
    std::string why;
    if (!store.Names(NameKind::Band, stored, why)) {
        band = named;  // a store that cannot tell is asked as given
        return true;
    }
    for (const std::string& name : stored) {
        // Case is ignored against the text as given; the store's own spelling is what is returned.
        if (!name.empty() && (name == named || Upper(name) == Upper(given))) {
            band = name;
            return true;
        }
    }
    std::vector<std::string> table(AmateurBands().begin(), AmateurBands().end()), others;
    for (const std::string& name : stored) {
        if (!name.empty() && !InTable(name)) others.push_back(name);
    }
    std::sort(others.begin(), others.end());
    error = "band " + Quoted(given) + " is none the collector knows: give one of " + Listed(table) +
            ", or a frequency in hertz (14074000)";
    if (!others.empty()) error += "; or a band of reports kept beside them: " + Listed(others);
    // For "20" this tries "20m" and "20cm", and suggests only what the table has.
    for (const char* unit : {"m", "cm"}) {
        if (InTable(given + unit)) error += " (did you mean " + given + unit + "?)";
    }
    return false;
}

bool ResolveMode(ReportStore& store, const std::string& given, std::string& mode, std::string& error) {
    // Stored modes are in upper case, so the exact search below ignores the case given.
    mode = Upper(given);
    if (given.empty()) return true;
    std::vector<std::string> stored;
    std::string why;
    if (!store.Names(NameKind::Mode, stored, why)) return true;
    // Reports without a mode may yield an empty name, which is no choice to offer.
    stored.erase(std::remove(stored.begin(), stored.end(), std::string()), stored.end());
    if (std::find(stored.begin(), stored.end(), mode) != stored.end()) return true;
    std::sort(stored.begin(), stored.end());
    error = stored.empty() ? "mode " + Quoted(given) + ": no report kept has a mode yet"
                           : "mode " + Quoted(given) + " is none of the reports kept: give one of " + Listed(stored) +
                                 " (in any case)";
    return false;
}

bool BeyondAscii(std::string_view text) {
    // Where char is signed, such bytes are negative and would never reach 0x80 without the cast.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}
