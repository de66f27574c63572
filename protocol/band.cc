/*
 * Turns a frequency or a band as typed into one band name. BandAsNamed tries the band names and
 * the megahertz form first and leaves the rest to BandName, which looks the hertz up in kBands.
 * The text returned may lie in the table, in the caller's scratch or in the argument itself, so
 * both arguments must outlive its use.
 */
#include "band.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "ascii.h"

namespace {

struct Band {
    uint64_t low, high;  // hertz, both included
    const char* name;
};

// The amateur bands, each as wide as it is anywhere (ITU regions 1 to 3 and
// national allocations), so that a report counts in its band wherever it was
// heard.
constexpr Band kBands[] = {
    {135'700, 137'800, "2200m"},
    {472'000, 479'000, "630m"},
    {1'800'000, 2'000'000, "160m"},
    {3'500'000, 4'000'000, "80m"},
    {5'060'000, 5'450'000, "60m"},
    {7'000'000, 7'300'000, "40m"},
    {10'100'000, 10'150'000, "30m"},
    {14'000'000, 14'350'000, "20m"},
    {18'068'000, 18'168'000, "17m"},
    {21'000'000, 21'450'000, "15m"},
    {24'890'000, 24'990'000, "12m"},
    {28'000'000, 29'700'000, "10m"},
    {50'000'000, 54'000'000, "6m"},
    {70'000'000, 71'000'000, "4m"},
    {144'000'000, 148'000'000, "2m"},
    {222'000'000, 225'000'000, "1.25m"},
    {420'000'000, 450'000'000, "70cm"},
    {902'000'000, 928'000'000, "33cm"},
    {1'240'000'000, 1'300'000'000, "23cm"},
    {2'300'000'000, 2'450'000'000, "13cm"},
    {3'300'000'000, 3'500'000'000, "9cm"},
    {5'650'000'000, 5'925'000'000, "6cm"},
    {10'000'000'000, 10'500'000'000, "3cm"},
};

// Built from kBands at compile time, so the names keep the table's order and the span AmateurBands
// returns stays valid throughout the run.
constexpr auto kBandNames = [] {
    std::array<const char*, std::size(kBands)> names{};
    for (size_t i = 0; i < names.size(); ++i) names[i] = kBands[i].name;
    return names;
}();

}  // namespace

std::span<const char* const> AmateurBands() { return kBandNames; }

std::string_view BandName(std::string_view frequency, char (&scratch)[24]) {
    // Fifteen digits stay below 10^15, so hertz cannot overflow in the loop.
    if (frequency.empty() || frequency.size() > 15) return frequency;
    uint64_t hertz = 0;
    for (char digit : frequency) {
        if (digit < '0' || digit > '9') return frequency;
        hertz = hertz * 10 + static_cast<uint64_t>(digit - '0');
    }
    for (const Band& band : kBands) {
        if (hertz >= band.low && hertz <= band.high) return band.name;
    }
    // The division drops the rest: 13560000 gives 13MHz. At most 9 digits remain, which fit
    // scratch with the unit and the terminator.
    int length = std::snprintf(scratch, sizeof scratch, "%lluMHz", static_cast<unsigned long long>(hertz / 1'000'000));
    return std::string_view(scratch, static_cast<size_t>(length));
}

std::string_view BandAsNamed(std::string_view given, char (&scratch)[24]) {
    for (const Band& band : kBands) {
        if (SameIgnoringAsciiCase(given, band.name)) return band.name;
    }
    size_t digits = 0;
    while (digits < given.size() && given[digits] >= '0' && given[digits] <= '9') ++digits;
    // For 13mhz digits is 2 and the remaining mhz matches, giving 13MHz; 15 digits, the unit and
    // the terminator take 19 of the 24 bytes.
    if (digits > 0 && digits <= 15 && SameIgnoringAsciiCase(given.substr(digits), "MHz")) {
        int length = std::snprintf(scratch, sizeof scratch, "%.*sMHz", static_cast<int>(digits), given.data());
        return std::string_view(scratch, static_cast<size_t>(length));
    }
    // Plain digits are looked up as hertz here, 14074000 giving 20m, and other text comes back
    // unchanged.
    return BandName(given, scratch);
}
