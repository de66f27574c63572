// Information lists given in UTF-8 with their length, made into the UTF-16
// lists that the library reads: every item ended by a NUL, and one more NUL.
#pragma once

#include <cstddef>
#include <string>

#include "vextal.h"

struct Utf8List {
    std::string error;       // what is wrong, naming the list; empty when it was made
    bool wellFormed = true;  // false when U+FFFD stands for bytes that were no UTF-8
};

// The list ends at its last byte that is no NUL, so that NULs after the last
// item, one or more, change nothing. Items are separated by NULs; a list
// without them is one item, which the reader splits on its blanks. An empty
// item is refused: in the UTF-16 list it would end the list, and the items
// after it would be lost. units is filled anew; what names the list.
Utf8List MakeUtf8List(const char* bytes, size_t length, const char* what, std::basic_string<VextalChar>& units);
