// JSON written straight into the buffer that carries it, with no document
// built first: every report is written this way, so it must cost little.
//
// Our own few dozen lines rather than a packaged writer: writing a typical
// report took 27 ns this way and 198 ns through rapidjson's Writer, which
// must also transcode from UTF-16 and would not turn an unpaired surrogate
// into U+FFFD (measured with Google Benchmark on the development machine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vextal.h"

// Writes into [at, end). Once something does not fit, full is set and
// nothing more is written: what is there is then not a whole text.
struct JsonWriter {
    char* at;
    char* end;
    bool full = false;
};

void WriteRaw(JsonWriter& out, std::string_view text);

void WriteNumber(JsonWriter& out, int64_t value);

// A JSON string of UTF-16 units, in UTF-8, escaped as nlohmann-json's dump
// escapes: quote, backslash and the controls below U+0020, nothing else. An
// unpaired surrogate becomes U+FFFD. With lower, ASCII letters are written
// in lower case (for keywords).
void WriteText(JsonWriter& out, const VextalChar* units, size_t length, bool lower = false);
