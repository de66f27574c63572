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

#include "duplicate_rule.h"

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
    int64_t id = 0;          // given back by queries: the store's number of it, larger for later ones
};

// A report as a store's query read it, owning its texts, so that a read
// in short transactions can hand it on after the transaction ended.
struct ReadReport {
    int64_t id, received, time;
    uint32_t flags;
    std::string sender, stationCallsign, station, callsign, band, mode, info;

    StoredReport View() const {
        return {received, sender, stationCallsign, station, callsign, flags, time, band, mode, info, id};
    }
};

// The numbers of a datagram, which tell a datagram sent again from a new
// one. A session is its sender's: the same session number from another
// address is another session. A datagram under numbers taken before is
// sent again only when its digest is the one taken under them
// (datagram_digest.h); another is a datagram of its own, and its digest
// the one kept from then on. A number kept without a digest, by a
// collector that kept none, matches any.
struct DatagramNumbers {
    uint64_t session = 0;  // 0: a datagram without numbers, which is never taken for one sent again
    uint64_t sequence = 0;
    std::string_view sender;  // address:port
    int64_t received = 0;     // seconds since the epoch
    uint64_t digest = 0;      // of its bytes
};

// One receive batch: datagrams, each with its reports, stored together in
// one transaction or not at all. It owns its texts, so that it can be
// stored while the next batch is received.
class StoreBatch {
public:
    // A datagram, then its reports; the texts are copied.
    void AddDatagram(const DatagramNumbers& numbers);
    void AddReport(const StoredReport& report);
    void Clear();

    size_t Datagrams() const { return datagrams_.size(); }
    size_t Reports() const { return reports_.size(); }
    DatagramNumbers Datagram(size_t index) const;
    // Its reports: from FirstReport, ReportsOf of them.
    size_t FirstReport(size_t datagram) const { return datagrams_[datagram].first; }
    size_t ReportsOf(size_t datagram) const { return datagrams_[datagram].count; }
    StoredReport Report(size_t index) const;

    // What the store made of it, once stored. A datagram taken before (by
    // this collector or another on the same database) stores none of its
    // reports; a report that is a duplicate of a stored one is not stored.
    void MarkRepeated(size_t datagram) { datagrams_[datagram].repeated = true; }
    void MarkDuplicate(size_t report) { reports_[report].duplicate = true; }
    bool Repeated(size_t datagram) const { return datagrams_[datagram].repeated; }
    bool Duplicate(size_t report) const { return reports_[report].duplicate; }
    void ClearMarks();

private:
    struct Text {
        size_t at = 0, size = 0;
    };
    struct KeptDatagram {
        uint64_t session, sequence;
        Text sender;
        int64_t received;
        uint64_t digest;
        size_t first, count;
        bool repeated;
    };
    struct KeptReport {
        int64_t received;
        Text sender, stationCallsign, station, callsign;
        uint32_t flags;
        int64_t time;
        Text band, mode, info;
        bool duplicate;
    };
    Text Keep(std::string_view text);
    std::string_view View(Text text) const { return std::string_view(text_).substr(text.at, text.size); }

    std::string text_;  // every text of the batch, one after another
    std::vector<KeptDatagram> datagrams_;
    std::vector<KeptReport> reports_;
};

// Reports received in [since, until), heard of a callsign or from a station
// (empty: any), of a band and a mode (empty: any), with ids above afterId,
// newest first: the one stored last first.
struct ReportQuery {
    std::string callsign, station, band, mode;
    int64_t since = INT64_MIN, until = INT64_MAX;
    int64_t afterId = 0;
    long long limit = 100;
};

struct SummaryRow {
    std::string name;
    long long lastHour = 0, lastDay = 0;
};

// Counted by whole slices of a store's own (five minutes for SQLite's):
// the last hour from hourSince on, the last day from daySince on.
struct Summary {
    int64_t hourSince = 0, daySince = 0;
    std::vector<SummaryRow> stations, bands;
};

// Reports of a band received in the hour that starts at hour.
struct ActivityRow {
    int64_t hour;  // seconds since the epoch, a multiple of 3600
    std::string band;
    long long reports;
};

// What a report is filed under besides its callsigns, as the totals keep it.
enum class NameKind { Band, Mode };

enum class StoreResult {
    Committed,  // durable: it survives a crash of the collector and of the machine
    Busy,       // another writer holds the database: nothing of it was stored
    Failed,     // nothing of it was stored; the error says why
};

class ReportStore {
public:
    virtual ~ReportStore() = default;

    // Stores the batch in one transaction, marking what it did not store:
    // datagrams taken before, and reports that duplicate a stored one (the
    // same local and remote callsigns in any case, band, mode and
    // doubt flags, with times less than kDuplicateSeconds apart). Only
    // Committed stores anything.
    virtual StoreResult Store(StoreBatch& batch, std::string& error) = 0;

    // Forgets reports and datagram numbers received before a time, about
    // most of them a call, so that it never holds the database for long;
    // removed says how many went, 0 once none is left. A store may forget
    // by whole hours, keeping some of them up to an hour longer.
    virtual bool Prune(int64_t before, size_t most, size_t& removed, std::string& error) = 0;

    // Calls each with the reports asked for, until it returns false.
    virtual bool Query(const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
                       std::string& error) = 0;

    // Reports per station and per band received in the hour and the day before now.
    virtual bool Summarize(int64_t now, Summary& summary, std::string& error) = 0;

    // Reports per band and hour, for the hours that overlap [since, until),
    // oldest first.
    virtual bool Activity(int64_t since, int64_t until, std::vector<ActivityRow>& rows, std::string& error) = 0;

    // How many reports are stored.
    virtual bool Count(long long& reports, std::string& error) = 0;

    // Whether the database answers; error says why not.
    virtual bool Healthy(std::string& error) = 0;

    // The bytes the database takes, or -1 when it cannot tell.
    virtual int64_t Bytes() = 0;

    // Housekeeping of the store's own, a short step of it, or a wait for
    // what runs beside it (the SQLite store's index); true while more is
    // left, for another call soon. For tests and benchmarks: the
    // collector's own housekeeping runs by itself.
    virtual bool Tidy() { return false; }

    // The bands or modes of the reports kept, each once, in no order;
    // false with error where the store cannot tell.
    virtual bool Names(NameKind, std::vector<std::string>&, std::string& error) {
        error = "this store keeps no list of them";
        return false;
    }

    // Each statement of a read that has run this long gives up, failing
    // its call, so that no question holds a reader for long; 0 (as a
    // store opens) lets them run.
    virtual void LimitReads(int /*milliseconds*/) {}
};

enum class StoreAccess { Writing, Reading };

// Null with error when the database cannot be opened, or, for writing, not
// written: a read-only file is an error then, not a store that drops.
std::unique_ptr<ReportStore> OpenSqliteStore(const std::string& path, StoreAccess access, std::string& error);
