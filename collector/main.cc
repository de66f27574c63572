// vextal-collector: receives the library's datagrams, prints every report,
// and keeps them in a database; or, as query and summary, reads that back.
#include <csignal>
#include <cstdint>
#include <ctime>

#include "commands.h"
#include "options.h"

int main(int argc, char** argv) {
    CollectorOptions options;
    int status = ParseCommandLine(argc, argv, options, static_cast<int64_t>(std::time(nullptr)));
    if (status >= 0) return status;
    // An output error is seen where it happens, by every command. query and
    // summary end at once on a stop signal, as programs that read do;
    // listening and serve take theirs through stop_signals.h.
    std::signal(SIGPIPE, SIG_IGN);
    switch (options.command) {
        case Command::Listen: return Listen(options);
        case Command::Query: return Query(options);
        case Command::Summary: return Summarize(options);
        case Command::Serve: return Serve(options);
    }
    return 1;
}
