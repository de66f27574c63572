// Option files: @path runs the options of a file, line by line.
#pragma once

#include "options.h"
#include "platform.h"

// Tokens of one line at most; the table holds one more, the null entry.
constexpr int kMaxLineTokens = 31;

// Files may name files, but a chain of more than this many is refused, and so
// is a file that is being read already: a file naming itself, directly or
// through others, would nest without end.
constexpr size_t kMaxOpenFiles = 16;

// Files that name the next a few times each multiply the work without any
// cycle, so one @ of the command line opens at most this many files in all.
constexpr size_t kMaxFileOpenings = 10000;

void RunOptionFile(DriverState& state, const WideChar* path);

// Splits line in place: each token is ended by a NUL written over the unit
// that followed it. Returns the token count; tokens[count] is null. *cut,
// when given, tells whether the line holds tokens beyond those taken.
int SplitOptionLine(WideChar* line, WideChar* tokens[kMaxLineTokens + 1], bool* cut = nullptr);
