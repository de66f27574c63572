// The entry on POSIX systems: the arguments arrive as UTF-8 bytes and are
// turned into the wide texts that Windows would hand over.
#include <csignal>
#include <vector>

#include "entry.h"
#include "utf.h"

int main(int argc, char** argv) {
    // A reader that goes away must not end the run before the library has
    // delivered what it holds; output simply fails from then on.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<WideString> texts;
    texts.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        texts.push_back(Utf8ToUtf16(argv[i], std::char_traits<char>::length(argv[i])));
    }
    std::vector<const WideChar*> arguments;
    arguments.reserve(argc + 1);
    for (const WideString& text : texts) arguments.push_back(text.c_str());
    arguments.push_back(nullptr);
    return DriverMain(argc, arguments.data());
}
