// Reading the information lists that the caller hands over.
#pragma once

#include <string>
#include <vector>

#include "vextal.h"

struct Pair {
    std::string keyword;  // lower case
    std::string value;    // UTF-8
};
using Pairs = std::vector<Pair>;

constexpr size_t kMaxPairs = 32;
constexpr size_t kMaxKeywordLength = 32;  // UTF-16 units
constexpr size_t kMaxValueLength = 256;   // UTF-16 units

// A list is either NUL-separated items ending in an empty one, or, when it is
// one item, keywords and values separated by runs of white space, commas,
// semicolons or '='. A null list is empty. Returns an empty text on success,
// otherwise what is wrong; what names the list in that text.
std::string ReadInformationList(const VextalChar* list, const char* what, Pairs& pairs);

// The value of keyword, or null.
const std::string* FindValue(const Pairs& pairs, const char* keyword);
