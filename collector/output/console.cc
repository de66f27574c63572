#include "console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void Say(const char* format, ...) {
    std::string line = "vextal-collector: ";
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    line += text;
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

bool WriteOutput(std::string& out, bool flush) {
    bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && (!flush || std::fflush(stdout) == 0);
    out.clear();
    if (!written) Say("cannot write the output: %s", std::strerror(errno));
    return written;
}

namespace {

class Standard : public Console {
public:
    bool Print(std::string& lines) override { return WriteOutput(lines, true); }
    void Notice(std::string_view text) override { Say("%.*s", static_cast<int>(text.size()), text.data()); }
};

}  // namespace

Console& StandardConsole() {
    static Standard console;
    return console;
}
