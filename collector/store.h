// Where the collector keeps what it receives. The receiving loop knows
// nothing but this interface, so that a store for a server database can
// stand beside the SQLite one (see docs/collector.md).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A report as a store keeps it and gives it back.
struct StoredReport {
    int64_t received;  // seconds since the epoch, when the collector received it
    std::string_view sender;
    std::string_view stationCallsign;  // empty when the station names none
    std::string_view station;          // the station's pairs, a JSON object
    std::string_view callsign;
    uint32_t flags;
    int64_t time;            // the sender's, seconds since the epoch
    std::string_view band;   // of the frequency, as the library tells reports apart; empty if none
    std::string_view mode;   // in upper case; empty if none
    std::string_view info;   // the report's other pairs, a JSON object
};

// Reports received since a time, heard of a callsign or from a station
// (empty: any), newest first.
struct ReportQuery {
    std::string callsign, station;
    int64_t since = INT64_MIN;
    long long limit = 100;
};

struct SummaryRow {
    std::string name;
    long long lastHour = 0, lastDay = 0;
};

struct Summary {
    std::vector<SummaryRow> stations, bands;
};

class ReportStore {
public:
    virtual ~ReportStore() = default;

    // Adds a report to the transaction under way, unless it is a duplicate:
    // the same local and remote callsigns (any case), band and mode as a
    // stored report, with times less than kDuplicateSeconds apart.
    virtual bool Add(const StoredReport& report, bool& duplicate, std::string& error) = 0;

    // Whether a datagram of a sender's session was taken before: its
    // reports are then not to be taken again.
    virtual bool DatagramSeen(uint64_t session, uint64_t sequence, bool& seen, std::string& error) = 0;

    // Notes in the transaction under way that a datagram was taken.
    virtual bool NoteDatagram(uint64_t session, uint64_t sequence, int64_t received, std::string& error) = 0;

    // Makes what was added since the last commit durable; only then is it stored.
    virtual bool Commit(std::string& error) = 0;

    // Calls each with the reports asked for, until it returns false.
    virtual bool Query(const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
                       std::string& error) = 0;

    // Reports per station and per band received in the hour and the day before now.
    virtual bool Summarize(int64_t now, Summary& summary, std::string& error) = 0;
};

constexpr int64_t kDuplicateSeconds = 300;

// Null with error when the database cannot be opened, or, forWriting, not
// written: a read-only file is an error then, not a store that drops.
std::unique_ptr<ReportStore> OpenSqliteStore(const std::string& path, bool forWriting, std::string& error);
