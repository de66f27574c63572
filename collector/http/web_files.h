// The files of the page, built into the program from collector/web/, so
// that it needs nothing from elsewhere.
#pragma once

#include <cstddef>
#include <string_view>

struct WebFile {
    std::string_view name;  // as under collector/web/: "index.html"
    std::string_view bytes;
};

extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;
