// The lines of an option file, read in whichever encoding its editor wrote:
// UTF-8 after its byte-order mark, UTF-16 of either order after its mark,
// UTF-8 without a mark when the bytes are UTF-8 and not all ASCII, and
// otherwise one byte a unit, as the Windows runtime reads a text file.
#pragma once

#include "platform.h"

// A line holds at most this many units, far beyond any real option line; a
// longer one is skipped whole, so that memory stays flat whatever the file holds.
constexpr size_t kMaxLineUnits = 64 * 1024;

struct OptionReader;

// Null when the file cannot be opened.
OptionReader* OpenOptionReader(const WideChar* path);

enum class LineRead {
    Line,     // the next line, without its line end
    TooLong,  // the next line was longer than kMaxLineUnits and was skipped
    End,      // the end of the file, or a request to stop
    Failed,   // a read error: the file ends there, and ReadError says which
};

// line keeps its storage from line to line. A line cut short by a read error
// is not delivered, and nothing is read after one.
LineRead ReadOptionLine(OptionReader* reader, WideString& line);

// The number of the line read last, counting from 1.
long LineNumber(const OptionReader* reader);

// The errno of the read that failed; 0 while none has.
int ReadError(const OptionReader* reader);

bool SameFile(const OptionReader* one, const OptionReader* other);

void CloseOptionReader(OptionReader* reader);
