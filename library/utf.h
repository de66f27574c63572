// Conversions between the library's UTF-16 texts and UTF-8.
#pragma once

#include <cstddef>
#include <string>

#include "utf8.h"
#include "vextal.h"

enum class Utf16Invalid {
    Replace,       // an unpaired surrogate becomes U+FFFD
    RestoreBytes,  // U+DC80..U+DCFF alone give back the byte they stand for
};

std::string Utf16ToUtf8(const VextalChar* text, size_t length, Utf16Invalid invalid);

// UTF-8 into out, as many whole characters as capacity units hold, a
// malformed byte as U+FFFD: the units written. Allocates nothing.
size_t Utf8ToUtf16Into(const char* text, size_t length, VextalChar* out, size_t capacity);

// Bytes that are not valid UTF-8 become U+DC80..U+DCFF, one unit a byte, so
// that Utf16ToUtf8 with RestoreBytes gives back exactly the bytes it was given.
std::basic_string<VextalChar> Utf8ToUtf16(const char* text, size_t length);

// UTF-8 appended to out as UTF-16, a malformed byte as U+FFFD: false when
// there was one.
bool AppendUtf8AsUtf16(const char* text, size_t length, std::basic_string<VextalChar>& out);

// UTF-8 as it is, a malformed byte as U+FFFD.
std::string WellFormedUtf8(const char* text, size_t length);

// The units that UTF-8 takes as UTF-16, a malformed byte as U+FFFD.
size_t Utf16Length(const char* text, size_t length);

// The most bytes of well-formed UTF-8 up to limit that end between characters.
size_t Utf8Cut(const char* text, size_t length, size_t limit);
