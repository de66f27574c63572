// The reporting library's state and operations, behind the C boundary of
// vextal.cc. Texts here are UTF-8. One thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "info_reader.h"
#include "transport.h"
#include "vextal.h"

constexpr const char* kDefaultHost = "localhost";
constexpr const char* kDefaultPort = "17760";
constexpr size_t kMaxBuffered = 10000;     // reports waiting to be sent
constexpr size_t kMaxRemembered = 10000;   // callsigns remembered for duplicates
constexpr int64_t kMaxWaitSeconds = 30;    // the oldest waiting report goes out by then
constexpr int64_t kDuplicateSeconds = 300; // the same report again within this is dropped
constexpr size_t kMaxCallsignLength = 20;  // UTF-16 units
constexpr int64_t kReconnectSeconds = 5;   // without a socket, the lookup is tried again this often

// Result codes of SeenCallsign beyond 0 (taken): all of them successes.
constexpr int32_t kDuplicate = 1;     // the report was dropped as a duplicate
constexpr int32_t kOldestDropped = 2; // taken; the buffer was full and lost its oldest
constexpr int32_t kNotSentYet = 3;    // taken; it waits, for the server could not be reached

struct WaitingReport {
    std::shared_ptr<const std::string> station;  // shared by the reports of one station
    std::string json;
    int64_t time;
    bool test;
};

// The local list of the latest report, as given and as read.
struct LocalStation {
    std::basic_string<VextalChar> units;  // up to its end, both NULs included
    std::string callsign;
    std::shared_ptr<const std::string> station;  // shared by the reports it made
};

struct ReporterState {
    bool initialized = false;
    std::string host, port;  // the server asked for, defaults filled in
    std::string address;     // what it resolved to
    Transport* transport = nullptr;
    int64_t lastConnect = 0;   // when the lookup and connect were tried last
    std::string connectError;  // why they failed

    std::deque<WaitingReport> waiting;
    // The reports of the datagram sent last, until the next send shows that
    // the server did not refuse it.
    std::vector<WaitingReport> lastDatagram;
    LocalStation local;
    std::string localCallsign;  // of the latest report taken

    // Reports taken lately, for duplicates: when each was taken, and the same
    // keys in the order they came, to forget the oldest first.
    std::unordered_map<std::string, int64_t> remembered;
    std::deque<std::pair<int64_t, std::string>> rememberedOrder;

    // Wider than the record's fields, which show them saturated.
    int64_t datagramsSent = 0;
    int64_t discarded = 0;
    int64_t sentLive = 0, totalLive = 0;
    int64_t sentTest = 0, totalTest = 0;
    int64_t lastSent = -1;  // when, or -1

    std::string sendError;  // of the last send that failed
    std::string message;    // on the last call
};

int32_t Initialize(ReporterState& state, const std::string* host, const std::string* port);
int32_t Uninitialize(ReporterState& state);
int32_t SeenCallsign(ReporterState& state, const VextalChar* remote, const VextalChar* local,
                     uint32_t flags);
int32_t Tickle(ReporterState& state);
int32_t GetStatistics(ReporterState& state, StatisticsRecord* record, int32_t size);
