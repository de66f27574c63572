// What goes on the wire: one JSON document a datagram (see docs/protocol.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "info_reader.h"
#include "json_writer.h"

constexpr size_t kMaxDatagramBytes = 1200;

// The station object of the local pairs.
std::string StationJson(const InformationList& local);

// What stands between a report's callsign and its info pairs: the flags and
// the time, the same for many reports in a row, so written once for them.
struct ReportMiddle {
    uint32_t flags = 0;
    int64_t time = -1;
    size_t length = 0;
    char text[64];
};

// A report object: the callsign, the flags, the time, and the remote pairs
// other than the callsign. out.full says it did not fit.
void WriteReport(JsonWriter& out, const InformationList& remote, const Item& callsign, uint32_t flags,
                 int64_t time, ReportMiddle& middle);

// A datagram is these around the station object and the reports, which the
// size below and the assembly both count on.
constexpr std::string_view kDatagramHead = "{\"v\":1,\"station\":";
constexpr std::string_view kDatagramReports = ",\"reports\":[";
constexpr std::string_view kDatagramTail = "]}";

// The size of a datagram of this station without reports; each report adds
// its own size, and one byte for the comma before every report but the first.
inline size_t EmptyDatagramBytes(std::string_view station) {
    return kDatagramHead.size() + station.size() + kDatagramReports.size() + kDatagramTail.size();
}

// Starts the datagram of a station in datagram, whose storage is reused.
void StartDatagram(std::string& datagram, std::string_view station);
void AddReport(std::string& datagram, std::string_view report, bool first);
void FinishDatagram(std::string& datagram);
