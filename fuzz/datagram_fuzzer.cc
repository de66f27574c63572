// Datagrams through the collector's decoder and both of its printers: every
// line printed must be whole, the JSON line must parse, and neither may
// hold a control, DEL, C1 control, line separator or bidirectional control
// raw, whatever the datagram held. A report's pairs, as the SQLite store
// keeps them, must split into two arrays and join back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "decoder.h"
#include "pair_arrays.h"
#include "report_line.h"
#include "utf8.h"

namespace {

bool Raw(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// One line, ended by its line end and holding no other, every code point printable.
void CheckLine(const std::string& line) {
    if (line.empty() || line.back() != '\n') std::abort();
    auto bytes = reinterpret_cast<const unsigned char*>(line.data());
    for (size_t at = 0; at + 1 < line.size();) {
        char32_t code;
        size_t used = DecodeUtf8(bytes + at, line.size() - 1 - at, code);
        if (used == 0 || Raw(code)) std::abort();
        at += used;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DatagramDecoder decoder;
    ReceivedDatagram datagram;
    std::string error;
    if (decoder.Decode(std::string_view(reinterpret_cast<const char*>(data), size), datagram, error) != Fault::None) {
        CheckLine(error + "\n");
        return 0;
    }
    UtcTimes times;
    for (const ReceivedReport& report : datagram.reports) {
        ReportView view = ViewOf(datagram, report, "127.0.0.1:1", 0);
        std::string text, json;
        AppendTextLine(text, view, times);
        AppendJsonLine(json, view, times);
        CheckLine(text);
        CheckLine(json);
        if (!nlohmann::json::accept(json)) std::abort();
        std::string pairs, keys, values, joined;
        AppendJsonObject(pairs, view.info);
        if (!SplitPairs(pairs, keys, values) || !JoinPairs(keys, values, joined) || joined != pairs) std::abort();
        if (!nlohmann::json::accept(keys) || !nlohmann::json::accept(values)) std::abort();
    }
    return 0;
}
