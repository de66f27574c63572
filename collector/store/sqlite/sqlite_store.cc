// The reports in SQLite (the tables are in sqlite_schema.cc): WAL, so that
// queries read while reports are written; one transaction a batch, with
// synchronous = FULL; prepared statements kept from batch to batch. What
// is derived from the reports (the duplicate rule's keys, the indexes of
// callsigns and stations, the totals) is the index's, in a file of its own
// that its indexer brings up to date on a thread of its own
// (sqlite_index.h): a batch's commit writes its reports and numbers alone,
// and its acknowledgement never waits for a step of the index.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "checked.h"
#include "number_cache.h"
#include "pair_arrays.h"
#include "recent_keys.h"
#include "sqlite_index.h"
#include "sqlite_queries.h"
#include "sqlite_schema.h"
#include "sqlite_sql.h"
#include "sqlite_statement.h"
#include "sqlite_store.h"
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

int64_t FileBytes(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
}

// A path as SQLite's URIs have it, with a query after it: '?', '#' and
// '%' escaped, the rest as it is.
std::string FileUri(const std::string& path, const char* query) {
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
    return *query != 0 ? uri + "?" + query : uri;
}

// Whether the file a connection has open as its database, or its log, is
// no longer the one at its path (deleted, or another put there), or the
// log's shared memory is gone: what it commits then is in no database
// that anyone opens at the path.
bool DatabaseMoved(sqlite3* database) {
    int moved = 0;
    return sqlite3_file_control(database, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

bool FileMoved(sqlite3* database, const std::string& path) {
    int moved = 0;
    if (DatabaseMoved(database)) return true;
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(database, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log != nullptr &&
        log->pMethods != nullptr && log->pMethods->xFileControl(log, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved != 0) {
        return true;
    }
    return access((path + "-shm").c_str(), F_OK) != 0;
}

// SQLite's counts of its memory take a lock on every allocation, which
// the store's two threads would share.
void WithoutMemoryCounts() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Where the duplicate rule finds the key of each report stored, for one
// store: in the index to upto (alike, read in the store's transaction),
// and in memory beyond it. Its invariant: unindexed holds exactly the
// reports with ids in (upto, seen], in id order, those read and those
// stored by this store, so that every report is in one or the other; and
// recent, while it covers a span, holds the hash of every report with a
// time in it (a superset: of reports pruned since, too). A batch that does
// not commit takes its own back to the marks.
struct KnownKeys {
    int64_t upto = -1;  // -1: not known: all is read anew
    int64_t seen = 0;
    UnindexedReports unindexed;
    RecentKeys recent;
    int64_t recentNow = INT64_MIN;  // the clock's span when recent was brought along
    size_t unindexedMark = 0;
    int64_t seenMark = 0;

    void Mark() {
        unindexedMark = unindexed.Mark();
        seenMark = seen;
    }
    void Rollback() {
        unindexed.Rollback(unindexedMark);
        seen = seenMark;
    }
    void Forget() {
        unindexed.Clear();
        recent.Drop();
        upto = -1;
        seen = 0;
        recentNow = INT64_MIN;
    }
    bool Holds() const {
        if (upto < 0) return unindexed.Size() == 0;
        if (upto > seen) return false;
        for (size_t i = 0; i < unindexed.Size(); ++i) {
            int64_t id = unindexed.IdAt(i);
            if (id <= upto || id > seen || (i > 0 && id <= unindexed.IdAt(i - 1))) return false;
        }
        return true;
    }
};

class SqliteStore : public ReportStore {
public:
    explicit SqliteStore(const SqliteSettings& settings) : settings_(settings) {}
    // The index is let go of first, and then the indexer, whose connection
    // is then the index file's last, and folds its log into it; the
    // database closes once the statements, members that go after this body,
    // are finalized.
    ~SqliteStore() override { Close(); }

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
    bool Count(long long& reports, std::string& error) override { return CountReports(database_, reports, error); }
    bool Healthy(std::string& error) override;
    int64_t Bytes() override;
    // The index takes what is stored: with its thread, waited for a
    // moment; without, a step.
    bool Tidy() override { return indexer_ != nullptr && indexer_->Tidy(1000); }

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
    bool Open(const std::string& uri, int flags, std::string& error);
    bool WriteAheadLog(std::string& error);
    bool OpenIndex(std::string& error);
    bool AttachIndexForReading(bool immutable);
    bool PrepareStatements(std::string& error);
    bool Reopen(std::string& error);
    void Close();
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
    bool Add(const StoredReport& report, bool& duplicate, std::string& error);
    bool WritePending(std::string& error);
    bool Extend(const StoredReport& report, int64_t id, std::string& error);
    bool EndRun(std::string& error);
    bool WriteRuns(std::string& error);
    bool PruneRows(int64_t cut, size_t most, size_t& removed);
    std::string MovedError() const;

    const SqliteSettings settings_;
    std::string path_;
    sqlite3* database_ = nullptr;
    int64_t identity_ = 0;  // the database's origin, which its index names
    bool moved_ = false;    // its file was found deleted or replaced: opened again at the path first
    std::unique_ptr<SqliteIndexer> indexer_;  // a writer's
    NumberCache texts_, stations_;
    Run run_;
    Statement begin_, commit_, findText_, addText_, findStation_, addStation_, takeNumbers_, findDuplicate_,
        addReport_, addReports_, addRun_, addRuns_, indexed_, readUnindexed_, recentKeys_, pruneRuns_, pruneReports_,
        pruneRun_, pruneNumbers_;
    KnownKeys keys_;
    // The station of the report added last: its pairs, and the numbers of
    // it and of its callsign.
    std::string lastStation_;
    int64_t lastStationNumber_ = -1, lastLocal_ = -1;
    std::string pairKeys_, pairValues_;
    // The batch's reports numbered and not yet written; their texts in
    // pendingText_.
    struct Pending {
        int64_t id, local, flags, time, band, mode, keys;  // keys -1: NULL
        size_t callsignAt, callsignSize, infoAt, infoSize;
    };
    std::vector<Pending> pending_;
    std::string pendingText_;
    std::vector<Run> runs_;          // the batch's ended, not yet written
    std::vector<size_t> numbered_;   // the batch's datagrams with numbers, in the numbers' order
};

bool SqliteStore::Open(const std::string& uri, int flags, std::string& error) {
    WithoutMemoryCounts();
    if (sqlite3_open_v2(uri.c_str(), &database_, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        error = database_ != nullptr ? DatabaseError(database_) : "out of memory";
        return false;
    }
    sqlite3_extended_result_codes(database_, 1);
    return true;
}

bool SqliteStore::OpenForWriting(const std::string& path, std::string& error) {
    path_ = path;
    if (!Open(FileUri(path, ""), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error)) return false;
    if (sqlite3_db_readonly(database_, "main") == 1) {
        error = "it is read-only";
        return false;
    }
    sqlite3_busy_timeout(database_, kOpeningWaitMillis);
    if (!WriteAheadLog(error)) return false;
    std::string pragmas = "PRAGMA synchronous = FULL; PRAGMA journal_size_limit = " + std::to_string(kWalLimitBytes) +
                          "; PRAGMA cache_size = -" + std::to_string(kWriterCacheKibibytes) + ";";
    if (!Execute(database_, pragmas.c_str(), error) || !PrepareSchema(database_, identity_, error)) {
        if (Damaged(sqlite3_extended_errcode(database_))) error = DatabaseError(database_);
        return false;
    }
    if (!OpenIndex(error)) return false;
    sqlite3_busy_timeout(database_, kWriterWaitMillis);
    return PrepareStatements(error);
}

// The index file, made or made anew for this database, attached read only
// as idx: the store reads it in its own transactions, and writes only the
// database. An index far behind the reports (one made anew, or of an
// upgraded database) is brought up to them here, before the first batch,
// so that what the store keeps in memory beyond it stays small.
bool SqliteStore::OpenIndex(std::string& error) {
    auto index = std::make_unique<SqliteIndex>();
    if (!index->Open(path_, FileUri(path_, ""), identity_, error)) return false;
    Statement attach, newest;
    if (!attach.Prepare(database_, std::string("ATTACH ?1 AS ") + kIndexSchema, false) ||
        !newest.Prepare(database_, "SELECT coalesce(max(id), 0) FROM reports", false)) {
        return Fail(error, "cannot read it");
    }
    // A database whose reports cannot be read (a damaged one) is said so
    // by the first batch, which reads them.
    int64_t beyond = newest.Step() == SQLITE_ROW ? newest.Number(0) - index->position().upto : 0;
    newest.Reset();
    std::string uri = FileUri(path_ + kIndexSuffix, "mode=ro");
    attach.Bind(1, uri);
    if (!attach.Run()) return Fail(error, "cannot read its index");
    indexer_ = std::make_unique<SqliteIndexer>(std::move(index));
    if (beyond > static_cast<int64_t>(settings_.catchUpBeyond) && !indexer_->CatchUp(error)) return false;
    if (settings_.indexing == SqliteIndexing::Thread) indexer_->StartThread();
    return true;
}

// WAL, and a commit is on the disk when it returns: a report counted as
// stored survives the collector's crash and the machine's.
bool SqliteStore::WriteAheadLog(std::string& error) {
    return KeepWriteAheadLog(database_, std::chrono::milliseconds(kOpeningWaitMillis), error);
}

bool SqliteStore::PrepareStatements(std::string& error) {
    if (!begin_.Prepare(database_, sql::kBegin) || !commit_.Prepare(database_, sql::kCommit) ||
        !findText_.Prepare(database_, sql::kFindText) || !addText_.Prepare(database_, sql::kAddText) ||
        !findStation_.Prepare(database_, sql::kFindStation) || !addStation_.Prepare(database_, sql::kAddStation) ||
        !takeNumbers_.Prepare(database_, sql::kTakeNumbers) ||
        !findDuplicate_.Prepare(database_, sql::kFindDuplicate) || !addReport_.Prepare(database_, sql::AddReports(1)) ||
        !addReports_.Prepare(database_, sql::AddReports(kRowsAnInsert)) ||
        !addRun_.Prepare(database_, sql::AddRuns(1)) || !addRuns_.Prepare(database_, sql::AddRuns(kRowsAnInsert)) ||
        !indexed_.Prepare(database_, sql::kIndexed) || !readUnindexed_.Prepare(database_, sql::kUnindexed) ||
        !recentKeys_.Prepare(database_, sql::kRecentKeys) || !pruneRuns_.Prepare(database_, sql::kPruneRuns) ||
        !pruneReports_.Prepare(database_, sql::kPruneReports) || !pruneRun_.Prepare(database_, sql::kPruneRun) ||
        !pruneNumbers_.Prepare(database_, sql::kPruneNumbers)) {
        return Fail(error, "cannot prepare its statements");
    }
    return true;
}

// The file at the path is another than the one open (or none): the
// connection and what it knew go, and the store starts again on what is
// at the path now, made anew if nothing is, with its index made for it.
bool SqliteStore::Reopen(std::string& error) {
    Close();  // closed once the statements are prepared anew
    texts_ = NumberCache();
    stations_ = NumberCache();
    keys_.Forget();
    lastStationNumber_ = -1;
    if (!OpenForWriting(path_, error)) {
        error = "cannot open the database again at its path: " + error;
        return false;
    }
    moved_ = false;
    return true;
}

void SqliteStore::Close() {
    for (Statement* reading : {&findDuplicate_, &indexed_, &recentKeys_}) reading->Finalize();
    if (database_ != nullptr && indexer_ != nullptr) {
        sqlite3_exec(database_, "DETACH idx", nullptr, nullptr, nullptr);
    }
    indexer_.reset();
    sqlite3_close_v2(database_);
    database_ = nullptr;
}

std::string SqliteStore::MovedError() const {
    return "the database file '" + path_ +
           "' was deleted or replaced while the collector had it open: what was stored in it since is in no"
           " database at that path; a new one is opened there for the next batch";
}

bool SqliteStore::OpenForReading(const std::string& path, std::string& error) {
    path_ = path;
    if (!Open(FileUri(path, ""), SQLITE_OPEN_READONLY, error)) return false;
    sqlite3_busy_timeout(database_, kReaderWaitMillis);
    if (CheckSchema(database_, error)) return AttachIndexForReading(false) || Fail(error, "cannot read its index");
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
    return Open(FileUri(path, "immutable=1"), SQLITE_OPEN_READONLY, error) && CheckSchema(database_, error) &&
           (AttachIndexForReading(true) || Fail(error, "cannot read its index"));
}

// The index file of this database, read only (as the database is read), or
// where there is none that reads, or it indexes another database, an empty
// index: every report is beyond it, read from the reports themselves.
bool SqliteStore::AttachIndexForReading(bool immutable) {
    std::string index = path_ + kIndexSuffix;
    if (access(index.c_str(), F_OK) == 0) {
        for (const char* how : {immutable ? "immutable=1" : "mode=ro", "immutable=1"}) {
            Statement attach, check;
            attach.Prepare(database_, std::string("ATTACH ?1 AS ") + kIndexSchema, false);
            std::string uri = FileUri(index, how);
            attach.Bind(1, uri);
            if (!attach.Run()) continue;
            bool ours = check.Prepare(database_,
                                      "SELECT 1 FROM idx.position WHERE identity = (SELECT identity FROM origin)",
                                      false) &&
                        check.Step() == SQLITE_ROW;
            check.Prepare(nullptr, "");
            if (ours) return true;
            sqlite3_exec(database_, "DETACH idx", nullptr, nullptr, nullptr);
        }
    }
    std::string error;
    return EmptyIndexSchema(database_, kIndexSchema, error);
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
    keys_.Rollback();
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
    keys_.Mark();
    if (!Begin(error) || !Sync(error)) return false;
    keys_.Mark();
    return true;
}

// Read in the transaction, under the database's write lock and with the
// index as it was then: how far the index is, and what other collectors
// stored on this database since this one's last transaction: the reports
// beyond the index into unindexed, and the keys of all into recent. Those
// the index took since leave memory; where the index went back (it was
// made anew) or the store knew nothing yet, all is read anew.
bool SqliteStore::Sync(std::string& error) {
    int step = indexed_.Step();
    bool ours = step == SQLITE_ROW && indexed_.Number(0) == identity_;
    int64_t upto = ours ? indexed_.Number(1) : 0;
    indexed_.Reset();
    if (step != SQLITE_ROW) return Fail(error, "cannot read how far the reports are indexed");
    if (!ours) {
        // Another collector made the index anew for another database at
        // this path: this one's file is not the path's any more.
        moved_ = true;
        error = MovedError();
        return false;
    }
    bool anew = keys_.upto < 0 || upto < keys_.upto;
    if (anew) {
        keys_.Forget();
        keys_.seen = upto;
    } else if (upto > keys_.upto) {
        keys_.unindexed.DropTo(upto);
    }
    bool fine = KeepRecent(anew);
    readUnindexed_.Bind(1, keys_.seen);
    while (fine && (step = readUnindexed_.Step()) == SQLITE_ROW) {
        DuplicateKey key = KeyAt(readUnindexed_, 1);
        int64_t time = readUnindexed_.Number(6), id = readUnindexed_.Number(0);
        bool ahead = !readUnindexed_.Null(7) && DatedAhead(time, readUnindexed_.Number(7));
        uint64_t hash = keys_.unindexed.Hash(key);
        if (!ahead) keys_.recent.Add(SpanOf(time), hash);
        if (id > upto) keys_.unindexed.Add(key, hash, time, id, ahead);
        keys_.seen = id;
    }
    readUnindexed_.Reset();
    if (!fine || step != SQLITE_DONE) {
        keys_.Forget();  // what was read is not whole
        return Fail(error, "cannot read the reports stored beside this collector");
    }
    keys_.upto = upto;
    keys_.seen = std::max(keys_.seen, upto);
    if (kChecked) Check(keys_.Holds(), "the keys beyond the index: exactly the reports in (upto, seen]");
    return true;
}

// recent covers the spans around the clock's: made anew, or brought along
// once the clock is in another span (and after it filled up, tried again
// then with the spans to come). What it newly covers is read from alike
// and from memory; the reports beyond those read are read after.
bool SqliteStore::KeepRecent(bool anew) {
    RecentKeys& recent = keys_.recent;
    int64_t now = SpanOf(settings_.now != nullptr ? settings_.now() : static_cast<int64_t>(std::time(nullptr)));
    if (!anew && now == keys_.recentNow) return true;
    int64_t from = now - 1, to = now + 2, read = from;
    if (anew || (recent.Covering() && from < recent.From())) {
        recent.Cover(from, to);
    } else if (!recent.Covering()) {
        read = now + 1;
        recent.Cover(read, to);
    } else {
        read = std::max(from, recent.To() + 1);
        recent.Slide(from, to);
    }
    keys_.recentNow = now;
    return read > to || ReadRecent(read, to);
}

// alike holds the reports to upto; of those beyond, the ones in memory
// are added here, and the rest as they are read.
bool SqliteStore::ReadRecent(int64_t from, int64_t to) {
    recentKeys_.Bind(1, from);
    recentKeys_.Bind(2, to);
    int step;
    while ((step = recentKeys_.Step()) == SQLITE_ROW) {
        keys_.recent.Add(recentKeys_.Number(5), keys_.unindexed.Hash(KeyAt(recentKeys_, 0)));
    }
    recentKeys_.Reset();
    keys_.unindexed.EachKey([&](uint64_t hash, int64_t time) {
        if (SpanOf(time) >= from && SpanOf(time) <= to) keys_.recent.Add(SpanOf(time), hash);
    });
    return step == SQLITE_DONE;
}

// Where recent says no span the rule reaches holds the key, no report has
// it; else in memory first, then in alike: each span that may hold one.
bool SqliteStore::Duplicate(const DuplicateKey& key, uint64_t hash, int64_t time, bool& duplicate,
                            std::string& error) {
    DuplicateTimes times = DuplicateTimesOf(time);
    duplicate = false;
    bool some = false;
    for (int64_t span = SpanOf(times.low); !some && span <= SpanOf(times.high); ++span) {
        some = keys_.recent.MayHold(span, hash);
    }
    if (!some) return true;
    duplicate = keys_.unindexed.Holds(key, hash, times);
    for (int64_t span = SpanOf(times.low); !duplicate && span <= SpanOf(times.high); ++span) {
        if (!keys_.recent.MayHold(span, hash)) continue;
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
    uint64_t hash = keys_.unindexed.Hash(key);
    // Dated ahead, it stands outside the rule: no duplicate, and no
    // report is one of it.
    bool ahead = DatedAhead(report.time, report.received);
    if (!ahead && !Duplicate(key, hash, report.time, duplicate, error)) return false;
    if (duplicate) return true;
    bool split = SplitPairs(report.info, pairKeys_, pairValues_);
    if (split && !TextNumber(pairKeys_, keys, error)) return false;
    // Numbered here, above every report there is (Sync read them all), so
    // that it can be written with others.
    int64_t id = keys_.seen + 1;
    Pending pending{id, lastLocal_, static_cast<int64_t>(report.flags), report.time, band, mode, split ? keys : -1,
                    pendingText_.size(), report.callsign.size(), 0, 0};
    pendingText_ += report.callsign;
    std::string_view info = split ? std::string_view(pairValues_) : report.info;
    pending.infoAt = pendingText_.size();
    pending.infoSize = info.size();
    pendingText_ += info;
    pending_.push_back(pending);
    if (pending_.size() == kRowsAnInsert && !WritePending(error)) return false;
    keys_.unindexed.Add(key, hash, report.time, id, ahead);
    if (!ahead) keys_.recent.Add(SpanOf(report.time), hash);
    keys_.seen = id;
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

StoreResult SqliteStore::Store(StoreBatch& batch, std::string& error) {
    batch.ClearMarks();
    // Found gone before a batch, it is said so (this batch is tried again
    // a moment later), and the path is opened anew for that try.
    if (!moved_ && FileMoved(database_, path_)) {
        moved_ = true;
        error = MovedError();
        return StoreResult::Failed;
    }
    if (moved_ && !Reopen(error)) return StoreResult::Failed;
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
    if (!Commit(error)) return Abandon();
    texts_.Commit();
    stations_.Commit();
    if (settings_.committed != nullptr) settings_.committed();
    // Committed into a file no longer at the path, it is in no database
    // that anyone opens there: not stored, so not acknowledged.
    if (FileMoved(database_, path_)) {
        moved_ = true;
        error = MovedError();
        return StoreResult::Failed;
    }
    indexer_->Stored(keys_.seen);
    if (kChecked) Check(keys_.Holds(), "the keys beyond the index: exactly the reports in (upto, seen]");
    return StoreResult::Committed;
}

// The runs the index let go, the oldest first, about most reports; and
// the numbers of the datagrams received before cut.
bool SqliteStore::PruneRows(int64_t cut, size_t most, size_t& removed) {
    int step = indexed_.Step();
    int64_t gone = step == SQLITE_ROW && indexed_.Number(0) == identity_ ? indexed_.Number(2) : 0;
    indexed_.Reset();
    if (step != SQLITE_ROW) return false;
    std::vector<std::pair<int64_t, int64_t>> runs;
    pruneRuns_.Bind(1, gone);
    pruneRuns_.Bind(2, static_cast<int64_t>(most));
    while ((step = pruneRuns_.Step()) == SQLITE_ROW) runs.emplace_back(pruneRuns_.Number(0), pruneRuns_.Number(1));
    pruneRuns_.Reset();
    if (step != SQLITE_DONE) return false;
    for (const auto& [first, last] : runs) {
        if (removed >= most) break;
        pruneReports_.Bind(1, first);
        pruneReports_.Bind(2, last);
        if (!pruneReports_.Run()) return false;
        removed += static_cast<size_t>(sqlite3_changes(database_));
        pruneRun_.Bind(1, first);
        if (!pruneRun_.Run()) return false;
    }
    if (removed >= most) return true;
    pruneNumbers_.Bind(1, cut);
    pruneNumbers_.Bind(2, static_cast<int64_t>(most - removed));
    if (!pruneNumbers_.Run()) return false;
    removed += static_cast<size_t>(sqlite3_changes(database_));
    return true;
}

// Whole hours go: the index lets go of their runs first (its entries are
// found by the reports' keys), then the database forgets them, and the
// numbers of their hours.
bool SqliteStore::Prune(int64_t before, size_t most, size_t& removed, std::string& error) {
    removed = 0;
    if (indexer_ == nullptr) {
        error = MovedError();  // not opened again yet
        return false;
    }
    int64_t cut = HourOf(before);
    if (!indexer_->Prune(cut, most, error)) return false;
    if (!Begin(error)) {
        Abandon();
        return false;
    }
    if (!PruneRows(cut, most, removed)) {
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
    // A reader's file alone: it may read one whose log it cannot share.
    if (moved_ || database_ == nullptr ||
        (indexer_ != nullptr ? FileMoved(database_, path_) : DatabaseMoved(database_))) {
        error = MovedError();
        return false;
    }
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
    for (const char* file : {"-wal", "-index", "-index-wal"}) bytes += FileBytes(path_ + file);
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
