#include "option_file.h"

#include <cstdio>

namespace {

void PrintNestedTooDeeply(const WideChar* path) {
    std::printf("Option files nested too deeply at '%s'\n", NarrowInputText(path).c_str());
}

}  // namespace

void RunOptionFile(DriverState& state, const WideChar* path) {
    if (state.openFiles.size() == kMaxOpenFiles) {
        PrintNestedTooDeeply(path);
        return;
    }
    OptionStream* stream = OpenOptionStream(path);
    if (stream == nullptr) {
        std::printf("Failed to open '%s'\n", NarrowInputText(path).c_str());
        return;
    }
    for (const OptionStream* open : state.openFiles) {
        if (SameFile(open, stream)) {
            CloseOptionStream(stream);
            PrintNestedTooDeeply(path);
            return;
        }
    }
    state.openFiles.push_back(stream);
    WideString line;
    WideChar* tokens[kMaxLineTokens + 1];
    while (ReadOptionLine(stream, line)) {
        int count = SplitOptionLine(line.data(), tokens);
        RunOptions(state, count, tokens);
    }
    state.openFiles.pop_back();
    CloseOptionStream(stream);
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

int SplitOptionLine(WideChar* line, WideChar* tokens[kMaxLineTokens + 1]) {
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
    return count;
}
