#include "info_reader.h"

#include "ascii.h"
#include "utf.h"

namespace {

constexpr size_t kMaxItems = 2 * kMaxPairs;

// The length of a NUL-terminated text, four units a step.
size_t TextLength(const VextalChar* text) {
    for (size_t length = 0;; length += 4) {
        if (text[length] == 0) return length;
        if (text[length + 1] == 0) return length + 1;
        if (text[length + 2] == 0) return length + 2;
        if (text[length + 3] == 0) return length + 3;
    }
}

bool IsSeparator(VextalChar unit) {
    return unit == ' ' || (unit >= '\t' && unit <= '\r') || unit == ',' || unit == ';' || unit == '=';
}

// Takes items up to one past the limit: enough to know a list is too long,
// without walking a list of any length.
void Add(InformationList& read, const VextalChar* units, size_t length) {
    if (read.count <= kMaxItems) read.items[read.count++] = {units, length};
}

void SplitOnSeparators(Item text, InformationList& read) {
    read.count = 0;
    size_t at = 0;
    while (at < text.length && read.count <= kMaxItems) {
        while (at < text.length && IsSeparator(text.units[at])) ++at;
        size_t start = at;
        while (at < text.length && !IsSeparator(text.units[at])) ++at;
        if (at > start) Add(read, text.units + start, at - start);
    }
}

// A unit as keywords are compared: ASCII in lower case, and any unpaired
// surrogate as U+FFFD, as it is written.
char32_t Folded(const Item& item, size_t& at) {
    char32_t unit = static_cast<char16_t>(item.units[at++]);
    if (unit >= 'A' && unit <= 'Z') return AsciiLower(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (at < item.length && item.units[at] >= 0xDC00 && item.units[at] <= 0xDFFF) {
            return 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char16_t>(item.units[at++]) - 0xDC00);
        }
        return 0xFFFD;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return 0xFFFD;
    return unit;
}

bool SameKeyword(const Item& one, const Item& other) {
    // Folding keeps the number of units: a pair is no single unit, U+FFFD is one.
    if (one.length != other.length) return false;
    size_t a = 0, b = 0;
    while (a < one.length && b < other.length) {
        if (Folded(one, a) != Folded(other, b)) return false;
    }
    return a == one.length && b == other.length;
}

std::string LowerText(const Item& item) {
    std::string text = ItemText(item);
    AsciiLowerInPlace(text);
    return text;
}

}  // namespace

std::string ItemText(const Item& item) { return Utf16ToUtf8(item.units, item.length, Utf16Invalid::Replace); }

std::string ReadInformationList(const VextalChar* list, const char* what, InformationList& read) {
    read.count = 0;
    if (list == nullptr) return {};
    for (const VextalChar* at = list; *at != 0 && read.count <= kMaxItems;) {
        size_t length = TextLength(at);
        Add(read, at, length);
        at += length + 1;
    }
    if (read.count == 1) SplitOnSeparators(read.items[0], read);
    if (read.count > kMaxItems) {
        return std::string(what) + " has more than " + std::to_string(kMaxPairs) + " keyword/value pairs";
    }
    if (read.count % 2 != 0) {
        return std::string(what) + " has an odd number of items (" + std::to_string(read.count) +
               "): every keyword needs a value";
    }
    for (size_t i = 0; i < read.count; i += 2) {
        const Item& keyword = read.items[i];
        if (keyword.length > kMaxKeywordLength) {
            return std::string(what) + ": keyword '" + LowerText(keyword) + "' is longer than " +
                   std::to_string(kMaxKeywordLength) + " characters";
        }
        if (read.items[i + 1].length > kMaxValueLength) {
            return std::string(what) + ": value of '" + LowerText(keyword) + "' is longer than " +
                   std::to_string(kMaxValueLength) + " characters";
        }
        for (size_t earlier = 0; earlier < i; earlier += 2) {
            if (SameKeyword(read.items[earlier], keyword)) {
                return std::string(what) + ": keyword '" + LowerText(keyword) + "' is given twice";
            }
        }
    }
    return {};
}

const Item* FindValue(const InformationList& list, std::string_view keyword) {
    for (size_t i = 0; i < list.count; i += 2) {
        if (IsKeyword(list.items[i], keyword)) return &list.items[i + 1];
    }
    return nullptr;
}
