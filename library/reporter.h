// The rules of the library's six calls and their messages, behind the C
// boundary of vextal.cc, which calls them under its lock. The caller's lists
// are read as the UTF-16 they are; the other texts here are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "datagram.h"
#include "duplicate_rule.h"
#include "delivery.h"
#include "duplicates.h"
#include "outbox.h"
#include "vextal.h"

constexpr const char* kDefaultHost = "localhost";
constexpr const char* kDefaultPort = "17760";
constexpr size_t kMaxCallsignLength = 20;   // UTF-16 units
// VextalUninitialize waits no longer without a confirmation, nor in all.
constexpr int64_t kQuietMilliseconds = 10000;
constexpr int64_t kCloseMilliseconds = 30000;
// The bits of a flags word that reports carry; others are left out.
constexpr uint32_t kKnownFlags = VEXTAL_FLAG_ALWAYS | VEXTAL_FLAG_TENTATIVE | VEXTAL_FLAG_TEST;

// The local list of the latest report, as given and as read.
struct LocalStation {
    std::basic_string<VextalChar> units;  // up to its end, both NULs included
    std::basic_string<VextalChar> callsign;
    std::string callsignText;  // UTF-8, for the statistics
    bool unnamed = false;      // a list of pairs without a callsign
    bool known = false;
};

// What an initialized library holds, from its first VextalInitialize to its
// VextalUninitialize.
struct Session {
    Outbox outbox{kMaxBuffered};
    Delivery delivery{outbox};
    DuplicateTable duplicates;
    LocalStation local;
    ReportMiddle middle;  // of the report taken last
    // The band of the frequency met last: a receiver stays on one for a while.
    struct {
        char digits[16];
        size_t length = 0;
        char scratch[24];
        std::string_view band;
    } lastBand;
    std::string localCallsign;  // of the latest report taken
    int64_t duplicatesDropped = 0;
};

struct ReporterState {
    ReporterState() { message.reserve(512); }
    std::unique_ptr<Session> session;  // null while not initialized
    std::string message;       // on the last call
};

// The state behind the C boundary, for tests that look inside.
ReporterState& TheStateForTesting();

int32_t Initialize(ReporterState& state, const std::string* host, const std::string* port);
// Waits mostMilliseconds at most in all, kCloseMilliseconds or less.
int32_t Uninitialize(ReporterState& state, int64_t mostMilliseconds);
int32_t SeenCallsign(ReporterState& state, const VextalChar* remote, const VextalChar* local, uint32_t flags);
int32_t Tickle(ReporterState& state);
int32_t GetStatistics(ReporterState& state, VextalStatisticsRecord* record, int32_t size);
// What every call but VextalInitialize says before it: the message and the result.
int32_t NotInitialized(ReporterState& state);
