// Reports a station an application heard, in UTF-8 from end to end, and
// closes, which sends what waits and waits for the server to confirm it.
//
//   report [HOST [PORT]]     (default: localhost 17760)
#include <cstdio>
#include <string>

#include <vextal.hpp>

int main(int argc, char** argv) {
    vextal::Initialize(argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "");
    vextal::Information station{{"callsign", "W1AW"}, {"locator", "FN31"}};
    // A test report: a real application leaves VEXTAL_FLAG_TEST out.
    int32_t result = vextal::Report({{"callsign", "DL2ÄÖ"}, {"comment", "Grüße aus Köln – 日本語"}}, station,
                                    VEXTAL_FLAG_ALWAYS | VEXTAL_FLAG_TEST);
    std::string message = vextal::Message();
    std::printf("Report: %s%s%s\n", vextal::ResultName(result), message.empty() ? "" : ": ", message.c_str());
    result = vextal::Uninitialize();
    std::printf("Uninitialize: %s: %s\n", vextal::ResultName(result), vextal::Message().c_str());
    return result == VEXTAL_OK ? 0 : 1;
}
