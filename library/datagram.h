// What goes on the wire: one JSON document a datagram (see docs/protocol.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "info_reader.h"

constexpr size_t kMaxDatagramBytes = 1200;

// The station object of the local pairs.
std::string StationJson(const Pairs& local);

// A report object: the callsign, the flags, the time, and the remote pairs
// other than the callsign.
std::string ReportJson(const Pairs& remote, const std::string& callsign, uint32_t flags, int64_t time);

// A datagram is these around the station object and the reports, which the
// size below and the assembly both count on.
constexpr std::string_view kDatagramHead = "{\"v\":1,\"station\":";
constexpr std::string_view kDatagramReports = ",\"reports\":[";
constexpr std::string_view kDatagramTail = "]}";

// The size of a datagram of this station without reports; each report adds
// its own size, and one byte for the comma before every report but the first.
inline size_t EmptyDatagramBytes(const std::string& station) {
    return kDatagramHead.size() + station.size() + kDatagramReports.size() + kDatagramTail.size();
}

// The datagram of a station and the reports from first to last.
template <typename Iterator, typename Json>
std::string AssembleDatagram(const std::string& station, Iterator first, Iterator last, Json json) {
    std::string datagram;
    datagram.append(kDatagramHead).append(station).append(kDatagramReports);
    for (Iterator at = first; at != last; ++at) {
        if (at != first) datagram += ',';
        datagram += json(*at);
    }
    return datagram.append(kDatagramTail);
}
