// How the collector prints a report: a text line, or a JSON line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "decoder.h"

// One report with everything that is printed of it, wherever it came from:
// a datagram just received, or the database.
struct ReportView {
    int64_t received;  // seconds since the epoch, when the collector received it
    std::string_view sender;
    std::span<const TextPair> station;
    std::string_view callsign;
    uint32_t flags;
    int64_t time;  // seconds since the epoch, as the sender's clock had it
    std::span<const TextPair> info;
};

ReportView ViewOf(const ReceivedDatagram& datagram, const ReceivedReport& report, std::string_view sender,
                  int64_t received);

// 2027-01-15T08:00:00Z; the last two texts made are kept, since reports
// come in runs of the same second.
class UtcTimes {
public:
    std::string_view Text(int64_t seconds);

private:
    struct Made {
        int64_t seconds = INT64_MIN;
        char text[32];
        size_t length = 0;
    } made_[2];
    int next_ = 0;
};

// received time sender station callsign flags=0x.. keyword=value ...;
// a text that is not plain is quoted as a JSON string.
void AppendTextLine(std::string& out, const ReportView& report, UtcTimes& times);

// One JSON object with everything the report carried, both times in UTC.
void AppendJsonLine(std::string& out, const ReportView& report, UtcTimes& times);

// The pairs as a JSON object.
void AppendJsonObject(std::string& out, std::span<const TextPair> pairs);
