// Case in the protocol's texts: callsigns, modes, bands and keywords are
// told apart in any case of their ASCII letters, and only of those, the
// same in the library and the collector.
#pragma once

#include <string>
#include <string_view>

// For a byte of UTF-8 or a unit of UTF-16 alike.
template <typename Unit>
constexpr Unit AsciiUpper(Unit c) {
    return c >= Unit('a') && c <= Unit('z') ? static_cast<Unit>(c - Unit('a') + Unit('A')) : c;
}
template <typename Unit>
constexpr Unit AsciiLower(Unit c) {
    return c >= Unit('A') && c <= Unit('Z') ? static_cast<Unit>(c - Unit('A') + Unit('a')) : c;
}

inline void AsciiUpperInPlace(std::string& text) {
    for (char& c : text) c = AsciiUpper(c);
}
inline void AsciiLowerInPlace(std::string& text) {
    for (char& c : text) c = AsciiLower(c);
}

constexpr bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}
