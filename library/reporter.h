// The reporting library's state and operations, behind the C boundary of
// vextal.cc, which calls them under its lock. The caller's lists are read
// as the UTF-16 they are; the other texts here are UTF-8.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "datagram.h"
#include "duplicates.h"
#include "flight.h"
#include "info_reader.h"
#include "report_queue.h"
#include "transport.h"
#include "vextal.h"

constexpr const char* kDefaultHost = "localhost";
constexpr const char* kDefaultPort = "17760";
constexpr size_t kMaxBuffered = 10000;     // reports waiting to be sent
constexpr int64_t kMaxWaitSeconds = 30;    // the oldest waiting report goes out by then
constexpr int64_t kDuplicateSeconds = 300; // the same report again within this is dropped
constexpr size_t kMaxCallsignLength = 20;  // UTF-16 units
constexpr int64_t kReconnectSeconds = 5;   // without a socket, the lookup is tried again this often
// When the server acknowledges: how long VextalSeenCallsign waits for room
// in a full buffer before it drops the oldest, and how long
// VextalUninitialize waits for what is out to be confirmed.
constexpr int64_t kBackPressureMilliseconds = 1000;
constexpr int64_t kConfirmMilliseconds = 10000;
// How long after its first datagram a server that acknowledges has given
// its first acknowledgement; VextalUninitialize waits no longer for it (a
// plain listener never gives one).
constexpr int64_t kFirstAcknowledgementMilliseconds = 250;
// Before the first acknowledgement, how often sending looks for one: so
// seldom that a plain listener costs nothing, so often that a burst to an
// acknowledging server fits the flight's room meanwhile.
constexpr int64_t kFirstLookMilliseconds = 1;

// Result codes of SeenCallsign beyond 0 (taken): all of them successes.
constexpr int32_t kDuplicate = 1;     // the report was dropped as a duplicate
constexpr int32_t kOldestDropped = 2; // taken; the buffer was full and lost its oldest
constexpr int32_t kNotSentYet = 3;    // taken; it waits, for the server could not be reached

// A local station, as its reports are sent: they name it by number.
struct Station {
    uint32_t number;
    std::string json;
    size_t reports = 0;  // in the queue
};

// The local list of the latest report, as given and as read.
struct LocalStation {
    std::basic_string<VextalChar> units;  // up to its end, both NULs included
    std::basic_string<VextalChar> callsign;
    std::string callsignText;  // UTF-8, for the statistics
    bool known = false;
};

struct ReporterState {
    bool initialized = false;
    std::string host, port;  // the server asked for, defaults filled in
    std::string address;     // what it resolved to
    Transport* transport = nullptr;
    int64_t lastConnect = 0;   // when the lookup and connect were tried last
    std::string connectError;  // why they failed

    // The reports taken and not yet done with. The first of them are in the
    // datagrams out (flight): until acknowledged, or, while the server has
    // acknowledged nothing, for as long as a refusal may still come back.
    ReportQueue queue{kMaxBuffered + 64};  // beyond, it grows: only while datagrams are kept out as well
    Flight flight;
    size_t queueBytes = 0, flightBytes = 0;  // of their texts
    uint64_t session = 0;  // of this run, from its first VextalInitialize; 0 before
    uint64_t nextSequence = 1;
    size_t sequenceDigits = 1;  // of nextSequence
    bool acknowledging = false;  // the server has acknowledged something
    // Milliseconds: until when what the server sent has been seen, by a read
    // or by a wait for it.
    int64_t lastLook = INT64_MIN / 2;
    int64_t firstSent = -1;  // milliseconds, when the first datagram went to this server
    int64_t ignoredAcknowledgements = 0;
    std::deque<Station> stations;  // of the reports in the queue, and the current one, by number
    uint32_t nextStation = 0;
    LocalStation local;
    std::string localCallsign;  // of the latest report taken

    DuplicateTable duplicates;
    ReportMiddle middle;  // of the report taken last
    // The band of the frequency met last: a receiver stays on one for a while.
    struct {
        char digits[16];
        size_t length = 0;
        char scratch[24];
        std::string_view band;
    } lastBand;

    // Wider than the record's fields, which show them saturated. Sent is
    // handed over; confirmed, acknowledged.
    int64_t datagramsSent = 0, confirmedDatagrams = 0;
    int64_t discarded = 0;
    int64_t sentLive = 0, confirmedLive = 0, totalLive = 0;
    int64_t sentTest = 0, confirmedTest = 0, totalTest = 0;
    int64_t lastSent = -1;  // when, or -1

    std::string datagram;   // the one being sent; its storage is kept
    std::string sendError;  // of the last send that failed
    std::string message;    // on the last call
};

// Takes the report at index out of the queue, and its station when that
// has no report left and is not the current one.
void RemoveReport(ReporterState& state, size_t index);

// What the reporter's parts share: "3 reports", "1 report"; whether a port
// is a number from 1 to 65535; a station of the queue by its number.
std::string Plural(int64_t count, const char* noun);
bool ValidPort(const std::string& port);
Station& StationOf(ReporterState& state, uint32_t number);
const Station& StationOf(const ReporterState& state, uint32_t number);

// The state behind the C boundary, for tests that look inside.
ReporterState& TheStateForTesting();

int32_t Initialize(ReporterState& state, const std::string* host, const std::string* port);
int32_t Uninitialize(ReporterState& state);
int32_t SeenCallsign(ReporterState& state, const VextalChar* remote, const VextalChar* local,
                     uint32_t flags);
int32_t Tickle(ReporterState& state);
int32_t GetStatistics(ReporterState& state, StatisticsRecord* record, int32_t size);
