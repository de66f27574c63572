// Reports from several threads of one program through the library at once,
// to a server given on the command line, as an application that hears on
// several receivers does:
//
//   threaded_sender HOST PORT THREADS REPORTS
//
// Thread t reports T<t>X0, T<t>X1, ... REPORTS of them, all at once with
// the others. Prints each result code other than VEXTAL_OK that a thread's
// calls returned, with how often, and the closing call as the tool prints
// it: "VextalUninitialize: returned rc=N and message '...'".
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "units.h"
#include "vextal.h"

namespace {

// The message of this thread's last call, as ASCII.
std::string Message() {
    VextalChar buffer[1024];
    VextalGetInformation(buffer, 1024);
    std::string text;
    for (const VextalChar* unit = buffer; *unit != 0; ++unit) text += static_cast<char>(*unit);
    return text;
}

// The result codes other than VEXTAL_OK of its calls, with their counts.
std::map<int32_t, int> Report(int thread, int reports) {
    const Units local = Comma({"callsign", "W1AW"});
    std::map<int32_t, int> results;
    for (int n = 0; n < reports; ++n) {
        std::string callsign = "T" + std::to_string(thread) + "X" + std::to_string(n);
        Units remote = Comma({"callsign", callsign, "note", "threads"});
        int32_t result = VextalSeenCallsign(remote.c_str(), local.c_str(), 0x01);
        if (result != VEXTAL_OK) ++results[result];
    }
    return results;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return std::fprintf(stderr, "usage: %s HOST PORT THREADS REPORTS\n", argv[0]), 2;
    int threads = std::stoi(argv[3]), reports = std::stoi(argv[4]);
    int32_t started = VextalInitialize(U(argv[1]).c_str(), U(argv[2]).c_str());
    std::printf("VextalInitialize: returned rc=%d and message '%s'\n", started, Message().c_str());
    std::vector<std::map<int32_t, int>> results(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([t, reports, &results] { results[static_cast<size_t>(t)] = Report(t, reports); });
    }
    for (std::thread& thread : running) thread.join();
    for (int t = 0; t < threads; ++t) {
        for (auto [result, count] : results[static_cast<size_t>(t)]) {
            std::printf("thread %d: %d calls returned rc=%d\n", t, count, result);
        }
    }
    int32_t closed = VextalUninitialize();
    std::printf("VextalUninitialize: returned rc=%d and message '%s'\n", closed, Message().c_str());
    return 0;
}
