// Reading the datagrams that the library sends (see docs/protocol.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct ReceivedReport {
    std::string callsign;
    uint32_t flags = 0;
    int64_t time = 0;
    TextPairs info;
};

struct ReceivedDatagram {
    TextPairs station;
    std::vector<ReceivedReport> reports;
};

constexpr size_t kMaxDatagramBytes = 1200;

// Empty on success; otherwise why the datagram is malformed, and out is
// left unspecified.
std::string DecodeDatagram(std::string_view bytes, ReceivedDatagram& out);
