// UTF-8 as the datagrams carry it, read one character at a time.
#pragma once

#include <cstddef>

// The code point of the well-formed UTF-8 sequence at text, and its length;
// 0 when the bytes there are not one (also when available cuts it short).
size_t DecodeUtf8(const unsigned char* text, size_t available, char32_t& code);
