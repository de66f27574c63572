// What the fuzz targets share: a folder of their own to work in, and wide
// units made from bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vextal.h"

// Makes a fresh folder the current one and sends standard output nowhere.
void EnterSandbox();

// The bytes in pairs, little-endian, as UTF-16 units.
std::basic_string<VextalChar> UnitsFromPairs(const uint8_t* data, size_t size);

// A path cannot leave the sandbox: separators become '_'. For file contents
// in bytes as well as for paths in units.
template <typename Text>
void KeepInSandbox(Text& text) {
    for (auto& unit : text) {
        if (unit == '/' || unit == '\\') unit = '_';
    }
}
