#include "option_file.h"

#include <cstring>

#include "option_reader.h"
#include "output.h"

namespace {

// Whether the @ being run from the command line may open one more file.
bool TakeOpening(DriverState& state, const WideChar* path) {
    if (state.openFiles.empty()) state.openings = 0;
    if (state.openings > kMaxFileOpenings) return false;
    if (++state.openings <= kMaxFileOpenings) return true;
    Print("Option files opened %zu times; '%s' and any further ones are not opened\n", kMaxFileOpenings,
          NarrowInputText(path).c_str());
    return false;
}

void RunLines(DriverState& state, OptionReader* reader, const WideChar* path) {
    WideString line;
    WideChar* tokens[kMaxLineTokens + 1];
    for (;;) {
        LineRead read = ReadOptionLine(reader, line);
        if (read == LineRead::End || StopRequested()) return;
        if (read == LineRead::Failed) {
            Print("Reading '%s' failed at line %ld: %s; the rest of the file was not run\n",
                  NarrowInputText(path).c_str(), LineNumber(reader) + 1, std::strerror(ReadError(reader)));
            return;
        }
        if (read == LineRead::TooLong) {
            Print("Line %ld of '%s' is longer than %zu characters; it was skipped\n", LineNumber(reader),
                  NarrowInputText(path).c_str(), kMaxLineUnits);
            continue;
        }
        bool cut = false;
        int count = SplitOptionLine(line.data(), tokens, &cut);
        if (cut) {
            Print("Line %ld of '%s' has more than %d tokens; those after the first %d were not run\n",
                  LineNumber(reader), NarrowInputText(path).c_str(), kMaxLineTokens, kMaxLineTokens);
        }
        RunOptions(state, count, tokens);
    }
}

}  // namespace

void RunOptionFile(DriverState& state, const WideChar* path) {
    if (!TakeOpening(state, path)) return;
    if (state.openFiles.size() == kMaxOpenFiles) {
        Print("Option files nest %zu deep at most; '%s' is not opened\n", kMaxOpenFiles, NarrowInputText(path).c_str());
        return;
    }
    OptionReader* reader = OpenOptionReader(path);
    if (reader == nullptr) {
        Print("Failed to open '%s'\n", NarrowInputText(path).c_str());
        return;
    }
    for (const OptionReader* open : state.openFiles) {
        if (SameFile(open, reader)) {
            CloseOptionReader(reader);
            Print("Option file '%s' is being read already; it is not opened again\n", NarrowInputText(path).c_str());
            return;
        }
    }
    state.openFiles.push_back(reader);
    RunLines(state, reader, path);
    state.openFiles.pop_back();
    CloseOptionReader(reader);
}

namespace {

// The first unit at or after text whose code is 32 or less, four units a step.
WideChar* TokenEnd(WideChar* text) {
    for (;; text += 4) {
        if (text[0] <= ' ') return text;
        if (text[1] <= ' ') return text + 1;
        if (text[2] <= ' ') return text + 2;
        if (text[3] <= ' ') return text + 3;
    }
}

}  // namespace

int SplitOptionLine(WideChar* line, WideChar* tokens[kMaxLineTokens + 1], bool* cut) {
    int count = 0;
    WideChar* current = line;
    while (*current != 0 && count < kMaxLineTokens) {
        while (IsWideSpace(*current)) ++current;
        tokens[count++] = current;
        current = TokenEnd(current);
        if (*current == 0) break;
        *current++ = 0;
    }
    tokens[count] = nullptr;
    if (cut != nullptr) {
        // What is left holds a token if anything in it is neither white
        // space nor a character that only ends an empty token.
        *cut = false;
        for (; *current != 0 && !*cut; ++current) *cut = *current > ' ' && !IsWideSpace(*current);
    }
    return count;
}
