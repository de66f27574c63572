#include "sqlite_index.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "ascii.h"
#include "checked.h"
#include "duplicate_rule.h"
#include "sqlite_schema.h"
#include "sqlite_sql.h"

namespace {

// Another collector's indexer may hold the file for a step: waited for.
constexpr int kIndexWaitMillis = 10000;
// Pages of the index kept in memory: those the latest spans and epochs
// touch stay there from step to step.
constexpr int kIndexCacheKibibytes = 65536;
// The log is cut back to this after a checkpoint.
constexpr int64_t kIndexLogLimitBytes = 8 << 20;
// A step waits this long for more reports to gather, or this many.
constexpr auto kGatherFor = std::chrono::milliseconds(100);
constexpr int64_t kGatherReports = 65536;
// After a step that failed (a full disk, say), the next waits this long.
constexpr auto kAfterFailure = std::chrono::seconds(1);

}  // namespace

// The file closes once the statements, members that go after this body,
// are finalized.
SqliteIndex::~SqliteIndex() { sqlite3_close_v2(index_); }

bool SqliteIndex::Fail(std::string& error, const char* what) {
    error = std::string("the index: ") + what + ": " + DatabaseError(index_);
    return false;
}

// WAL as the database, and synchronous NORMAL: a step lost to a crash of
// the machine is lost with its position, and taken again from the reports.
bool SqliteIndex::Open(const std::string& databasePath, const std::string& databaseUri, int64_t identity,
                       std::string& error) {
    std::string path = databasePath + kIndexSuffix;
    // The database is attached by its URI: its name may hold anything.
    if (sqlite3_open_v2((databaseUri + kIndexSuffix).c_str(), &index_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                                   SQLITE_OPEN_URI,
                        nullptr) != SQLITE_OK) {
        error = "cannot open its index '" + path + "': " + (index_ != nullptr ? DatabaseError(index_) : "out of memory");
        return false;
    }
    sqlite3_extended_result_codes(index_, 1);
    sqlite3_busy_timeout(index_, kIndexWaitMillis);
    std::string pragmas = "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -" +
                          std::to_string(kIndexCacheKibibytes) + "; PRAGMA journal_size_limit = " +
                          std::to_string(kIndexLogLimitBytes) + ";";
    Statement attach;
    if (!KeepWriteAheadLog(index_, std::chrono::milliseconds(kIndexWaitMillis), error) ||
        !Execute(index_, pragmas.c_str(), error) ||
        !PrepareIndexSchema(index_, identity, error) ||
        !attach.Prepare(index_, std::string("ATTACH ?1 AS ") + kRowsSchema, false)) {
        error = "cannot use its index '" + path + "': " + error;
        return false;
    }
    // The reports are read only here: a step writes the index file alone,
    // and never waits for the database's writers.
    std::string rows = databaseUri + "?mode=ro";
    attach.Bind(1, rows);
    if (!attach.Run()) return Fail(error, "cannot read the reports");
    bool prepared =
        begin_.Prepare(index_, sql::kBegin) && commit_.Prepare(index_, sql::kCommit) &&
        readPosition_.Prepare(index_, sql::kPosition) && setUpto_.Prepare(index_, sql::kSetUpto) &&
        setGone_.Prepare(index_, sql::kSetGone) && nextRuns_.Prepare(index_, sql::kNextRuns) &&
        reportsOf_.Prepare(index_, sql::kReportsOf) && addAlike_.Prepare(index_, sql::IndexAlike(1)) &&
        addAlikes_.Prepare(index_, sql::IndexAlike(kRowsAnInsert)) && addHeard_.Prepare(index_, sql::IndexHeard(1)) &&
        addHeards_.Prepare(index_, sql::IndexHeard(kRowsAnInsert)) &&
        addStationed_.Prepare(index_, sql::IndexStationed(1)) &&
        addStationeds_.Prepare(index_, sql::IndexStationed(kRowsAnInsert)) &&
        dropAlike_.Prepare(index_, sql::kDropAlike) && dropHeard_.Prepare(index_, sql::kDropHeard) &&
        dropStationed_.Prepare(index_, sql::kDropStationed) && dropHours_.Prepare(index_, sql::kDropHours) &&
        dropTotals_.Prepare(index_, sql::kDropTotals) && tally_.Prepare(index_);
    if (!prepared) return Fail(error, "cannot prepare its statements");
    if (!Begin(error)) return false;
    Rollback();
    return true;
}

bool SqliteIndex::ReadPosition(std::string& error) {
    int step = readPosition_.Step();
    if (step == SQLITE_ROW) {
        position_ = {readPosition_.Number(0), readPosition_.Number(1), readPosition_.Number(2)};
    }
    readPosition_.Reset();
    if (step != SQLITE_ROW) return Fail(error, "cannot read its position");
    if (kChecked) Check(position_.Holds(), "the index's position: 0 <= gone <= upto");
    return true;
}

// A write of the index file, and with it a read of the reports of one
// moment, its position read in it.
bool SqliteIndex::Begin(std::string& error) {
    if (!begin_.Run()) return Fail(error, "cannot begin a transaction");
    if (ReadPosition(error)) return true;
    Rollback();
    return false;
}

void SqliteIndex::Rollback() {
    if (sqlite3_get_autocommit(index_) == 0) sqlite3_exec(index_, "ROLLBACK", nullptr, nullptr, nullptr);
    tally_.Clear();
}

// The runs after an id, until they hold most reports (at least one run);
// more: others follow them.
bool SqliteIndex::ReadRuns(int64_t after, size_t most, size_t& reports, bool& more) {
    runs_.clear();
    reports = 0;
    more = false;
    nextRuns_.Bind(1, after);
    nextRuns_.Bind(2, static_cast<int64_t>(most));
    int step;
    while (reports < most && (step = nextRuns_.Step()) == SQLITE_ROW) {
        runs_.push_back({nextRuns_.Number(0), nextRuns_.Number(1), nextRuns_.Number(2), nextRuns_.Number(3)});
        reports += static_cast<size_t>(runs_.back().last - runs_.back().first + 1);
    }
    more = reports >= most;
    nextRuns_.Reset();
    return more || step == SQLITE_DONE;
}

// The reports of runs_, from and to those ids, as entries, each with its run.
bool SqliteIndex::ReadReports(int64_t from, int64_t to) {
    entries_.clear();
    text_.clear();
    folded_.clear();
    reportsOf_.Bind(1, from);
    reportsOf_.Bind(2, to);
    size_t run = 0;
    int step;
    while ((step = reportsOf_.Step()) == SQLITE_ROW) {
        int64_t id = reportsOf_.Number(0);
        while (run < runs_.size() && runs_[run].last < id) ++run;
        if (run == runs_.size() || runs_[run].first > id) continue;  // of no run: being pruned
        std::string_view callsign = reportsOf_.Text(1);
        int64_t time = reportsOf_.Number(5);
        uint64_t prefix = 0;
        for (size_t i = 0; i < 8; ++i) {
            prefix = prefix << 8 | (i < callsign.size() ? static_cast<unsigned char>(AsciiLower(callsign[i])) : 0);
        }
        entries_.push_back({SpanOf(time), runs_[run].local, reportsOf_.Number(2), reportsOf_.Number(3),
                            reportsOf_.Number(4), time, id, static_cast<uint32_t>(text_.size()),
                            static_cast<uint32_t>(callsign.size()), DatedAhead(time, runs_[run].received), prefix});
        text_ += callsign;
        for (char c : callsign) folded_ += AsciiLower(c);
        tally_.Count(runs_[run].received, id, runs_[run].local, reportsOf_.Number(2), reportsOf_.Number(3));
    }
    reportsOf_.Reset();
    return step == SQLITE_DONE;
}

// Each table's rows in its own order (callsigns as NOCASE sorts them), so
// that a step writes each page it touches once.
bool SqliteIndex::WriteEntries() {
    // The entries themselves are sorted, not their places: read in order,
    // each is where the one before it was.
    auto alikeOrder = [this](const Entry& x, const Entry& y) {
        if (x.span != y.span || x.prefix != y.prefix) return std::tie(x.span, x.prefix) < std::tie(y.span, y.prefix);
        int callsign = Folded(x).compare(Folded(y));
        if (callsign != 0) return callsign < 0;
        return std::tie(x.local, x.band, x.mode, x.doubt, x.time, x.id) <
               std::tie(y.local, y.band, y.mode, y.doubt, y.time, y.id);
    };
    // Those dated ahead are in heard alone, after the others: no report is
    // a duplicate of them.
    auto ahead = std::stable_partition(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.ahead; });
    std::sort(entries_.begin(), ahead, alikeOrder);
    auto alike = static_cast<size_t>(ahead - entries_.begin());
    bool fine = InsertRows(addAlikes_, addAlike_, alike, [&](Statement& add, int row, size_t index) {
        const Entry& e = entries_[index];
        int at = row * 8;
        add.Bind(at + 1, e.span);
        add.Bind(at + 2, Callsign(e));
        add.Bind(at + 3, e.local);
        add.Bind(at + 4, e.band);
        add.Bind(at + 5, e.mode);
        add.Bind(at + 6, e.doubt);
        add.Bind(at + 7, e.time);
        add.Bind(at + 8, e.id);
    });
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& x, const Entry& y) {
        int64_t ex = EpochOf(x.id), ey = EpochOf(y.id);
        if (ex != ey || x.prefix != y.prefix) return std::tie(ex, x.prefix) < std::tie(ey, y.prefix);
        int callsign = Folded(x).compare(Folded(y));
        return callsign != 0 ? callsign < 0 : x.id < y.id;
    });
    fine = fine && InsertRows(addHeards_, addHeard_, entries_.size(), [&](Statement& add, int row, size_t index) {
        const Entry& e = entries_[index];
        add.Bind(row * 3 + 1, EpochOf(e.id));
        add.Bind(row * 3 + 2, Callsign(e));
        add.Bind(row * 3 + 3, e.id);
    });
    std::stable_sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.local < b.local; });
    return fine && InsertRows(addStationeds_, addStationed_, runs_.size(), [&](Statement& add, int row, size_t index) {
        add.Bind(row * 3 + 1, runs_[index].local);
        add.Bind(row * 3 + 2, runs_[index].first);
        add.Bind(row * 3 + 3, runs_[index].last);
    }) && tally_.Write();
}

bool SqliteIndex::Step(size_t most, size_t& indexed, bool& more, std::string& error) {
    indexed = 0;
    more = false;
    if (!Begin(error)) return false;
    size_t reports = 0;
    if (!ReadRuns(position_.upto, most, reports, more)) {
        Fail(error, "cannot read the runs");
        Rollback();
        return false;
    }
    if (runs_.empty()) {
        Rollback();
        return true;
    }
    int64_t upto = runs_.back().last;
    if (!ReadReports(runs_.front().first, upto) || !WriteEntries()) {
        Fail(error, "cannot index the reports");
        Rollback();
        return false;
    }
    setUpto_.Bind(1, upto);
    if (!setUpto_.Run() || !commit_.Run()) {
        Fail(error, "cannot commit a step");
        Rollback();
        return false;
    }
    tally_.Clear();
    indexed = entries_.size();
    position_.upto = upto;
    if (kChecked) Check(position_.Holds(), "the index's position: 0 <= gone <= upto");
    return true;
}

bool SqliteIndex::DropRun(const Run& run) {
    dropStationed_.Bind(1, run.local);
    dropStationed_.Bind(2, run.first);
    if (!dropStationed_.Run()) return false;
    if (!ReadReports(run.first, run.last)) return false;
    tally_.Clear();  // what ReadReports counted: pruning takes totals by the hour
    for (const Entry& e : entries_) {
        dropAlike_.Bind(1, Callsign(e));
        dropAlike_.Bind(2, e.local);
        dropAlike_.Bind(3, e.band);
        dropAlike_.Bind(4, e.mode);
        dropAlike_.Bind(5, e.doubt);
        dropAlike_.Bind(6, e.time);
        dropAlike_.Bind(7, e.id);
        dropAlike_.Bind(8, e.span);
        dropHeard_.Bind(1, Callsign(e));
        dropHeard_.Bind(7, e.id);
        dropHeard_.Bind(8, EpochOf(e.id));
        if (!dropAlike_.Run() || !dropHeard_.Run()) return false;
    }
    return true;
}

// Runs go in id order, and pruning stops at the first received at or
// after cut, or not yet indexed: a database's runs come about in the order
// of their receiving, and gone is the end of those that went.
bool SqliteIndex::Prune(int64_t cut, size_t most, std::string& error) {
    if (!Execute(index_, "PRAGMA synchronous = FULL", error)) return false;
    bool fine = Begin(error), more = false;
    size_t reports = 0;
    if (fine && !ReadRuns(position_.gone, most, reports, more)) fine = Fail(error, "cannot read the runs");
    int64_t gone = position_.gone;
    bool whole = !more;  // every run received before cut is out
    for (const Run& run : runs_) {
        if (!fine) break;
        if (run.received >= cut) {
            whole = true;
            break;
        }
        if (run.last > position_.upto) {
            whole = false;
            break;
        }
        if (!DropRun(run)) fine = Fail(error, "cannot prune");
        gone = run.last;
    }
    if (fine && whole) {
        dropHours_.Bind(1, cut);
        dropTotals_.Bind(1, cut);
        if (!dropHours_.Run() || !dropTotals_.Run()) fine = Fail(error, "cannot prune the totals");
    }
    setGone_.Bind(1, gone);
    if (fine && (!setGone_.Run() || !commit_.Run())) fine = Fail(error, "cannot commit a step of pruning");
    if (!fine) {
        setGone_.Reset();
        Rollback();
    } else {
        position_.gone = gone;
    }
    std::string ignored;
    Execute(index_, "PRAGMA synchronous = NORMAL", ignored);
    if (kChecked) Check(position_.Holds(), "the index's position: 0 <= gone <= upto");
    return fine;
}

SqliteIndexer::SqliteIndexer(std::unique_ptr<SqliteIndex> index) : index_(std::move(index)) {
    indexed_ = index_->position().upto;
}

SqliteIndexer::~SqliteIndexer() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool SqliteIndexer::StepOnce(std::string& error, size_t* took) {
    size_t indexed = 0;
    bool more = false;
    bool fine = index_->Step(kMostAStep, indexed, more, error);
    if (took != nullptr) *took = indexed;
    std::lock_guard<std::mutex> lock(mutex_);
    indexed_ = index_->position().upto;
    beyond_ = !fine || more;
    return fine;
}

bool SqliteIndexer::CatchUp(std::string& error) {
    do {
        if (!StepOnce(error)) return false;
    } while (beyond_);
    return true;
}

void SqliteIndexer::StartThread() { thread_ = std::thread([this] { Run(); }); }

void SqliteIndexer::Stored(int64_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id <= stored_) return;
        stored_ = id;
    }
    changed_.notify_all();
}

bool SqliteIndexer::Tidy(int milliseconds) {
    std::string error;
    if (!thread_.joinable()) return StepOnce(error) && beyond_;
    std::unique_lock<std::mutex> lock(mutex_);
    int64_t wanted = stored_;
    waited_ = true;  // no gathering: someone waits for it
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return indexed_ >= wanted; });
    return indexed_ < stored_;
}

// Only what the index holds can be pruned: what is beyond it is taken in
// first.
bool SqliteIndexer::Prune(int64_t cut, size_t most, std::string& error) {
    if (!thread_.joinable()) return CatchUp(error) && index_->Prune(cut, most, error);
    std::unique_lock<std::mutex> lock(mutex_);
    prune_ = PruneAsk{true, false, false, cut, most, ""};
    changed_.notify_all();
    changed_.wait(lock, [this] { return prune_.done; });
    error = prune_.error;
    prune_.asked = false;
    return prune_.fine;
}

// A step whenever reports are beyond the index, and pruning when asked;
// after a step that failed, a pause.
void SqliteIndexer::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || (prune_.asked && !prune_.done) || stored_ > indexed_; });
        // Reports gather for a step: a step writes each page of the index
        // it touches once, however many reports it takes there.
        auto gathered = std::chrono::steady_clock::now() + kGatherFor;
        changed_.wait_until(lock, gathered, [this] {
            return stopping_ || (prune_.asked && !prune_.done) || stored_ - indexed_ >= kGatherReports || waited_;
        });
        waited_ = false;
        if (stopping_) return;
        if (prune_.asked && !prune_.done) {
            PruneAsk ask = prune_;
            bool behind = stored_ > indexed_;
            lock.unlock();
            ask.fine = (!behind || CatchUp(ask.error)) && index_->Prune(ask.cut, ask.most, ask.error);
            lock.lock();
            prune_.fine = ask.fine;
            prune_.error = ask.error;
            prune_.done = true;
            changed_.notify_all();
            continue;
        }
        // Reports told before a step began were committed before it read:
        // one that found none beyond the index took them all (or they went).
        int64_t told = stored_;
        lock.unlock();
        std::string error;
        size_t indexed = 0;
        bool fine = StepOnce(error, &indexed);
        lock.lock();
        if (fine && indexed == 0 && !beyond_) indexed_ = std::max(indexed_, told);
        changed_.notify_all();
        if (!fine) changed_.wait_for(lock, kAfterFailure, [this] { return stopping_; });
    }
}
