// Reading the datagrams that the library sends (see docs/protocol.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

struct TextPair {
    std::string_view key, value;
    bool operator==(const TextPair& other) const { return key == other.key && value == other.value; }
};
using TextPairs = std::vector<TextPair>;

struct ReceivedReport {
    std::string_view callsign;
    uint32_t flags = 0;
    int64_t time = 0;
    size_t infoBegin = 0, infoEnd = 0;  // its pairs in ReceivedDatagram::info
};

// The texts are views into the decoder that read it, good until it reads
// the next datagram.
struct ReceivedDatagram {
    int version = 1;
    uint64_t session = 0;   // from version 2 on: the sender's run
    uint64_t sequence = 0;  // from version 2 on: the datagram's number in it, from 1
    TextPairs station;
    TextPairs info;  // of every report, one after another
    std::vector<ReceivedReport> reports;
};

// Why a datagram is refused, as the operator is told: each cause is counted
// and said on its own.
enum class Fault {
    None,
    TooLarge,
    NotJson,
    Version,
    Numbers,  // version 2 or 3 without a valid session or sequence number
    Station,
    Reports,
    FarAhead,  // numbered far beyond what its session showed: the session log's, not the decoder's
};
constexpr size_t kFaults = 8;

// A few words for it: "not JSON".
const char* FaultName(Fault fault);
// A name for it as a label of a metric: "not_json".
const char* FaultLabel(Fault fault);

struct DecoderState;

// Reads datagrams one after another, reusing its storage.
class DatagramDecoder {
public:
    DatagramDecoder();
    ~DatagramDecoder();
    DatagramDecoder(const DatagramDecoder&) = delete;
    DatagramDecoder& operator=(const DatagramDecoder&) = delete;

    // Fault::None on success; otherwise the cause, with why the datagram is
    // malformed (a callsign in it shown safely), and out is left unspecified.
    Fault Decode(std::string_view bytes, ReceivedDatagram& out, std::string& why);

private:
    std::unique_ptr<DecoderState> state_;
};
