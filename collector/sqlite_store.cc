// The reports in SQLite (the tables are in sqlite_schema.cc): WAL, so that
// queries read while reports are written; one transaction a batch, with
// synchronous = FULL; prepared statements kept from batch to batch.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "number_cache.h"
#include "pair_arrays.h"
#include "recent_keys.h"
#include "sqlite_queries.h"
#include "sqlite_schema.h"
#include "sqlite_sql.h"
#include "sqlite_statement.h"
#include "sqlite_store.h"
#include "sqlite_totals.h"
#include "unindexed_reports.h"

namespace {

static_assert(kDuplicateFlags == 192, "the duplicate index and its lookup say flags & 192");
static_assert(2 * kDuplicateSeconds < (int64_t{1} << kSpanBits), "a lookup reads at most two spans of alike");

// How long a writer waits for another to finish before its batch is Busy:
// the collector goes on receiving meanwhile, and the batch comes again.
constexpr int kWriterWaitMillis = 1000;
// A reader waits longer, and so does a writer that opens the database and
// sets its tables up: nothing waits on them.
constexpr int kReaderWaitMillis = 5000;
constexpr int kOpeningWaitMillis = 10000;
// The WAL is cut back to this after a checkpoint: a few batches' pages.
constexpr int64_t kWalLimitBytes = 8 << 20;
// Pages kept in memory by the writer: the indexes' pages that a batch
// touches stay there (SQLite's default is 2 MiB).
constexpr int kWriterCacheKibibytes = 65536;
// A step of indexing aims to take about this long, as the next batch waits
// for it (a sender takes a silence of a few hundred milliseconds for a lost
// datagram, and a longer one for a server gone): as many reports as the
// steps before took this long for, this many at first, and at least.
constexpr double kIndexStepSeconds = 0.05;
constexpr size_t kFirstStep = 1024;
constexpr size_t kLeastStep = 256;
// Rows a statement inserts, but for the last few.
constexpr size_t kRowsAnInsert = 32;

// Inserts count rows, kRowsAnInsert to a statement (many) and the last few
// one to a statement (one): bind(statement, row, index) binds the row-th
// row of the statement to the index-th of those to insert.
template <typename Bind>
bool InsertRows(Statement& many, Statement& one, size_t count, const Bind& bind) {
    for (size_t index = 0; index < count;) {
        bool full = count - index >= kRowsAnInsert;
        Statement& insert = full ? many : one;
        for (int row = 0; row < (full ? static_cast<int>(kRowsAnInsert) : 1); ++row, ++index) {
            bind(insert, row, index);
        }
        if (!insert.Run()) return false;
    }
    return true;
}

bool Damaged(int code) {
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// The duplicate rule's key in a row's columns from first on: callsign,
// local, band, mode and doubt, as alike and kUnindexed give them.
DuplicateKey KeyAt(Statement& row, int first) {
    return {row.Text(first), row.Number(first + 1), row.Number(first + 2), row.Number(first + 3),
            static_cast<uint32_t>(row.Number(first + 4))};
}

int64_t FileBytes(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
}

class SqliteStore : public ReportStore {
public:
    explicit SqliteStore(const SqliteSettings& settings) : settings_(settings) {}
    // The database closes once the statements, members that go after this
    // body, are finalized.
    ~SqliteStore() override { sqlite3_close_v2(database_); }

    bool OpenForWriting(const std::string& path, std::string& error);
    bool OpenForReading(const std::string& path, std::string& error);
    StoreResult Store(StoreBatch& batch, std::string& error) override;
    bool Prune(int64_t before, size_t most, size_t& removed, std::string& error) override;
    bool Query(const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
               std::string& error) override {
        return QueryReports(database_, query, each, error);
    }
    bool Summarize(int64_t now, Summary& summary, std::string& error) override {
        return SummarizeTotals(database_, now, summary, error);
    }
    bool Activity(int64_t since, int64_t until, std::vector<ActivityRow>& rows, std::string& error) override {
        return ActivityTotals(database_, since, until, rows, error);
    }
    bool Names(NameKind kind, std::vector<std::string>& names, std::string& error) override {
        return NamesOf(database_, kind, names, error);
    }
    void LimitReads(int milliseconds) override;
    bool Count(long long& reports, std::string& error) override;
    bool Healthy(std::string& error) override;
    int64_t Bytes() override;
    // Steps of indexing, so that a collector that waits for more indexes
    // what it has; one that failed is not tried again at once.
    bool Tidy() override {
        if (unindexed_.Size() == 0 && next_ == kNoStep) return false;
        return IndexIfDue(0, true) && (unindexed_.Size() > 0 || next_ != kNoStep);
    }

private:
    // A statement's start, as the trace tells it, and whether it has run
    // past readLimit_: SQLite asks every kProgressSteps steps of its machine.
    static int Traced(unsigned, void* store, void*, void*);
    static int Overdue(void* store);
    static constexpr int kProgressSteps = 1000;
    std::chrono::steady_clock::duration readLimit_{};
    std::chrono::steady_clock::time_point statementStart_;

    // The reports of the batch stored one after another that share when,
    // whence and whose they are: a datagram's, as a rule.
    struct Run {
        int64_t first = -1, last = -1, received = 0, sender = 0, station = 0, local = 0;
    };

    bool Fail(std::string& error, const char* what) {
        error = std::string(what) + ": " + DatabaseError(database_);
        return false;
    }
    bool Open(const std::string& path, int flags, std::string& error);
    bool WriteAheadLog(std::string& error);
    bool JournalMode(const char* sql, std::string& mode, std::string& error);
    bool PrepareStatements(std::string& error);
    bool Begin(std::string& error);
    bool Commit(std::string& error);
    StoreResult Abandon();
    bool TextNumber(std::string_view text, int64_t& number, std::string& error);
    bool StationNumbers(const StoredReport& report, std::string& error);
    bool Taken(const DatagramNumbers& numbers, bool& before, std::string& error);
    bool Duplicate(const DuplicateKey& key, uint64_t hash, int64_t time, bool& duplicate, std::string& error);
    bool BeginSynced(std::string& error);
    bool Sync(std::string& error);
    bool KeepRecent(bool anew);
    bool ReadRecent(int64_t from, int64_t to);
    struct Step {
        bool done = false;  // the reports to next_ are all indexed
        int64_t span = 0;
        std::string through;
        size_t indexed = 0;  // reports
    };
    bool IndexStep(size_t most, Step& step);
    void Stepped(const Step& step);
    bool IndexIfDue(size_t stored, bool now);
    bool Add(const StoredReport& report, bool& duplicate, std::string& error);
    bool WritePending(std::string& error);
    bool Extend(const StoredReport& report, int64_t id, std::string& error);
    bool EndRun(std::string& error);
    bool WriteRuns(std::string& error);
    bool PruneIndexes(int64_t first, int64_t last);
    bool StartAgainIfEmpty();
    bool PruneStep(int64_t before, size_t most, int64_t indexed, size_t& removed);

    const SqliteSettings settings_;
    sqlite3* database_ = nullptr;
    NumberCache texts_, stations_;
    TotalsTally tally_;
    Run run_;
    Statement begin_, commit_, findText_, addText_, findStation_, addStation_, takeNumbers_, findDuplicate_,
        addReport_, addReports_, addRun_, addRuns_, indexAlike_, indexHeard_, indexAlikeRows_, indexHeardRows_, setIndexed_,
        indexed_, readUnindexed_, recentKeys_, pruneBound_, pruneRuns_, pruneReports_, pruneKeys_, pruneAlike_,
        pruneHeard_, pruneRun_, pruneHours_, pruneTotals_, pruneNumbers_, newest_;
    // How far the index tables are, as the table indexed said in this
    // store's last transaction: upto_ (-1: not known, all is read again),
    // and while they are brought to next_ a step at a time (else
    // kNoStep), throughSpan_ and through_. The reports beyond upto_ are in
    // unindexed_, of which seen_ is the highest id. A batch that does not
    // commit takes its own back to the marks.
    static constexpr int64_t kNoStep = -1;
    UnindexedReports unindexed_;
    int64_t upto_ = -1, next_ = kNoStep, seen_ = 0;
    int64_t throughSpan_ = 0;
    std::string through_;
    bool throughSome_ = false;
    size_t unindexedMark_ = 0;
    int64_t seenMark_ = 0;
    // The keys of every report with a time in the spans from the one
    // before the clock's (recentNow_) to two beyond it, in alike or not:
    // made anew when unindexed_ is read whole, else brought along as the
    // clock passes into another span.
    RecentKeys recent_;
    int64_t recentNow_ = INT64_MIN;
    std::chrono::steady_clock::time_point lastIndexed_ = std::chrono::steady_clock::now();
    size_t stepReports_ = kFirstStep;  // about the most a step takes, but for a batch's
    // The station of the report added last: its pairs, and the numbers of
    // it and of its callsign.
    std::string lastStation_;
    int64_t lastStationNumber_ = -1, lastLocal_ = -1;
    std::string keys_, values_;
    // The batch's reports numbered and not yet written; their texts in
    // pendingText_.
    struct Pending {
        int64_t id, local, flags, time, band, mode, keys;  // keys -1: NULL
        size_t callsignAt, callsignSize, infoAt, infoSize;
    };
    std::vector<Pending> pending_;
    std::string pendingText_;
    std::vector<size_t> alikeRows_;  // of a step of indexing, those sorted that join alike
    std::vector<Run> runs_;          // the batch's ended, not yet written
    std::vector<size_t> numbered_;   // the batch's datagrams with numbers, in the numbers' order
};

bool SqliteStore::Open(const std::string& path, int flags, std::string& error) {
    if (sqlite3_open_v2(path.c_str(), &database_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = database_ != nullptr ? DatabaseError(database_) : "out of memory";
        return false;
    }
    sqlite3_extended_result_codes(database_, 1);
    return true;
}

bool SqliteStore::OpenForWriting(const std::string& path, std::string& error) {
    if (!Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error)) return false;
    if (sqlite3_db_readonly(database_, "main") == 1) {
        error = "it is read-only";
        return false;
    }
    sqlite3_busy_timeout(database_, kOpeningWaitMillis);
    if (!WriteAheadLog(error)) return false;
    std::string pragmas = "PRAGMA synchronous = FULL; PRAGMA journal_size_limit = " + std::to_string(kWalLimitBytes) +
                          "; PRAGMA cache_size = -" + std::to_string(kWriterCacheKibibytes) + ";";
    if (!Execute(database_, pragmas.c_str(), error) || !PrepareSchema(database_, error)) {
        if (Damaged(sqlite3_extended_errcode(database_))) error = DatabaseError(database_);
        return false;
    }
    sqlite3_busy_timeout(database_, kWriterWaitMillis);
    return PrepareStatements(error);
}

// WAL, and a commit is on the disk when it returns: a report counted as
// stored survives the collector's crash and the machine's. A database in
// WAL mode stays so; asking for it again would not wait for another
// writer. Making a new database so takes its lock, which SQLite does not
// wait for where two connections could each wait for the other: another
// collector opening it at the same moment makes this one busy, and it
// tries again, for up to kOpeningWaitMillis.
bool SqliteStore::WriteAheadLog(std::string& error) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::string mode;
        if (JournalMode("PRAGMA journal_mode", mode, error) &&
            (mode == "wal" || JournalMode("PRAGMA journal_mode = WAL", mode, error))) {
            if (mode == "wal") return true;
            error = "it cannot keep a write-ahead log here (journal mode " + mode + ")";
            return false;
        }
        bool busy = (sqlite3_extended_errcode(database_) & 0xff) == SQLITE_BUSY;
        if (!busy || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kOpeningWaitMillis)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool SqliteStore::JournalMode(const char* sql, std::string& mode, std::string& error) {
    Statement journal;
    if (!journal.Prepare(database_, sql, false) || journal.Step() != SQLITE_ROW) return Fail(error, "cannot use it");
    mode.assign(journal.Text(0));
    return true;
}

bool SqliteStore::PrepareStatements(std::string& error) {
    if (!begin_.Prepare(database_, sql::kBegin) || !commit_.Prepare(database_, sql::kCommit) ||
        !findText_.Prepare(database_, sql::kFindText) || !addText_.Prepare(database_, sql::kAddText) ||
        !findStation_.Prepare(database_, sql::kFindStation) || !addStation_.Prepare(database_, sql::kAddStation) ||
        !takeNumbers_.Prepare(database_, sql::kTakeNumbers) ||
        !findDuplicate_.Prepare(database_, sql::kFindDuplicate) || !addReport_.Prepare(database_, sql::AddReports(1)) ||
        !addReports_.Prepare(database_, sql::AddReports(kRowsAnInsert)) ||
        !addRun_.Prepare(database_, sql::AddRuns(1)) || !addRuns_.Prepare(database_, sql::AddRuns(kRowsAnInsert)) || !indexAlike_.Prepare(database_, sql::IndexAlike(1)) ||
        !indexHeard_.Prepare(database_, sql::IndexHeard(1)) ||
        !indexAlikeRows_.Prepare(database_, sql::IndexAlike(kRowsAnInsert)) ||
        !indexHeardRows_.Prepare(database_, sql::IndexHeard(kRowsAnInsert)) ||
        !setIndexed_.Prepare(database_, sql::kSetIndexed) ||
        !indexed_.Prepare(database_, sql::kIndexed) || !readUnindexed_.Prepare(database_, sql::kUnindexed) ||
        !recentKeys_.Prepare(database_, sql::kRecentKeys) ||
        !pruneBound_.Prepare(database_, sql::kPruneBound) || !pruneRuns_.Prepare(database_, sql::kPruneRuns) ||
        !pruneReports_.Prepare(database_, sql::kPruneReports) || !pruneKeys_.Prepare(database_, sql::kPruneKeys) ||
        !pruneAlike_.Prepare(database_, sql::kPruneAlike) || !pruneHeard_.Prepare(database_, sql::kPruneHeard) ||
        !newest_.Prepare(database_, sql::kNewest) ||
        !pruneRun_.Prepare(database_, sql::kPruneRun) || !pruneHours_.Prepare(database_, sql::kPruneHours) ||
        !pruneTotals_.Prepare(database_, sql::kPruneTotals) || !pruneNumbers_.Prepare(database_, sql::kPruneNumbers) ||
        !tally_.Prepare(database_)) {
        return Fail(error, "cannot prepare its statements");
    }
    return true;
}

bool SqliteStore::OpenForReading(const std::string& path, std::string& error) {
    if (!Open(path, SQLITE_OPEN_READONLY, error)) return false;
    sqlite3_busy_timeout(database_, kReaderWaitMillis);
    if (CheckSchema(database_, error)) return true;
    // A WAL database on read-only media, or in a folder this user may not
    // write, cannot get its shared memory file made. Without a log to read,
    // the file alone is the whole database, and may be read as one that
    // nothing changes.
    int code = sqlite3_extended_errcode(database_) & 0xff;
    bool cannotOpen = code == SQLITE_CANTOPEN || code == SQLITE_READONLY;
    if (!cannotOpen || access((path + "-wal").c_str(), F_OK) == 0) {
        if (Damaged(sqlite3_extended_errcode(database_))) error = DatabaseError(database_);
        return false;
    }
    sqlite3_close_v2(database_);
    database_ = nullptr;
    std::string uri = "file:";
    for (char c : path) {
        if (c == '?' || c == '#' || c == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    return Open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, error) && CheckSchema(database_, error);
}

bool SqliteStore::Begin(std::string& error) {
    return begin_.Run() || Fail(error, "cannot begin a transaction");
}

// A busy COMMIT leaves the transaction open, to be committed again; the
// busy wait has run by then, so it is tried again only within about a
// second of the first try.
bool SqliteStore::Commit(std::string& error) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int done = commit_.Step();
        commit_.Reset();
        if (done == SQLITE_DONE) return true;
        bool busy = (done & 0xff) == SQLITE_BUSY && sqlite3_get_autocommit(database_) == 0;
        if (!busy || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kWriterWaitMillis)) {
            return Fail(error, "cannot commit");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// What was done of a batch is undone, whatever failed, and so is what the
// store remembers of it.
StoreResult SqliteStore::Abandon() {
    bool busy = (sqlite3_extended_errcode(database_) & 0xff) == SQLITE_BUSY;
    if (sqlite3_get_autocommit(database_) == 0) sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    texts_.Rollback();
    stations_.Rollback();
    unindexed_.Rollback(unindexedMark_);
    seen_ = seenMark_;
    tally_.Clear();
    run_ = Run();
    runs_.clear();
    pending_.clear();
    pendingText_.clear();
    lastStationNumber_ = -1;
    return busy ? StoreResult::Busy : StoreResult::Failed;
}

bool SqliteStore::TextNumber(std::string_view text, int64_t& number, std::string& error) {
    number = texts_.Find(text);
    if (number >= 0) return true;
    findText_.Bind(1, text);
    int found = findText_.Step();
    if (found == SQLITE_ROW) number = findText_.Number(0);
    findText_.Reset();
    if (found != SQLITE_ROW && found != SQLITE_DONE) return Fail(error, "cannot look a text up");
    if (found == SQLITE_DONE) {
        addText_.Bind(1, text);
        if (!addText_.Run()) return Fail(error, "cannot store a text");
        number = sqlite3_last_insert_rowid(database_);
    }
    texts_.Add(text, number);
    return true;
}

bool SqliteStore::StationNumbers(const StoredReport& report, std::string& error) {
    if (lastStationNumber_ >= 0 && report.station == lastStation_) return true;
    if (!TextNumber(UpperCase(report.stationCallsign), lastLocal_, error)) return false;
    int64_t number = stations_.Find(report.station);
    if (number < 0) {
        findStation_.Bind(1, report.station);
        int found = findStation_.Step();
        if (found == SQLITE_ROW) number = findStation_.Number(0);
        findStation_.Reset();
        if (found != SQLITE_ROW && found != SQLITE_DONE) return Fail(error, "cannot look a station up");
        if (found == SQLITE_DONE) {
            addStation_.Bind(1, report.stationCallsign);
            addStation_.Bind(2, report.station);
            if (!addStation_.Run()) return Fail(error, "cannot store a station");
            number = sqlite3_last_insert_rowid(database_);
        }
        stations_.Add(report.station, number);
    }
    lastStation_.assign(report.station);
    lastStationNumber_ = number;
    return true;
}

bool SqliteStore::Taken(const DatagramNumbers& numbers, bool& before, std::string& error) {
    int64_t sender;
    if (!TextNumber(numbers.sender, sender, error)) return false;
    // The same 64 bits, as SQLite's integers are signed.
    takeNumbers_.Bind(1, static_cast<int64_t>(numbers.session));
    takeNumbers_.Bind(2, sender);
    takeNumbers_.Bind(3, static_cast<int64_t>(numbers.sequence));
    takeNumbers_.Bind(4, numbers.received);
    takeNumbers_.Bind(5, static_cast<int64_t>(numbers.digest));
    if (!takeNumbers_.Run()) return Fail(error, "cannot note a datagram");
    before = sqlite3_changes(database_) == 0;
    return true;
}

// Begins a transaction that knows what other collectors did: what is undone
// from then on, the batch's own, goes back to marks taken after Sync.
// False when it cannot, for Abandon.
bool SqliteStore::BeginSynced(std::string& error) {
    unindexedMark_ = unindexed_.Mark();
    seenMark_ = seen_;
    if (!Begin(error) || !Sync(error)) return false;
    unindexedMark_ = unindexed_.Mark();
    seenMark_ = seen_;
    return true;
}

// What another collector stored on this database since this one's last
// transaction is read here: the reports beyond the index tables into
// unindexed_, and the keys of all into recent_. Where another collector
// brought the tables further, those it indexed meanwhile are read for
// their keys alone, and those beyond the tables again; where the tables
// went back (everything was pruned) or the store knew nothing yet, all is
// read anew.
bool SqliteStore::Sync(std::string& error) {
    int step = indexed_.Step();
    int64_t upto = step == SQLITE_ROW ? indexed_.Number(0) : 0;
    if (step == SQLITE_ROW) {
        next_ = indexed_.Null(1) ? kNoStep : indexed_.Number(1);
        throughSome_ = !indexed_.Null(3);
        throughSpan_ = indexed_.Number(2);
        through_.assign(indexed_.Text(3));
    }
    indexed_.Reset();
    if (step != SQLITE_ROW) return Fail(error, "cannot read how far the reports are indexed");
    bool anew = upto_ < 0 || upto < upto_;
    if (upto != upto_) {
        unindexed_.Clear();
        upto_ = -1;
        seen_ = anew ? upto : std::min(seen_, upto);
    }
    bool fine = KeepRecent(anew);
    readUnindexed_.Bind(1, seen_);
    while (fine && (step = readUnindexed_.Step()) == SQLITE_ROW) {
        DuplicateKey key = KeyAt(readUnindexed_, 1);
        int64_t time = readUnindexed_.Number(6), id = readUnindexed_.Number(0);
        bool ahead = !readUnindexed_.Null(7) && DatedAhead(time, readUnindexed_.Number(7));
        uint64_t hash = unindexed_.Hash(key);
        if (!ahead) recent_.Add(SpanOf(time), hash);
        if (id > upto) unindexed_.Add(key, hash, time, id, ahead);
        seen_ = id;
    }
    readUnindexed_.Reset();
    if (!fine || step != SQLITE_DONE) {
        unindexed_.Clear();
        recent_.Drop();
        upto_ = -1;  // what was read is not whole
        return Fail(error, "cannot read the reports stored beside this collector");
    }
    upto_ = upto;
    return true;
}

// recent_ covers the spans around the clock's: made anew, or brought along
// once the clock is in another span (and after it filled up, tried again
// then with the spans to come). What it newly covers is read from alike
// and from memory; the reports beyond the tables are read after.
bool SqliteStore::KeepRecent(bool anew) {
    int64_t now = SpanOf(settings_.now != nullptr ? settings_.now() : static_cast<int64_t>(std::time(nullptr)));
    if (!anew && now == recentNow_) return true;
    int64_t from = now - 1, to = now + 2, read = from;
    if (anew || (recent_.Covering() && from < recent_.From())) {
        recent_.Cover(from, to);
    } else if (!recent_.Covering()) {
        read = now + 1;
        recent_.Cover(read, to);
    } else {
        read = std::max(from, recent_.To() + 1);
        recent_.Slide(from, to);
    }
    recentNow_ = now;
    return read > to || ReadRecent(read, to);
}

bool SqliteStore::ReadRecent(int64_t from, int64_t to) {
    recentKeys_.Bind(1, from);
    recentKeys_.Bind(2, to);
    int step;
    while ((step = recentKeys_.Step()) == SQLITE_ROW) {
        recent_.Add(recentKeys_.Number(5), unindexed_.Hash(KeyAt(recentKeys_, 0)));
    }
    recentKeys_.Reset();
    // Those of the other spans were kept as they came.
    unindexed_.EachKey([&](uint64_t hash, int64_t time) {
        if (SpanOf(time) >= from && SpanOf(time) <= to) recent_.Add(SpanOf(time), hash);
    });
    return step == SQLITE_DONE;
}

// In memory first, then in alike: each span the rule reaches that may
// hold a report of the key.
bool SqliteStore::Duplicate(const DuplicateKey& key, uint64_t hash, int64_t time, bool& duplicate,
                            std::string& error) {
    DuplicateTimes times = DuplicateTimesOf(time);
    duplicate = unindexed_.Holds(key, hash, times);
    for (int64_t span = SpanOf(times.low); !duplicate && span <= SpanOf(times.high); ++span) {
        if (!recent_.MayHold(span, hash)) continue;
        findDuplicate_.Bind(1, key.callsign);
        findDuplicate_.Bind(2, key.local);
        findDuplicate_.Bind(3, key.band);
        findDuplicate_.Bind(4, key.mode);
        findDuplicate_.Bind(5, static_cast<int64_t>(key.doubt));
        findDuplicate_.Bind(6, times.low);
        findDuplicate_.Bind(7, times.high);
        findDuplicate_.Bind(8, span);
        int found = findDuplicate_.Step();
        findDuplicate_.Reset();
        if (found != SQLITE_ROW && found != SQLITE_DONE) return Fail(error, "cannot look for a duplicate");
        duplicate = found == SQLITE_ROW;
    }
    return true;
}

bool SqliteStore::Add(const StoredReport& report, bool& duplicate, std::string& error) {
    int64_t band, mode, keys = -1;
    if (!StationNumbers(report, error) || !TextNumber(report.band, band, error) ||
        !TextNumber(report.mode, mode, error)) {
        return false;
    }
    DuplicateKey key{report.callsign, lastLocal_, band, mode, report.flags & kDuplicateFlags};
    uint64_t hash = unindexed_.Hash(key);
    // Dated ahead, it stands outside the rule: no duplicate, and no
    // report is one of it.
    bool ahead = DatedAhead(report.time, report.received);
    if (!ahead && !Duplicate(key, hash, report.time, duplicate, error)) return false;
    if (duplicate) return true;
    bool split = SplitPairs(report.info, keys_, values_);
    if (split && !TextNumber(keys_, keys, error)) return false;
    // Numbered here, above every report there is (Sync read them all), so
    // that it can be written with others.
    int64_t id = seen_ + 1;
    Pending pending{id, lastLocal_, static_cast<int64_t>(report.flags), report.time, band, mode, split ? keys : -1,
                    pendingText_.size(), report.callsign.size(), 0, 0};
    pendingText_ += report.callsign;
    std::string_view info = split ? std::string_view(values_) : report.info;
    pending.infoAt = pendingText_.size();
    pending.infoSize = info.size();
    pendingText_ += info;
    pending_.push_back(pending);
    if (pending_.size() == kRowsAnInsert && !WritePending(error)) return false;
    unindexed_.Add(key, hash, report.time, id, ahead);
    if (!ahead) recent_.Add(SpanOf(report.time), hash);
    seen_ = id;
    if (settings_.totals) tally_.Count(report.received, id, lastLocal_, band, mode);
    return Extend(report, id, error);
}

// The reports numbered and not yet written, rows at a time.
bool SqliteStore::WritePending(std::string& error) {
    auto text = [this](size_t at, size_t size) { return std::string_view(pendingText_).substr(at, size); };
    bool fine = InsertRows(addReports_, addReport_, pending_.size(), [&](Statement& add, int row, size_t index) {
        const Pending& p = pending_[index];
        int at = row * 9;
        add.Bind(at + 1, p.id);
        add.Bind(at + 2, p.local);
        add.Bind(at + 3, text(p.callsignAt, p.callsignSize));
        add.Bind(at + 4, p.flags);
        add.Bind(at + 5, p.time);
        add.Bind(at + 6, p.band);
        add.Bind(at + 7, p.mode);
        if (p.keys >= 0) add.Bind(at + 8, p.keys);  // else NULL: info is the object whole
        add.Bind(at + 9, text(p.infoAt, p.infoSize));
    });
    pending_.clear();
    pendingText_.clear();
    return fine || Fail(error, "cannot store a report");
}

// The report joins the run under way, or starts one.
bool SqliteStore::Extend(const StoredReport& report, int64_t id, std::string& error) {
    int64_t sender;
    if (!TextNumber(report.sender, sender, error)) return false;
    if (run_.first >= 0 && run_.last + 1 == id && run_.received == report.received && run_.sender == sender &&
        run_.station == lastStationNumber_) {
        run_.last = id;
        return true;
    }
    if (!EndRun(error)) return false;
    run_ = {id, id, report.received, sender, lastStationNumber_, lastLocal_};
    return true;
}

// The run under way ends, to be written with the batch's others: senders
// that take turns make a run each a datagram.
bool SqliteStore::EndRun(std::string&) {
    if (run_.first >= 0) runs_.push_back(run_);
    run_ = Run();
    return true;
}

bool SqliteStore::WriteRuns(std::string& error) {
    bool fine = InsertRows(addRuns_, addRun_, runs_.size(), [&](Statement& add, int row, size_t index) {
        const Run& run = runs_[index];
        int at = row * 6;
        add.Bind(at + 1, run.first);
        add.Bind(at + 2, run.last);
        add.Bind(at + 3, run.received);
        add.Bind(at + 4, run.sender);
        add.Bind(at + 5, run.station);
        add.Bind(at + 6, run.local);
    });
    runs_.clear();
    return fine || Fail(error, "cannot store a run of reports");
}

// Within a transaction that synced: the reports of the next spans and
// callsigns, in alike's order, of those from upto_ to next_ join the index
// tables: most reports, and the rest of the last one's span and callsign;
// the steps start to the highest id if none are under way. In that order,
// so that a step writes the pages of its part of each table only, and the
// steps to next_ together write each page about once.
bool SqliteStore::IndexStep(size_t most, Step& step) {
    if (next_ == kNoStep) {
        next_ = seen_;
        throughSome_ = false;
        throughSpan_ = 0;
        through_.clear();
    }
    unindexed_.SortTo(next_);
    size_t from = throughSome_ ? unindexed_.SortedAbove(throughSpan_, through_) : 0, to = from;
    auto together = [this](size_t a, size_t b) {
        UnindexedReports::Sorted x = unindexed_.SortedAt(a), y = unindexed_.SortedAt(b);
        return x.span == y.span && x.callsign == y.callsign;
    };
    while (to < unindexed_.SortedSize() && (to - from < most || together(to, to - 1))) ++to;
    // Those dated ahead are in heard alone: no report is a duplicate of them.
    alikeRows_.clear();
    for (size_t at = from; at < to; ++at) {
        if (!unindexed_.SortedAt(at).ahead) alikeRows_.push_back(at);
    }
    bool inserted =
        InsertRows(indexAlikeRows_, indexAlike_, alikeRows_.size(), [&](Statement& alike, int row, size_t index) {
            UnindexedReports::Sorted entry = unindexed_.SortedAt(alikeRows_[index]);
            alike.Bind(row * 8 + 1, entry.span);
            alike.Bind(row * 8 + 2, entry.callsign);
            alike.Bind(row * 8 + 3, entry.local);
            alike.Bind(row * 8 + 4, entry.band);
            alike.Bind(row * 8 + 5, entry.mode);
            alike.Bind(row * 8 + 6, static_cast<int64_t>(entry.doubt));
            alike.Bind(row * 8 + 7, entry.time);
            alike.Bind(row * 8 + 8, entry.id);
        }) &&
        InsertRows(indexHeardRows_, indexHeard_, to - from, [&](Statement& heard, int row, size_t index) {
            UnindexedReports::Sorted entry = unindexed_.SortedAt(from + index);
            heard.Bind(row * 3 + 1, EpochOf(entry.id));
            heard.Bind(row * 3 + 2, entry.callsign);
            heard.Bind(row * 3 + 3, entry.id);
        });
    if (!inserted) return false;
    step.indexed = to - from;
    step.done = to == unindexed_.SortedSize();
    if (!step.done) {
        step.span = unindexed_.SortedAt(to - 1).span;
        step.through.assign(unindexed_.SortedAt(to - 1).callsign);
    }
    setIndexed_.Bind(1, step.done ? next_ : upto_);
    if (!step.done) {
        setIndexed_.Bind(2, next_);
        setIndexed_.Bind(3, step.span);
        setIndexed_.Bind(4, std::string_view(step.through));
    }
    return setIndexed_.Run();
}

// Once that transaction committed.
void SqliteStore::Stepped(const Step& step) {
    if (step.done) {
        unindexed_.DropTo(next_);
        upto_ = next_;
        next_ = kNoStep;
        lastIndexed_ = std::chrono::steady_clock::now();
    } else {
        throughSpan_ = step.span;
        through_ = step.through;
        throughSome_ = true;
    }
}

// A step of indexing, in a transaction of its own once a batch is
// committed: while steps are under way, or once enough gathered beyond the
// index tables or long enough passed. It takes at least as many reports
// as the batch brought, so that steps outpace what comes, and as many more
// as keep it within kIndexStepSeconds. A step that fails leaves
// the reports where they are, checked in memory, for a later one: false
// then.
bool SqliteStore::IndexIfDue(size_t stored, bool now) {
    bool due = now || next_ != kNoStep || unindexed_.Size() >= settings_.unindexedMost ||
               (unindexed_.Size() > 0 && std::chrono::steady_clock::now() - lastIndexed_ >=
                                             std::chrono::milliseconds(settings_.unindexedMilliseconds));
    if (!due) return true;
    auto start = std::chrono::steady_clock::now();
    std::string error;
    size_t most = std::max({std::min(stepReports_, settings_.unindexedMost), stored, size_t{1}});
    Step step;
    if (!BeginSynced(error)) {
        Abandon();
        return false;
    }
    if (unindexed_.Size() == 0 && next_ == kNoStep) {
        Abandon();  // another collector indexed them all
        return true;
    }
    if (!IndexStep(most, step) || !Commit(error)) {
        Abandon();
        return false;
    }
    Stepped(step);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (step.indexed > 0 && took > 0) {
        double fits = kIndexStepSeconds * static_cast<double>(step.indexed) / took;
        // At most doubling: a step that found its pages in memory says
        // little of the next.
        stepReports_ = static_cast<size_t>(std::clamp(fits, static_cast<double>(kLeastStep),
                                                      2.0 * static_cast<double>(stepReports_)));
    }
    return true;
}

StoreResult SqliteStore::Store(StoreBatch& batch, std::string& error) {
    batch.ClearMarks();
    if (!BeginSynced(error)) return Abandon();
    // The numbers in their table's order, those of one session together:
    // many senders' numbers lie a page apart each, and go in one pass.
    numbered_.clear();
    for (size_t d = 0; d < batch.Datagrams(); ++d) {
        if (batch.Datagram(d).session != 0) numbered_.push_back(d);
    }
    std::stable_sort(numbered_.begin(), numbered_.end(), [&](size_t a, size_t b) {
        DatagramNumbers x = batch.Datagram(a), y = batch.Datagram(b);
        return std::tie(x.session, x.sender, x.sequence) < std::tie(y.session, y.sender, y.sequence);
    });
    for (size_t d : numbered_) {
        bool before = false;
        if (!Taken(batch.Datagram(d), before, error)) return Abandon();
        if (before) batch.MarkRepeated(d);
    }
    for (size_t d = 0; d < batch.Datagrams(); ++d) {
        if (batch.Repeated(d)) continue;
        for (size_t r = batch.FirstReport(d); r < batch.FirstReport(d) + batch.ReportsOf(d); ++r) {
            bool duplicate = false;
            if (!Add(batch.Report(r), duplicate, error)) return Abandon();
            if (duplicate) batch.MarkDuplicate(r);
        }
    }
    if (!WritePending(error) || !EndRun(error) || !WriteRuns(error)) return Abandon();
    if (!tally_.Write()) {
        Fail(error, "cannot count the reports");
        return Abandon();
    }
    if (!Commit(error)) return Abandon();
    texts_.Commit();
    stations_.Commit();
    tally_.Clear();
    IndexIfDue(batch.Reports(), false);
    return StoreResult::Committed;
}

bool SqliteStore::PruneIndexes(int64_t first, int64_t last) {
    pruneKeys_.Bind(1, first);
    pruneKeys_.Bind(2, last);
    int step;
    bool fine = true;
    while (fine && (step = pruneKeys_.Step()) == SQLITE_ROW) {
        pruneAlike_.Bind(1, pruneKeys_.Text(0));
        pruneHeard_.Bind(1, pruneKeys_.Text(0));
        for (int column = 1; column < 6; ++column) pruneAlike_.Bind(column + 1, pruneKeys_.Number(column));
        pruneAlike_.Bind(7, pruneKeys_.Number(6));
        pruneAlike_.Bind(8, SpanOf(pruneKeys_.Number(5)));
        pruneHeard_.Bind(7, pruneKeys_.Number(6));
        pruneHeard_.Bind(8, EpochOf(pruneKeys_.Number(6)));
        fine = pruneAlike_.Run() && pruneHeard_.Run();
    }
    pruneKeys_.Reset();
    return fine && step == SQLITE_DONE;
}

// Reports go by whole hours, those of the hours that ended by then, found
// by the hours' spans of ids; a run at a time, the oldest first.
bool SqliteStore::PruneStep(int64_t before, size_t most, int64_t indexed, size_t& removed) {
    int64_t lastWholeHour = HourOf(before) - 3600;
    bool some = false;
    int64_t bound = 0;
    pruneBound_.Bind(1, lastWholeHour);
    if (pruneBound_.Step() == SQLITE_ROW && !pruneBound_.Null(0)) {
        some = true;
        bound = pruneBound_.Number(0);
    }
    pruneBound_.Reset();
    // Reports beyond the index tables stay, and so do their hours.
    bool capped = some && bound > indexed;
    if (capped) bound = indexed;
    std::vector<std::pair<int64_t, int64_t>> runs;
    if (some) {
        // A run holds one datagram's reports, a few dozen at most: at most
        // one run's more than most go at once.
        pruneRuns_.Bind(1, bound);
        pruneRuns_.Bind(2, before);
        pruneRuns_.Bind(3, static_cast<int64_t>(most));
        pruneRuns_.Bind(4, indexed);
        int step;
        while ((step = pruneRuns_.Step()) == SQLITE_ROW) runs.emplace_back(pruneRuns_.Number(0), pruneRuns_.Number(1));
        pruneRuns_.Reset();
        if (step != SQLITE_DONE) return false;
    }
    bool whole = !capped;  // the old hours keep no report
    for (const auto& [first, last] : runs) {
        if (removed >= most) {
            whole = false;
            break;
        }
        if (!PruneIndexes(first, last)) return false;
        pruneReports_.Bind(1, first);
        pruneReports_.Bind(2, last);
        if (!pruneReports_.Run()) return false;
        removed += static_cast<size_t>(sqlite3_changes(database_));
        pruneRun_.Bind(1, first);
        if (!pruneRun_.Run()) return false;
    }
    if (some && whole && runs.size() < most) {
        pruneHours_.Bind(1, lastWholeHour);
        pruneTotals_.Bind(1, lastWholeHour);
        if (!pruneHours_.Run() || !pruneTotals_.Run()) return false;
    }
    if (removed >= most) return true;
    pruneNumbers_.Bind(1, lastWholeHour + 3600);
    pruneNumbers_.Bind(2, static_cast<int64_t>(most - removed));
    if (!pruneNumbers_.Run()) return false;
    removed += static_cast<size_t>(sqlite3_changes(database_));
    return true;
}

// With no report left, SQLite numbers the next from 1 again, below where
// the index tables were: they start again from nothing, as they hold
// nothing then.
bool SqliteStore::StartAgainIfEmpty() {
    int step = newest_.Step();
    bool empty = step == SQLITE_ROW && newest_.Null(0);
    newest_.Reset();
    if (step != SQLITE_ROW) return false;
    if (!empty || upto_ == 0) return true;
    setIndexed_.Bind(1, int64_t{0});
    return setIndexed_.Run();
}

// Only reports the index tables hold go, so that what goes leaves them and
// nothing in memory; a step of indexing goes first, so that a collector
// that waits for more indexes what it has.
bool SqliteStore::Prune(int64_t before, size_t most, size_t& removed, std::string& error) {
    removed = 0;
    IndexIfDue(0, true);
    if (!BeginSynced(error)) {
        Abandon();
        return false;
    }
    if (!PruneStep(before, most, upto_, removed) || !StartAgainIfEmpty()) {
        Fail(error, "cannot prune");
        Abandon();
        removed = 0;
        return false;
    }
    if (!Commit(error)) {
        Abandon();
        removed = 0;
        return false;
    }
    return true;
}

// Every report stored is in its hour's total of its band, and pruning takes
// totals with their reports: the sum costs the hours kept, not the reports.
bool SqliteStore::Count(long long& reports, std::string& error) {
    Statement count;
    if (!count.Prepare(database_, "SELECT coalesce(sum(reports), 0) FROM totals WHERE kind = 1 AND width = 3600",
                       false) ||
        count.Step() != SQLITE_ROW) {
        return Fail(error, "cannot count the reports");
    }
    reports = count.Number(0);
    return true;
}

int SqliteStore::Traced(unsigned, void* store, void*, void*) {
    static_cast<SqliteStore*>(store)->statementStart_ = std::chrono::steady_clock::now();
    return 0;
}

int SqliteStore::Overdue(void* store) {
    auto& self = *static_cast<SqliteStore*>(store);
    return std::chrono::steady_clock::now() - self.statementStart_ > self.readLimit_ ? 1 : 0;
}

// An overdue statement is interrupted: its call fails, "interrupted".
void SqliteStore::LimitReads(int milliseconds) {
    readLimit_ = std::chrono::milliseconds(milliseconds);
    bool limited = milliseconds > 0;
    sqlite3_trace_v2(database_, limited ? SQLITE_TRACE_STMT : 0, limited ? Traced : nullptr, this);
    sqlite3_progress_handler(database_, limited ? kProgressSteps : 0, limited ? Overdue : nullptr, this);
}

bool SqliteStore::Healthy(std::string& error) {
    Statement check;
    if (!check.Prepare(database_, "SELECT count(*) FROM sqlite_schema", false) || check.Step() != SQLITE_ROW) {
        return Fail(error, "cannot read it");
    }
    return true;
}

int64_t SqliteStore::Bytes() {
    Statement pages, size;
    if (!pages.Prepare(database_, "PRAGMA page_count", false) || !size.Prepare(database_, "PRAGMA page_size", false) ||
        pages.Step() != SQLITE_ROW || size.Step() != SQLITE_ROW) {
        return -1;
    }
    int64_t bytes = pages.Number(0) * size.Number(0);
    const char* file = sqlite3_db_filename(database_, "main");
    if (file != nullptr && *file != 0) bytes += FileBytes((std::string(file) + "-wal").c_str());
    return bytes;
}

}  // namespace

std::unique_ptr<ReportStore> OpenSqliteStore(const std::string& path, StoreAccess access,
                                             const SqliteSettings& settings, std::string& error) {
    auto store = std::make_unique<SqliteStore>(settings);
    bool open = access == StoreAccess::Writing ? store->OpenForWriting(path, error) : store->OpenForReading(path, error);
    if (!open) return nullptr;
    return store;
}

std::unique_ptr<ReportStore> OpenSqliteStore(const std::string& path, StoreAccess access, std::string& error) {
    return OpenSqliteStore(path, access, SqliteSettings(), error);
}
