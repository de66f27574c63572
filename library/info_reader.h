// Reading the information lists that the caller hands over, in place: the
// items are positions in the caller's list, so reading one allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ascii.h"
#include "vextal.h"

constexpr size_t kMaxPairs = 32;
constexpr size_t kMaxKeywordLength = 32;  // UTF-16 units
constexpr size_t kMaxValueLength = 256;   // UTF-16 units

struct Item {
    const VextalChar* units;
    size_t length;
};

struct InformationList {
    // Keywords at even places, their values behind them; one more place, to
    // see that a list has too many.
    Item items[2 * kMaxPairs + 1];
    size_t count = 0;
};

// A list is either NUL-separated items ending in an empty one, or, when it is
// one item, keywords and values separated by runs of white space, commas,
// semicolons or '='. A null list is empty. Returns an empty text on success,
// otherwise what is wrong; what names the list in that text.
std::string ReadInformationList(const VextalChar* list, const char* what, InformationList& read);

// The value of keyword (lower-case ASCII), any case matching; null if none.
const Item* FindValue(const InformationList& list, std::string_view keyword);

// Whether an item is keyword (lower-case ASCII) in any case.
inline bool IsKeyword(const Item& item, std::string_view keyword) {
    if (item.length != keyword.size()) return false;
    for (size_t i = 0; i < item.length; ++i) {
        char16_t unit = AsciiLower(static_cast<char16_t>(item.units[i]));
        if (unit != static_cast<unsigned char>(keyword[i])) return false;
    }
    return true;
}

// An item as UTF-8, an unpaired surrogate as U+FFFD, for messages.
std::string ItemText(const Item& item);
