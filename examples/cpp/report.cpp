// Reports the stations an application hears, as an application would:
// initialize once, report each station as it is heard, tickle the library
// every few seconds, print the statistics, and uninitialize at exit, which
// sends what still waits.
//
//   report [HOST [PORT]]     (default: localhost 17760)
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include <vextal.h>

namespace {

using Text = std::basic_string<VextalChar>;

// An ASCII text as the library's units.
Text Units(std::string_view text) { return Text(text.begin(), text.end()); }

// Keyword/value items, each ended by a NUL, and one more NUL after the last.
Text List(std::initializer_list<std::string_view> items) {
    Text list;
    for (std::string_view item : items) list += Units(item) + VextalChar(0);
    return list + VextalChar(0);
}

// The message on the call just made, if it has one or the call failed.
int32_t Say(const char* operation, int32_t result) {
    VextalChar message[256];
    VextalGetInformation(message, 256);
    std::string text;
    for (const VextalChar* unit = message; *unit != 0; ++unit) text += *unit < 0x80 ? char(*unit) : '?';
    if (!text.empty() || result < 0) std::printf("%s: %d: %s\n", operation, int(result), text.c_str());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Text host = Units(argc > 1 ? argv[1] : "localhost"), port = Units(argc > 2 ? argv[2] : "17760");
    Say("VextalInitialize", VextalInitialize(host.c_str(), port.c_str()));
    const Text station = List({"callsign", "W1AW", "locator", "FN31"});
    const Text heard[] = {
        List({"callsign", "K1ABC", "frequency", "14074000", "mode", "FT8"}),
        List({"callsign", "DL1XYZ", "frequency", "7074000", "mode", "FT8"}),
        List({"callsign", "JA1AAA", "frequency", "14075000", "mode", "CW"}),
    };
    auto lastTickle = std::chrono::steady_clock::now();
    for (const Text& remote : heard) {
        // Test reports: a real application leaves FLAG_TEST out.
        Say("VextalSeenCallsign", VextalSeenCallsign(remote.c_str(), station.c_str(), FLAG_ALWAYS | FLAG_TEST));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the next station takes a while
        if (std::chrono::steady_clock::now() - lastTickle >= std::chrono::seconds(5)) {
            Say("VextalTickle", VextalTickle());
            lastTickle = std::chrono::steady_clock::now();
        }
    }
    StatisticsRecord statistics;
    if (Say("VextalGetStatistics", VextalGetStatistics(&statistics, sizeof statistics)) >= 0) {
        std::printf("taken %d, buffered %d, discarded %d\n", int(statistics.totalA + statistics.totalB),
                    int(statistics.buffered), int(statistics.discarded));
    }
    return Say("VextalUninitialize", VextalUninitialize()) < 0 ? 1 : 0;
}
