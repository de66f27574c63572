// What the driver needs from the platform: the wide text type, conversions for
// output, the white-space test and number reading on wide units, the wait, and
// option-file reading. Everything above this header is the same on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vextal.h"

using WideChar = VextalChar;
using WideString = std::basic_string<WideChar>;

// The standard wide white-space test on one unit.
bool IsWideSpace(WideChar unit);

// wcstol with base 0, saturating at the range of a 32-bit long as the library's
// platform does; a text without digits reads as 0.
int32_t ReadWideLong(const WideChar* text);

// In wait-*.cc, which the tool links and fuzzers replace.
void SleepMilliseconds(uint64_t milliseconds);

// A text the library produced, for printing: invalid UTF-16 becomes U+FFFD.
std::string NarrowLibraryText(const WideChar* text, size_t length);

// A text that came from the command line or an option file, for printing: it
// prints back as it came, bytes that were no valid UTF-8 included.
std::string NarrowInputText(const WideChar* text, size_t length);

inline std::string NarrowLibraryText(const WideChar* text) {
    return NarrowLibraryText(text, std::char_traits<WideChar>::length(text));
}
inline std::string NarrowInputText(const WideChar* text) {
    return NarrowInputText(text, std::char_traits<WideChar>::length(text));
}

// An option file opened for reading in text mode: every byte becomes the unit
// of the same value and CR LF is one line end.
struct OptionStream;

// Null when the file cannot be opened (a directory counts as that).
OptionStream* OpenOptionStream(const WideChar* path);

// The next whole line without its line end. False at the end of the file or on
// a read error; a line cut short by a read error is not delivered.
bool ReadOptionLine(OptionStream* stream, WideString& line);

// Whether both streams read the same file, whatever paths named it.
bool SameFile(const OptionStream* one, const OptionStream* other);

void CloseOptionStream(OptionStream* stream);
