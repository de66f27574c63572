// What goes on the wire: one JSON document a datagram (see docs/protocol.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "info_reader.h"
#include "json_writer.h"
#include "wire.h"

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

// A datagram is these around its session, its sequence number, the station
// object and the reports, which the size below and the assembly both count on.
constexpr std::string_view kDatagramHead = "{\"v\":3,\"session\":\"";
static_assert(kProtocolVersion == 3, "the head names the version");
constexpr std::string_view kDatagramSequence = "\",\"seq\":";
constexpr std::string_view kDatagramStation = ",\"station\":";
constexpr std::string_view kDatagramReports = ",\"reports\":[";
constexpr std::string_view kDatagramTail = "]}";
constexpr size_t kMostSequenceDigits = 20;

size_t Digits(uint64_t number);

// The smallest report there can be, and so the most reports one datagram
// can hold: each but the first also takes a comma.
constexpr size_t kLeastReportBytes = std::string_view(R"({"callsign":"X","flags":0,"time":0,"info":{}})").size();
constexpr size_t kMaxReportsPerDatagram = (kMaxDatagramBytes + 1) / (kLeastReportBytes + 1);

// The size of a datagram of this station without reports, with a sequence
// number of so many digits (by default, as many as any can have); each
// report adds its own size, and one byte for the comma before every report
// but the first.
inline size_t EmptyDatagramBytes(std::string_view station, size_t sequenceDigits = kMostSequenceDigits) {
    return kDatagramHead.size() + kSessionDigits + kDatagramSequence.size() + sequenceDigits +
           kDatagramStation.size() + station.size() + kDatagramReports.size() + kDatagramTail.size();
}

// Starts a datagram in datagram, whose storage is reused.
void StartDatagram(std::string& datagram, uint64_t session, uint64_t sequence, std::string_view station);
void AddReport(std::string& datagram, std::string_view report, bool first);
void FinishDatagram(std::string& datagram);
