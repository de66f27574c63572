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

// The wide white-space test of the Windows runtime (iswspace) on one unit,
// on every platform: ASCII's white space, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsWideSpace(WideChar unit);

// wcstol with base 0, saturating at the range of a 32-bit long as the library's
// platform does, leading white space as IsWideSpace has it; a text without
// digits reads as 0.
int32_t ReadWideLong(const WideChar* text);

// In wait-*.cc, which the tool links and fuzzers replace: the wait, and the
// requests to stop (Ctrl-C and the like) that end it early.

// From now on a request to stop is taken note of, and the next one ends the
// process at once. A signal that was ignored when the tool started stays
// ignored, as the shell that ignored it for a background job expects.
void CatchStopRequests();

bool StopRequested();

// Returns early when a stop is requested, or at once when one was.
void SleepMilliseconds(uint64_t milliseconds);

// Around every write to standard output (output.h): a request that ends the
// process at once waits for the write in between to end.
void BeginOutput();
void EndOutput();

// After the run has closed, if a stop was requested: ends the process the
// way the request would have ended it had it not been caught, so that the
// caller (a shell's loop, a script) sees that the run was stopped. The
// output is written out first.
void EndAsStopRequested();

// A host, a port or an information list of the command line, made ready
// for the library. On POSIX a byte of the command line that is no text is
// held as one of U+DC80..U+DCFF, so that a path opens and prints back as it
// came; the library gets the unit of the byte's value instead, as it does
// for a byte of an option file that is no UTF-8.
void MakeLibraryText(WideString& text);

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

// An option file opened for reading bytes; option_reader.h makes lines of them.
struct OptionFile;

// Null when the file cannot be opened (a directory counts as that).
OptionFile* OpenOptionFile(const WideChar* path);

// Up to size bytes: how many were read, 0 at the end of the file, -1 on a
// read error.
ptrdiff_t ReadOptionFile(OptionFile* file, unsigned char* buffer, size_t size);

// Whether a read would return at once: the file has bytes ready, is at its
// end, or failed. A regular file always is; a pipe only when its writer has
// written.
bool OptionFileReady(OptionFile* file);

// Whether both read the same file, whatever paths named it. Two files whose
// identity could not be read are different.
bool SameFile(const OptionFile* one, const OptionFile* other);

void CloseOptionFile(OptionFile* file);
