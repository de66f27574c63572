// The index of a SQLite database of reports: the duplicate rule's keys
// (alike), a callsign's reports (heard), a station's runs (stationed), the
// hours' spans of ids and the totals, in a file of their own beside the
// database (its path and "-index"). All of it is derived from the
// reports: it can be made again from them at any time, and is, whenever
// the file is not there or indexes another database. It is brought up to
// date by its owner alone, the indexer, in steps of its own off the path
// that stores and acknowledges reports: a batch commits into the database,
// a step later takes it into the index, in a transaction of the index
// file that also moves its position, so that a crash counts no report
// twice and loses none. Collectors that share a database share its index:
// whichever indexer takes the index file's lock takes every report beyond
// its position, whoever stored it.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sqlite_statement.h"
#include "sqlite_totals.h"

// How far the index is, as its position row says. Its invariant, which
// every step keeps: the index holds the entries of exactly the reports
// with ids to upto, less those of the runs to gone, which pruning took
// (and the database may then forget); 0 <= gone <= upto; upto is the last
// id of a run, as whole runs are taken.
struct IndexPosition {
    int64_t identity = 0;  // the database's, whose reports these are
    int64_t upto = 0, gone = 0;
    bool Holds() const { return 0 <= gone && gone <= upto; }
};

// The file and its steps; used by one thread at a time.
class SqliteIndex {
public:
    // The index file of the database at databasePath, whose URI (without
    // a query) is databaseUri: made, emptied or made anew as identity's.
    bool Open(const std::string& databasePath, const std::string& databaseUri, int64_t identity,
              std::string& error);
    ~SqliteIndex();

    // Takes the reports beyond the position, whole runs, most of them at
    // most, into the index; indexed says how many, and more whether more
    // are beyond.
    bool Step(size_t most, size_t& indexed, bool& more, std::string& error);
    // Takes the entries of the runs received before cut out of the index,
    // the oldest first, of about most reports, and moves gone past them;
    // once every such run is out, the hours and totals before cut go too.
    bool Prune(int64_t cut, size_t most, std::string& error);
    // The position as this index's last transaction left it.
    const IndexPosition& position() const { return position_; }

private:
    struct Run {
        int64_t first, last, received, local;
    };
    // A report taken in a step, its texts in text_.
    struct Entry {
        int64_t span, local, band, mode, doubt, time, id;
        uint32_t at, size;  // of its callsign in text_, and of it folded in folded_
        bool ahead;
        uint64_t prefix;  // its first eight bytes folded, the first the highest: most compares end there
    };
    bool Fail(std::string& error, const char* what);
    bool ReadPosition(std::string& error);
    bool ReadRuns(int64_t after, size_t most, size_t& reports, bool& more);
    bool ReadReports(int64_t from, int64_t to);
    bool WriteEntries();
    bool DropRun(const Run& run);
    bool Begin(std::string& error);
    void Rollback();
    std::string_view Callsign(const Entry& entry) const { return {text_.data() + entry.at, entry.size}; }
    std::string_view Folded(const Entry& entry) const { return {folded_.data() + entry.at, entry.size}; }

    sqlite3* index_ = nullptr;
    IndexPosition position_;
    TotalsTally tally_;
    Statement begin_, commit_, readPosition_, setUpto_, setGone_, nextRuns_, reportsOf_, addAlike_, addAlikes_,
        addHeard_, addHeards_, addStationed_, addStationeds_, dropAlike_, dropHeard_, dropStationed_, dropHours_,
        dropTotals_;
    std::vector<Run> runs_;
    std::vector<Entry> entries_;
    std::string text_, folded_;
};

// The index's owner: its steps on a thread of its own, each as soon as
// reports are beyond the index (while a step runs, what comes meanwhile
// gathers for the next), or, unthreaded, as the caller asks for them.
class SqliteIndexer {
public:
    // Reports a step takes at most: its memory and its transaction's.
    static constexpr size_t kMostAStep = size_t{1} << 17;

    explicit SqliteIndexer(std::unique_ptr<SqliteIndex> index);
    // Ends the thread once its step is done.
    ~SqliteIndexer();
    SqliteIndexer(const SqliteIndexer&) = delete;
    SqliteIndexer& operator=(const SqliteIndexer&) = delete;

    // Steps until nothing is beyond the index, in the caller's thread:
    // before the thread starts, for a database far beyond its index.
    bool CatchUp(std::string& error);
    void StartThread();
    // Reports to id are stored: a step takes them soon.
    void Stored(int64_t id);
    // With a thread: waits for it to take every report stored so far, up
    // to milliseconds; without: one step. True while more is beyond.
    bool Tidy(int milliseconds);
    // A step of pruning, done before it returns (by the thread, after the
    // step it is in).
    bool Prune(int64_t cut, size_t most, std::string& error);

private:
    void Run();
    bool StepOnce(std::string& error, size_t* took = nullptr);

    std::unique_ptr<SqliteIndex> index_;
    // The thread's and the callers': under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int64_t stored_ = 0;   // the highest id stored, as told
    int64_t indexed_ = 0;  // the position's upto after the last step
    bool beyond_ = true;   // more was beyond what the last step took, or none was taken yet
    bool waited_ = false;  // Tidy waits for the next step
    struct PruneAsk {
        bool asked = false, done = false, fine = false;
        int64_t cut = 0;
        size_t most = 0;
        std::string error;
    } prune_;
    std::thread thread_;
};
