// Texts for the library's calls, as the tests and the benchmark write them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "vextal.h"

using Units = std::basic_string<VextalChar>;

// ASCII text as units.
inline Units U(std::string_view text) { return Units(text.begin(), text.end()); }

// A comma-form list as the tool builds it: NUL after every item, one more at the end.
inline Units Comma(std::initializer_list<std::string_view> items) {
    Units list;
    for (std::string_view item : items) list += U(item) + VextalChar(0);
    return list + VextalChar(0);
}
