// What goes on the wire: one JSON document a datagram (see docs/protocol.md).
#pragma once

#include <cstdint>
#include <string>

#include "info_reader.h"

constexpr size_t kMaxDatagramBytes = 1200;

// The station object of the local pairs.
std::string StationJson(const Pairs& local);

// A report object: the callsign, the flags, the time, and the remote pairs
// other than the callsign.
std::string ReportJson(const Pairs& remote, const std::string& callsign, uint32_t flags, int64_t time);

// Builds one datagram for a station by adding reports while they fit.
class DatagramBuilder {
public:
    explicit DatagramBuilder(const std::string& station);
    // False, leaving the datagram as it was, when the report does not fit.
    bool Add(const std::string& report);
    size_t reports() const { return reports_; }
    // The finished datagram; the builder is done with after this.
    std::string Finish();

private:
    std::string text_;
    size_t reports_ = 0;
};

// Whether a datagram of this station and this one report fits the limit.
bool FitsAlone(const std::string& station, const std::string& report);
