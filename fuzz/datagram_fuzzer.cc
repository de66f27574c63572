// Datagrams through the collector's decoder, and what it prints of them.
#include <cstdint>
#include <string_view>

#include "decoder.h"
#include "report_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReceivedDatagram datagram;
    if (DecodeDatagram(std::string_view(reinterpret_cast<const char*>(data), size), datagram).empty()) {
        for (const ReceivedReport& report : datagram.reports) {
            TextLine(datagram, report, "127.0.0.1:1");
            JsonLine(datagram, report, "127.0.0.1:1", 0);
        }
    }
    return 0;
}
