// The collector's one way of saying things on standard error and of writing
// its output, and the same behind an interface, for what a test records.
#pragma once

#include <string>
#include <string_view>

// A line on standard error, led by the program's name.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes out to standard output, and out of the process too when flush,
// and empties it; false, said, when it cannot.
bool WriteOutput(std::string& out, bool flush);

class Console {
public:
    virtual ~Console() = default;
    // Writes the lines out of the process and empties them; false, said,
    // when they could not be written.
    virtual bool Print(std::string& lines) = 0;
    // A notice for the operator, a line without its end.
    virtual void Notice(std::string_view text) = 0;
};

// Standard output and standard error.
Console& StandardConsole();
