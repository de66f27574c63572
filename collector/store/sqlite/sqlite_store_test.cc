// The SQLite store beyond the cases every store meets: how SQLite reads
// each of its statements, its index and the steps that bring it up to
// date, short reads, damaged, deleted and replaced files; and its maker
// for the store cases.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sqlite_queries.h"
#include "sqlite_schema.h"
#include "sqlite_sql.h"
#include "sqlite_store.h"
#include "store.h"
#include "store_test.h"

namespace {

// The tables of version 1, as the collector made them then.
constexpr const char* kVersion1 = R"(
CREATE TABLE stations (id INTEGER PRIMARY KEY, callsign TEXT NOT NULL, pairs TEXT NOT NULL UNIQUE);
CREATE TABLE reports (
    id INTEGER PRIMARY KEY, received INTEGER NOT NULL, sender TEXT NOT NULL,
    station INTEGER NOT NULL REFERENCES stations (id), callsign TEXT NOT NULL, flags INTEGER NOT NULL,
    time INTEGER NOT NULL, band TEXT NOT NULL, mode TEXT NOT NULL, info TEXT NOT NULL);
CREATE INDEX reports_by_callsign ON reports (callsign COLLATE NOCASE, time);
CREATE INDEX reports_by_received ON reports (received);
CREATE TABLE datagrams (session INTEGER NOT NULL, sequence INTEGER NOT NULL, received INTEGER NOT NULL,
    PRIMARY KEY (session, sequence)) WITHOUT ROWID;
PRAGMA user_version = 1;
)";

// A connection of the test's own to a database, beside the store's.
class Side {
public:
    explicit Side(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &database_), SQLITE_OK);
        sqlite3_busy_timeout(database_, 5000);
    }
    ~Side() { sqlite3_close_v2(database_); }
    void Run(const std::string& sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message ? message : "");
        sqlite3_free(message);
    }
    // Each row's columns as texts, joined by '|'.
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(database_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(database_);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const unsigned char* text = sqlite3_column_text(statement, c);
                row += (c > 0 ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
        return rows;
    }
    sqlite3* get() { return database_; }

private:
    sqlite3* database_ = nullptr;
};

class SqliteMaker : public StoreMaker {
public:
    explicit SqliteMaker(const SqliteSettings& settings = SqliteSettings()) : settings_(settings) {
        std::string pattern = testing::TempDir() + "/vextal-store-XXXXXX";
        folder_ = mkdtemp(pattern.data());
        path_ = folder_ + "/reports.sqlite";
    }
    ~SqliteMaker() override {
        side_.reset();
        Remove();
        rmdir(folder_.c_str());
    }
    const std::string& path() const { return path_; }

    std::unique_ptr<ReportStore> Writer(std::string& error) override {
        return OpenSqliteStore(path_, StoreAccess::Writing, settings_, error);
    }
    std::unique_ptr<ReportStore> Reader(std::string& error) override {
        return OpenSqliteStore(path_, StoreAccess::Reading, error);
    }
    void FailReportsOf(const std::string& callsign) override {
        Side(path_).Run("CREATE TRIGGER refuse BEFORE INSERT ON reports WHEN NEW.callsign = '" + callsign +
                        "' BEGIN SELECT RAISE(ABORT, 'refused for a test'); END");
    }
    void HoldWriting() override {
        side_ = std::make_unique<Side>(path_);
        side_->Run("BEGIN IMMEDIATE");
    }
    void LetGo() override { side_->Run("ROLLBACK"); }
    bool MakeVersion1(const std::vector<OwnReport>& reports) override {
        Remove();
        Side side(path_);
        side.Run("PRAGMA journal_mode = WAL");
        side.Run(kVersion1);
        for (const OwnReport& r : reports) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(side.get(),
                               "INSERT OR IGNORE INTO stations (callsign, pairs) VALUES (?1, ?2);", -1, &statement,
                               nullptr);
            sqlite3_bind_text(statement, 1, r.stationCallsign.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 2, r.station.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
            sqlite3_finalize(statement);
            sqlite3_prepare_v2(side.get(),
                               "INSERT INTO reports (received, sender, station, callsign, flags, time, band, mode,"
                               " info) VALUES (?1, ?2, (SELECT id FROM stations WHERE pairs = ?3), ?4, ?5, ?6, ?7,"
                               " ?8, ?9)",
                               -1, &statement, nullptr);
            sqlite3_bind_int64(statement, 1, r.received);
            sqlite3_bind_text(statement, 2, r.sender.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 3, r.station.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 4, r.callsign.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(statement, 5, r.flags);
            sqlite3_bind_int64(statement, 6, r.time);
            sqlite3_bind_text(statement, 7, r.band.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 8, r.mode.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(statement, 9, r.info.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
            sqlite3_finalize(statement);
        }
        side.Run("INSERT INTO datagrams VALUES (1, 1, 1800000000)");
        return true;
    }
    void TakeDigestsAway() override { Side(path_).Run("ALTER TABLE numbers DROP COLUMN digest"); }
    int Version() const override { return kSchemaVersion; }
    void MarkVersion(int version) override { Side(path_).Run("PRAGMA user_version = " + std::to_string(version)); }

private:
    void Remove() {
        for (const char* suffix : {"", "-wal", "-shm", "-index", "-index-wal", "-index-shm"}) {
            std::remove((path_ + suffix).c_str());
        }
    }

    const SqliteSettings settings_;
    std::string folder_, path_;
    std::unique_ptr<Side> side_;
};

class SqliteStoreTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        store_ = maker_.Writer(error);
        ASSERT_NE(store_, nullptr) << error;
    }
    void StoreReports(int count, const std::string& station = "W1AW") {
        StoreBatch batch;
        std::string pairs = R"({"callsign":")" + station + R"("})";
        for (int i = 0; i < count; ++i) {
            if (i % 10 == 0) batch.AddDatagram({0, 0, "192.0.2.1:40000", 1'800'000'000});
            std::string callsign = "K" + std::to_string(next_++);
            batch.AddReport({1'800'000'000, "192.0.2.1:40000", station, pairs, callsign, 0x81, 1'800'000'000, "20m",
                             "FT8", R"({"frequency":"14074000"})"});
        }
        std::string error;
        ASSERT_EQ(store_->Store(batch, error), StoreResult::Committed) << error;
    }

    SqliteMaker maker_;
    std::unique_ptr<ReportStore> store_;
    int next_ = 0;
};

// What EXPLAIN QUERY PLAN says of a statement, one step a line.
std::string Plan(Side& side, const std::string& sql) {
    std::string plan;
    for (const std::string& row : side.Rows("EXPLAIN QUERY PLAN " + sql)) {
        plan += row.substr(row.rfind('|') + 1) + "\n";
    }
    // Of either file: the tables' names are their own.
    for (const char* schema : {"idx.", "rows."}) {
        for (size_t at; (at = plan.find(schema)) != std::string::npos;) plan.erase(at, std::strlen(schema));
    }
    return plan;
}

TEST_F(SqliteStoreTest, EveryStatementReadsThroughTheIndexThatFits) {
    // The store's and the readers' connection, with the index as idx; the
    // indexer's, with the reports as rows.
    Side side(maker_.path()), indexer(maker_.path() + "-index");
    side.Run("ATTACH '" + maker_.path() + "-index' AS idx");
    indexer.Run("ATTACH '" + maker_.path() + "' AS rows");
    struct Case {
        const char* name;
        std::string sql;
        std::vector<std::string> steps;  // each a line of the plan
        bool ofIndexer = false;
    };
    std::vector<Case> cases = {
        {"duplicate", sql::kFindDuplicate,
         {"SEARCH alike USING PRIMARY KEY (span=? AND callsign=? AND local=? AND band=? AND mode=? AND doubt=? AND "
          "time>? AND time<?)"}},
        // One row.
        {"indexed", sql::kIndexed, {"SCAN position"}},
        {"unindexed", sql::kUnindexed,
         {"SEARCH reports USING INTEGER PRIMARY KEY (rowid>?)", "SEARCH runs USING INTEGER PRIMARY KEY (rowid<?)"}},
        {"recent keys", sql::kRecentKeys, {"SEARCH alike USING PRIMARY KEY (span>? AND span<?)"}},
        {"text", sql::kFindText, {"SEARCH texts USING COVERING INDEX sqlite_autoindex_texts_1 (text=?)"}},
        {"station", sql::kFindStation, {"SEARCH stations USING COVERING INDEX sqlite_autoindex_stations_1 (pairs=?)"}},
        {"prune runs", sql::kPruneRuns, {"SEARCH runs USING INTEGER PRIMARY KEY (rowid<?)"}},
        {"prune reports", sql::kPruneReports, {"SEARCH reports USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"}},
        {"prune run", sql::kPruneRun, {"SEARCH runs USING INTEGER PRIMARY KEY (rowid=?)"}},
        {"prune numbers", sql::kPruneNumbers,
         {"SEARCH numbers USING PRIMARY KEY (session=? AND sender=? AND sequence=?)",
          "SEARCH numbers USING COVERING INDEX numbers_by_received (received<?)"}},
        {"lowest id", sql::kLowestId, {"SEARCH hours USING INTEGER PRIMARY KEY (rowid>?)"}},
        {"highest id", sql::kHighestId, {"SEARCH hours USING INTEGER PRIMARY KEY (rowid<?)"}},
        {"hours of", sql::kHoursOf,
         {"SEARCH totals USING PRIMARY KEY (kind=? AND width=? AND start>? AND start<?)",
          "SEARCH hours USING INTEGER PRIMARY KEY (rowid=?)"}},
        {"station runs", sql::kStationRuns, {"SEARCH stationed USING PRIMARY KEY (local=? AND first>? AND first<?)"}},
        {"run of", sql::kRunOf,
         {"SEARCH runs USING INTEGER PRIMARY KEY (rowid<?)", "SEARCH sender USING INTEGER PRIMARY KEY (rowid=?)",
          "SEARCH stations USING INTEGER PRIMARY KEY (rowid=?)"}},
        {"summary", sql::kSummary,
         {"SEARCH totals USING PRIMARY KEY (kind=? AND width=? AND start>?)",
          "SEARCH totals USING PRIMARY KEY (kind=? AND width=? AND start>? AND start<?)"}},
        {"text of", sql::kTextOf, {"SEARCH texts USING INTEGER PRIMARY KEY (rowid=?)"}},
        {"names", sql::kNames,
         {"SEARCH totals USING PRIMARY KEY (kind=? AND width=?)", "SEARCH texts USING INTEGER PRIMARY KEY (rowid=?)"}},
        {"activity", sql::kActivity,
         {"SEARCH totals USING PRIMARY KEY (kind=? AND width=? AND start>? AND start<?)",
          "SEARCH texts USING INTEGER PRIMARY KEY (rowid=?)"}},
        {"count totals", sql::kCountTotals, {"SEARCH totals USING PRIMARY KEY (kind=? AND width=?)"}},
        {"runs beyond", sql::kRunsBeyond, {"SEARCH runs USING INTEGER PRIMARY KEY (rowid>?)"}},
        {"bands beyond", sql::kBandsBeyond, {"SEARCH reports USING INTEGER PRIMARY KEY (rowid>?)"}},
        // The indexer's.
        {"position", sql::kPosition, {"SCAN position"}, true},
        {"next runs", sql::kNextRuns, {"SEARCH runs USING INTEGER PRIMARY KEY (rowid>?)"}, true},
        {"reports of", sql::kReportsOf, {"SEARCH reports USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"}, true},
        {"trim slices", sql::kTrimSlices, {"SEARCH totals USING PRIMARY KEY (kind=? AND width=? AND start<?)"}, true},
        {"drop alike", sql::kDropAlike,
         {"SEARCH alike USING PRIMARY KEY (span=? AND callsign=? AND local=? AND band=? AND mode=? AND doubt=? AND "
          "time=? AND id=?)"},
         true},
        {"drop heard", sql::kDropHeard, {"SEARCH heard USING PRIMARY KEY (epoch=? AND callsign=? AND id=?)"}, true},
        {"drop stationed", sql::kDropStationed, {"SEARCH stationed USING PRIMARY KEY (local=? AND first=?)"}, true},
        {"drop hours", sql::kDropHours, {"SEARCH hours USING INTEGER PRIMARY KEY (rowid<?)"}, true},
        {"drop totals", sql::kDropTotals, {"SEARCH totals USING PRIMARY KEY (kind=? AND width=? AND start<?)"}, true},
    };
    // Every query: heard when it names a callsign in the span heard
    // indexes, else a range of ids.
    for (int bits = 0; bits < 32; ++bits) {
        sql::Filters filters{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        bool byHeard = (bits & 16) != 0;
        if (byHeard && !filters.callsign) continue;
        std::vector<std::string> steps = {"SEARCH band USING INTEGER PRIMARY KEY (rowid=?)",
                                          "SEARCH mode USING INTEGER PRIMARY KEY (rowid=?)",
                                          "SEARCH keys USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN"};
        if (byHeard) {
            steps.push_back("SEARCH heard USING PRIMARY KEY (epoch=? AND callsign=? AND id>? AND id<?)");
            steps.push_back("SEARCH reports USING INTEGER PRIMARY KEY (rowid=?)");
        } else {
            steps.push_back("SEARCH reports USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)");
        }
        cases.push_back({"query", sql::Reports(filters, byHeard), steps});
    }
    for (const Case& c : cases) {
        std::string plan = Plan(c.ofIndexer ? indexer : side, c.sql);
        for (const std::string& step : c.steps) {
            EXPECT_NE(plan.find(step + "\n"), std::string::npos) << c.name << ":\n" << plan;
        }
        // What was found may be sorted or gone through, but no table or index is scanned.
        for (const char* table : {"reports", "runs", "numbers", "texts", "stations", "hours", "totals", "alike",
                                  "heard", "stationed"}) {
            EXPECT_EQ(plan.find(std::string("SCAN ") + table), std::string::npos) << c.name << ":\n" << plan;
        }
    }
}

// Collectors started at once on a new database all open it: one makes its
// tables, and the others wait for it.
TEST(SqliteStoreOpening, WritersStartingAtOnceOnANewDatabaseAllOpenIt) {
    for (int round = 0; round < 20; ++round) {
        SqliteMaker maker;
        std::atomic<int> ready{0};
        std::vector<std::string> errors(6);
        std::vector<std::thread> writers;
        for (std::string& error : errors) {
            writers.emplace_back([&] {
                ++ready;
                while (ready < static_cast<int>(errors.size())) {
                }
                if (maker.Writer(error) != nullptr) error = "opened";
            });
        }
        for (std::thread& writer : writers) writer.join();
        for (const std::string& error : errors) EXPECT_EQ(error, "opened") << "round " << round;
    }
}

SqliteSettings Indexing(SqliteIndexing indexing) {
    SqliteSettings settings;
    settings.indexing = indexing;
    return settings;
}

// One datagram: a report of each callsign, from W1AW on 20 m FT8, at time.
StoreBatch BatchOf(const std::vector<std::string>& callsigns, int64_t time = 1'800'000'000) {
    StoreBatch batch;
    batch.AddDatagram({0, 0, "192.0.2.1:40000", time});
    for (const std::string& callsign : callsigns) {
        batch.AddReport({time, "192.0.2.1:40000", "W1AW", R"({"callsign":"W1AW"})", callsign, 0x81, time, "20m", "FT8",
                         "{}"});
    }
    return batch;
}

// The ids of the reports a query finds, in the order it gives them.
std::vector<int64_t> IdsOf(ReportStore& store, const ReportQuery& query) {
    std::vector<int64_t> ids;
    std::string error;
    EXPECT_TRUE(store.Query(query, [&](const StoredReport& report) {
        ids.push_back(report.id);
        return true;
    }, error)) << error;
    return ids;
}

// After each step, the index holds exactly the reports to its position,
// in every one of its tables, and its totals count them; reports stored
// beyond it are found all the same, by callsign, station and time, and
// counted. NOCASE sorts '_' after letters, upper case would not.
TEST(SqliteIndexing, TheIndexHoldsExactlyTheReportsToItsPosition) {
    SqliteMaker maker(Indexing(SqliteIndexing::Asked));
    std::string error;
    auto store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    Side side(maker.path());
    side.Run("ATTACH '" + maker.path() + "-index' AS idx");
    const char* callsigns[] = {"K_1", "ka1", "KB1", "k[2", "KA1", "W1x", "w1X", "K_1", "9A1", "ka2"};
    int64_t time = 1'800'000'000;
    for (int round = 0; round < 12; ++round) {
        StoreBatch batch;
        batch.AddDatagram({0, 0, "192.0.2.1:40000", time});
        for (int r = 0; r <= round % 4; ++r) {
            // Ten minutes apart: no report is a duplicate of another.
            time += 600;
            batch.AddReport({time, "192.0.2.1:40000", round % 2 == 0 ? "W1AW" : "N0CALL",
                             round % 2 == 0 ? R"({"callsign":"W1AW"})" : R"({"callsign":"N0CALL"})",
                             callsigns[(round * 3 + r) % 10], 0x81, time, "20m", "FT8", "{}"});
        }
        ASSERT_EQ(store->Store(batch, error), StoreResult::Committed) << error;
        if (round % 3 == 2) EXPECT_FALSE(store->Tidy()) << "a step takes every report beyond";
        const std::string upto = "(SELECT upto FROM idx.position)";
        EXPECT_EQ(side.Rows("SELECT (SELECT count(*) FROM reports WHERE id <= " + upto + "),"
                            " (SELECT count(*) FROM idx.alike JOIN reports USING (id) WHERE id <= " + upto +
                            " AND alike.callsign = reports.callsign AND alike.time = reports.time),"
                            " (SELECT count(*) FROM idx.heard JOIN reports USING (id) WHERE id <= " + upto +
                            " AND heard.callsign = reports.callsign),"
                            " (SELECT count(*) FROM idx.alike), (SELECT count(*) FROM idx.heard),"
                            " (SELECT coalesce(sum(last - first + 1), 0) FROM idx.stationed),"
                            " (SELECT coalesce(sum(reports), 0) FROM idx.totals WHERE kind = 0 AND width = 3600)"),
                  [&] {
                      std::string n = side.Rows("SELECT count(*) FROM reports WHERE id <= " + upto)[0];
                      return std::vector<std::string>{n + "|" + n + "|" + n + "|" + n + "|" + n + "|" + n + "|" + n};
                  }())
            << "round " << round;
        // Whatever the index holds: every report, by each of its ways in.
        long long counted = 0;
        ASSERT_TRUE(store->Count(counted, error)) << error;
        EXPECT_EQ(counted, std::stoll(side.Rows("SELECT count(*) FROM reports")[0])) << "round " << round;
        ReportQuery byCallsign, byStation, since;
        byCallsign.callsign = "k_1";
        byStation.station = "n0call";
        since.since = 1'800'000'000 + 1;
        for (auto [query, where] : {std::pair{byCallsign, std::string("callsign = 'K_1'")},
                                    std::pair{byStation, std::string("local = (SELECT id FROM texts WHERE text = 'N0CALL')")},
                                    std::pair{since, std::string("1")}}) {
            query.limit = 1000;
            EXPECT_EQ(IdsOf(*store, query).size(),
                      std::stoul(side.Rows("SELECT count(*) FROM reports WHERE " + where)[0]))
                << where << ", round " << round;
        }
    }
    EXPECT_FALSE(store->Tidy());
    EXPECT_EQ(side.Rows("SELECT upto = (SELECT max(id) FROM reports) FROM idx.position"),
              std::vector<std::string>{"1"});
}

// A collector whose step finds that another one indexed everything goes on
// from there, and indexes what it stores next.
TEST(SqliteIndexing, AStepAfterAnotherCollectorsRoundGoesOnFromIt) {
    SqliteMaker maker(Indexing(SqliteIndexing::Asked));
    std::string error;
    std::unique_ptr<ReportStore> one = maker.Writer(error), other = maker.Writer(error);
    ASSERT_NE(one, nullptr) << error;
    ASSERT_NE(other, nullptr) << error;
    StoreBatch first = BatchOf({"A1A", "A2A", "A3A"}), second = BatchOf({"B1B", "B2B"}), third = BatchOf({"C1C"});
    ASSERT_EQ(one->Store(first, error), StoreResult::Committed) << error;
    ASSERT_EQ(other->Store(second, error), StoreResult::Committed) << error;
    while (other->Tidy()) {
    }
    EXPECT_FALSE(one->Tidy()) << "nothing is left to index";
    ASSERT_EQ(one->Store(third, error), StoreResult::Committed) << error;
    int steps = 0;
    while (one->Tidy() && steps < 10) ++steps;
    EXPECT_LT(steps, 10);
    EXPECT_EQ(Side(maker.path() + "-index")
                  .Rows("SELECT upto, (SELECT count(*) FROM alike), (SELECT count(*) FROM heard) FROM position"),
              std::vector<std::string>{"6|6|6"});
}

// Pruning every report leaves no report to number the next after: they
// go on from the index's position, and are indexed and found.
TEST(SqliteIndexing, AfterEveryReportWasPrunedTheNextAreIndexedAndFound) {
    SqliteMaker maker;
    std::string error;
    auto store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    auto storeOne = [&](const std::string& callsign, int64_t time) {
        StoreBatch batch = BatchOf({callsign}, time);
        EXPECT_EQ(store->Store(batch, error), StoreResult::Committed) << error;
        return batch.Duplicate(0);
    };
    for (int i = 0; i < 5; ++i) storeOne("K" + std::to_string(i), 1'800'000'000);
    while (store->Tidy()) {
    }
    size_t removed = 0;
    do {
        ASSERT_TRUE(store->Prune(1'900'000'000, 1000, removed, error)) << error;
    } while (removed > 0);
    EXPECT_FALSE(storeOne("K9", 1'900'000'000));
    {
        auto other = maker.Writer(error);
        ASSERT_NE(other, nullptr) << error;
        StoreBatch batch = BatchOf({"k9"}, 1'900'000'005);
        ASSERT_EQ(other->Store(batch, error), StoreResult::Committed) << error;
        EXPECT_TRUE(batch.Duplicate(0)) << "another collector on the database sees it";
    }
    store = maker.Writer(error);  // a collector started again knows only what the database says
    ASSERT_NE(store, nullptr) << error;
    EXPECT_TRUE(storeOne("K9", 1'900'000'010));
    ReportQuery query;
    query.callsign = "K9";
    size_t found = 0;
    ASSERT_TRUE(store->Query(query, [&](const StoredReport&) { return ++found, true; }, error)) << error;
    EXPECT_EQ(found, 1u);
}

// A step that fails is undone: the batch it followed is stored, its reports
// are still checked, and a later step indexes them.
TEST(SqliteIndexing, AStepThatFailsLeavesTheBatchStored) {
    SqliteMaker maker;
    std::string error;
    auto store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    Side side(maker.path() + "-index");
    side.Run("CREATE TRIGGER refuse BEFORE INSERT ON heard BEGIN SELECT RAISE(ABORT, 'refused for a test'); END");
    StoreBatch first = BatchOf({"K1A", "K2B", "K3C"});
    ASSERT_EQ(store->Store(first, error), StoreResult::Committed) << error;
    StoreBatch again = BatchOf({"k2b", "K4D"});
    ASSERT_EQ(store->Store(again, error), StoreResult::Committed) << error;
    EXPECT_TRUE(again.Duplicate(0));
    EXPECT_FALSE(again.Duplicate(1));
    store->Tidy();
    EXPECT_EQ(side.Rows("SELECT upto, (SELECT count(*) FROM alike) FROM position"), std::vector<std::string>{"0|0"});
    side.Run("DROP TRIGGER refuse");
    // The indexer tries again a moment later.
    for (int tries = 0; tries < 50 && side.Rows("SELECT upto FROM position")[0] != "4"; ++tries) store->Tidy();
    EXPECT_EQ(side.Rows("SELECT upto, (SELECT count(*) FROM alike), (SELECT count(*) FROM heard) FROM position"),
              std::vector<std::string>{"4|4|4"});
    StoreBatch later = BatchOf({"K3C"});
    ASSERT_EQ(store->Store(later, error), StoreResult::Committed) << error;
    EXPECT_TRUE(later.Duplicate(0));
}

// The store keeps in memory the keys of the spans around its clock: a
// report with a time in a span to come is looked up there once the clock
// comes near it, indexed or not by then.
TEST(SqliteIndexing, TheKeysOfASpanToComeAreKnownOnceTheClockIsNear) {
    static int64_t clock;
    const int64_t span = SpanOf(1'800'000'000);
    clock = (span << kSpanBits) + 100;
    SqliteSettings settings;
    settings.now = [] { return clock; };
    SqliteMaker maker(settings);
    std::string error;
    auto store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    const int64_t ahead = ((span + 3) << kSpanBits) + 10;
    StoreBatch indexed = BatchOf({"K1A"}, ahead);
    ASSERT_EQ(store->Store(indexed, error), StoreResult::Committed) << error;
    while (store->Tidy()) {
    }
    StoreBatch unindexed = BatchOf({"W3C"}, ahead);
    ASSERT_EQ(store->Store(unindexed, error), StoreResult::Committed) << error;
    clock += int64_t{1} << kSpanBits;
    StoreBatch other = BatchOf({"N2B"}, clock);
    ASSERT_EQ(store->Store(other, error), StoreResult::Committed) << error;
    while (store->Tidy()) {
    }
    StoreBatch again = BatchOf({"k1a", "w3c", "N2B"}, ahead + 5);
    ASSERT_EQ(store->Store(again, error), StoreResult::Committed) << error;
    EXPECT_TRUE(again.Duplicate(0)) << "indexed before the clock came near";
    EXPECT_TRUE(again.Duplicate(1)) << "indexed after";
    EXPECT_FALSE(again.Duplicate(2));
}

void TwoWritersAgainstTheList(const SqliteSettings& settings, int64_t middle);

// Two collectors on one database, indexing in small steps, against the
// rule itself: the same reports, in the same order, are stored or taken for
// duplicates as a plain list of what was stored says (those dated ahead of
// their receiving outside it), and a query by callsign finds each stored
// one. One of them starts again halfway.
TEST(SqliteIndexing, TwoWritersKeepTheDuplicateRuleAsAListWould) {
    // Times around a boundary of alike's spans, which a lookup reads on
    // either side; and around the present, whose spans the store also
    // keeps in memory.
    for (int64_t middle : {SpanOf(1'800'000'000) << kSpanBits, static_cast<int64_t>(std::time(nullptr))}) {
        // Steps of a few reports, and of many rows a statement.
        // The index on its thread, racing the batches; and a step only now
        // and then.
        for (SqliteIndexing indexing : {SqliteIndexing::Thread, SqliteIndexing::Asked}) {
            TwoWritersAgainstTheList(Indexing(indexing), middle);
        }
    }
}

void TwoWritersAgainstTheList(const SqliteSettings& settings, int64_t middle) {
    SqliteMaker maker(settings);
    std::string error;
    std::unique_ptr<ReportStore> writers[2] = {maker.Writer(error), maker.Writer(error)};
    ASSERT_NE(writers[0], nullptr) << error;
    ASSERT_NE(writers[1], nullptr) << error;
    struct Kept {
        std::string callsign, station, band, mode;
        uint32_t doubt;
        int64_t time;
    };
    std::vector<Kept> kept;
    auto fold = [](std::string text) {
        for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return text;
    };
    const char* callsigns[] = {"K1A", "k1a", "K_1", "KA1", "ka1", "K[1", "W9Z"};
    const char* stations[] = {"W1AW", "w1aw", "N0CALL"};
    const char* bands[] = {"20m", "40m"};
    const char* modes[] = {"FT8", "CW"};
    std::mt19937 random(7);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    int64_t start = middle - 750;
    for (int round = 0; round < 300; ++round) {
        if (round == 150) {
            writers[1].reset();
            writers[1] = maker.Writer(error);
            ASSERT_NE(writers[1], nullptr) << error;
        }
        StoreBatch batch;
        std::vector<Kept> offered;
        batch.AddDatagram({0, 0, "192.0.2.1:40000", start});
        for (int r = 1 + pick(6); r > 0; --r) {
            Kept k{callsigns[pick(7)], stations[pick(3)], bands[pick(2)], modes[pick(2)],
                   pick(4) == 0 ? 0x40u : 0u, start + pick(1500)};
            std::string pairs = R"({"callsign":")" + k.station + R"("})";
            batch.AddReport({start, "192.0.2.1:40000", k.station, pairs, k.callsign, 0x81 | k.doubt, k.time,
                             k.band, k.mode, "{}"});
            offered.push_back(k);
        }
        ReportStore& writer = *writers[pick(2)];
        ASSERT_EQ(writer.Store(batch, error), StoreResult::Committed) << error;
        if (pick(5) == 0) writer.Tidy();
        for (size_t i = 0; i < offered.size(); ++i) {
            const Kept& k = offered[i];
            // Those dated ahead of their receiving stand outside the rule.
            auto ahead = [&](const Kept& s) { return DatedAhead(s.time, start); };
            bool duplicate = !ahead(k) && std::any_of(kept.begin(), kept.end(), [&](const Kept& s) {
                return !ahead(s) && fold(s.callsign) == fold(k.callsign) && fold(s.station) == fold(k.station) &&
                       s.band == k.band && s.mode == k.mode && s.doubt == k.doubt &&
                       std::abs(s.time - k.time) < kDuplicateSeconds;
            });
            ASSERT_EQ(batch.Duplicate(i), duplicate)
                << middle << ", " << static_cast<int>(settings.indexing) << ", round " << round << ", report " << i << ": "
                << k.callsign;
            if (!duplicate) kept.push_back(k);
        }
    }
    for (const char* callsign : {"k1a", "K_1", "KA1", "k[1", "w9z", "Q0Q"}) {
        ReportQuery query;
        query.callsign = callsign;
        query.limit = 100000;
        size_t found = 0;
        ASSERT_TRUE(writers[0]->Query(query, [&](const StoredReport&) { return ++found, true; }, error)) << error;
        EXPECT_EQ(found, static_cast<size_t>(std::count_if(kept.begin(), kept.end(), [&](const Kept& s) {
                      return fold(s.callsign) == fold(callsign);
                  })))
            << callsign;
    }
}

// Versions 2 to 4 kept what the index file holds now in the database
// itself: version 2 in indexes on the reports, version 3 in tables led by
// the callsign, version 4 in tables led by the span and the epoch, here
// with a round of indexing left half done; all with hours, totals (here
// wrong, as if a crash had counted twice) and an index of the runs. Each
// is upgraded in place: what was derived goes, the reports and numbers
// stay, and the index file is made of the reports, at once where they are
// many (catchUpBeyond), else by the indexer.
TEST(SqliteUpgrade, AnOlderDatabaseIsUpgradedInPlaceAndIndexedAnew) {
    const std::string derived =
        " CREATE INDEX runs_by_station ON runs (local);"
        " CREATE TABLE hours (hour INTEGER PRIMARY KEY, first INTEGER NOT NULL, last INTEGER NOT NULL);"
        " INSERT INTO hours VALUES (1800000000, 1, 30);"
        " CREATE TABLE totals (kind INTEGER NOT NULL, width INTEGER NOT NULL, start INTEGER NOT NULL,"
        " name INTEGER NOT NULL, reports INTEGER NOT NULL, PRIMARY KEY (kind, width, start, name)) WITHOUT ROWID;"
        " INSERT INTO totals SELECT 0, width, 1800000000, local, 999 FROM reports, (SELECT 300 AS width UNION"
        " SELECT 3600) WHERE id = 1;";
    struct Case {
        int version;
        std::string tables;
        bool many;  // more reports than the store keeps beyond its index as it opens
    };
    const Case cases[] = {
        {2,
         "CREATE INDEX reports_duplicates ON reports (callsign, local, band, mode, flags & 192, time);"
         " CREATE INDEX reports_by_callsign ON reports (callsign);",
         false},
        {3,
         "CREATE TABLE alike (callsign TEXT NOT NULL COLLATE NOCASE, local INTEGER NOT NULL, band INTEGER NOT NULL,"
         " mode INTEGER NOT NULL, doubt INTEGER NOT NULL, time INTEGER NOT NULL, id INTEGER NOT NULL,"
         " PRIMARY KEY (callsign, local, band, mode, doubt, time, id)) WITHOUT ROWID;"
         " CREATE TABLE heard (callsign TEXT NOT NULL COLLATE NOCASE, id INTEGER NOT NULL,"
         " PRIMARY KEY (callsign, id)) WITHOUT ROWID;"
         " CREATE TABLE indexed (upto INTEGER NOT NULL, next INTEGER, through TEXT);"
         " INSERT INTO alike SELECT callsign, local, band, mode, flags & 192, time, id FROM reports WHERE id <= 20;"
         " INSERT INTO heard SELECT callsign, id FROM reports WHERE id <= 20;"
         " INSERT INTO indexed VALUES (10, 30, 'K19');",
         false},
        {4,
         "CREATE TABLE alike (span INTEGER NOT NULL, callsign TEXT NOT NULL COLLATE NOCASE, local INTEGER NOT NULL,"
         " band INTEGER NOT NULL, mode INTEGER NOT NULL, doubt INTEGER NOT NULL, time INTEGER NOT NULL,"
         " id INTEGER NOT NULL, PRIMARY KEY (span, callsign, local, band, mode, doubt, time, id)) WITHOUT ROWID;"
         " CREATE TABLE heard (epoch INTEGER NOT NULL, callsign TEXT NOT NULL COLLATE NOCASE, id INTEGER NOT NULL,"
         " PRIMARY KEY (epoch, callsign, id)) WITHOUT ROWID;"
         " CREATE TABLE indexed (upto INTEGER NOT NULL, next INTEGER, span INTEGER, through TEXT);"
         " INSERT INTO alike SELECT time >> 11, callsign, local, band, mode, flags & 192, time, id FROM reports"
         " WHERE id <= 20;"
         " INSERT INTO heard SELECT id >> 20, callsign, id FROM reports WHERE id <= 20;"
         " INSERT INTO indexed VALUES (10, 30, 878906, 'K19');",
         false},
        {4, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + (c.many ? ", many reports" : ""));
        SqliteSettings settings = Indexing(SqliteIndexing::Asked);
        if (c.many) settings.catchUpBeyond = 10;
        SqliteMaker maker(settings);
        std::string error;
        auto store = maker.Writer(error);
        ASSERT_NE(store, nullptr) << error;
        StoreBatch batch;
        batch.AddDatagram({7, 1, "192.0.2.1:40000", 1'800'000'000});
        for (int i = 0; i < 30; ++i) {
            batch.AddReport({1'800'000'000, "192.0.2.1:40000", "W1AW", R"({"callsign":"W1AW"})",
                             "K" + std::to_string(i), 0x81, 1'800'000'000, "20m", "FT8", "{}"});
        }
        ASSERT_EQ(store->Store(batch, error), StoreResult::Committed) << error;
        store.reset();
        for (const char* suffix : {"-index", "-index-wal", "-index-shm"}) std::remove((maker.path() + suffix).c_str());
        std::string tables = c.tables.empty() ? cases[2].tables : c.tables;
        Side(maker.path()).Run("DROP TABLE origin; " + tables + derived + " PRAGMA user_version = " +
                               std::to_string(c.version) + ";");
        EXPECT_EQ(maker.Reader(error), nullptr);
        EXPECT_NE(error.find("version " + std::to_string(c.version) + ", older than this collector's 5"),
                  std::string::npos)
            << error;
        store = maker.Writer(error);
        ASSERT_NE(store, nullptr) << error;
        Side side(maker.path()), index(maker.path() + "-index");
        EXPECT_EQ(side.Rows("SELECT (SELECT count(*) FROM reports), (SELECT count(*) FROM origin),"
                            " (SELECT group_concat(name) FROM sqlite_schema WHERE name IN ('alike', 'heard', 'indexed',"
                            " 'hours', 'totals', 'runs_by_station') OR name LIKE 'reports_%')"),
                  std::vector<std::string>{"30|1|NULL"});
        const char* position = "SELECT upto, (SELECT count(*) FROM alike), (SELECT count(*) FROM heard),"
                               " (SELECT sum(reports) FROM totals WHERE kind = 0 AND width = 3600) FROM position";
        EXPECT_EQ(index.Rows(position), std::vector<std::string>{c.many ? "30|30|30|30" : "0|0|0|NULL"})
            << "indexed as it opens only when far behind";
        // Found, counted and taken for duplicates, indexed or not yet.
        for (int pass = 0; pass < 2; ++pass) {
            ReportQuery query;
            query.callsign = "k25";
            EXPECT_EQ(IdsOf(*store, query), std::vector<int64_t>{26});
            Summary summary;
            ASSERT_TRUE(store->Summarize(1'800'000'060, summary, error)) << error;
            ASSERT_EQ(summary.stations.size(), 1u);
            EXPECT_EQ(summary.stations[0].lastHour, 30 + pass);
            StoreBatch again;
            again.AddDatagram({7, 1, "192.0.2.1:40000", 1'800'000'100});  // taken before the upgrade
            again.AddReport({1'800'000'100, "192.0.2.1:40000", "W1AW", R"({"callsign":"W1AW"})", "K5", 0x81,
                             1'800'000'100, "20m", "FT8", "{}"});
            again.AddDatagram({7, 2 + static_cast<uint64_t>(pass), "192.0.2.1:40000", 1'800'000'100});
            again.AddReport({1'800'000'100, "192.0.2.1:40000", "W1AW", R"({"callsign":"W1AW"})", "K25", 0x81,
                             1'800'000'100, "20m", "FT8", "{}"});
            again.AddReport({1'800'000'100, "192.0.2.1:40000", "W1AW", R"({"callsign":"W1AW"})",
                             "N" + std::to_string(pass), 0x81, 1'800'000'100, "20m", "FT8", "{}"});
            ASSERT_EQ(store->Store(again, error), StoreResult::Committed) << error;
            EXPECT_TRUE(again.Repeated(0));
            EXPECT_TRUE(again.Duplicate(1));
            EXPECT_FALSE(again.Duplicate(2));
            while (store->Tidy()) {
            }
        }
        EXPECT_EQ(index.Rows(position), std::vector<std::string>{"32|32|32|32"});
    }
}

// A callsign's reports are found newest first across the epochs of heard,
// and an epoch's first and last reports are found once.
TEST(SqliteIndexing, AQueryByCallsignReadsEveryEpochNewestFirst) {
    SqliteMaker maker;
    std::string error;
    auto store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    int64_t time = 1'800'000'000;
    auto storeOne = [&](const std::string& callsign) {
        time += 600;  // no report is a duplicate of another
        StoreBatch batch = BatchOf({callsign}, time);
        ASSERT_EQ(store->Store(batch, error), StoreResult::Committed) << error;
    };
    storeOne("K1A");
    storeOne("N2B");
    // The next ids at the end of the first epoch, as a database that has
    // stored that many has them.
    const int64_t last = FirstOfEpoch(1) - 1;
    Side(maker.path())
        .Run("INSERT INTO reports SELECT " + std::to_string(last - 3) +
             ", local, callsign, flags, time, band, mode, keys, info FROM reports WHERE id = 2;"
             " INSERT INTO runs SELECT " + std::to_string(last - 3) + ", " + std::to_string(last - 3) +
             ", received, sender, station, local FROM runs WHERE first = 2;");
    for (const char* callsign : {"K1A", "W3C", "k1a", "K1A", "W3C", "K1A"}) storeOne(callsign);
    while (store->Tidy()) {
    }
    Side side(maker.path() + "-index");
    EXPECT_EQ(side.Rows("SELECT upto, (SELECT count(DISTINCT epoch) FROM heard) FROM position"),
              std::vector<std::string>{std::to_string(last + 3) + "|2"});
    ReportQuery query;
    query.callsign = "K1A";
    EXPECT_EQ(IdsOf(*store, query), (std::vector<int64_t>{last + 3, last + 1, last, last - 2, 1}));
    query.limit = 2;  // a read that stops within an epoch
    EXPECT_EQ(IdsOf(*store, query), (std::vector<int64_t>{last + 3, last + 1}));
}

// A query hands on each report only once the read that found it ended: a
// reader that stalls holds nothing, and the log can be checkpointed whole.
TEST_F(SqliteStoreTest, AQueryHoldsNoReadWhileItHandsReportsOn) {
    StoreReports(3 * static_cast<int>(kRowsARead));
    Side side(maker_.path());
    std::string error;
    auto reader = maker_.Reader(error);
    ASSERT_NE(reader, nullptr) << error;
    ReportQuery query;
    query.limit = 1'000'000;
    int seen = 0, checked = 0;
    ASSERT_TRUE(reader->Query(query, [&](const StoredReport&) {
        if (++seen % 100 == 1) {
            StoreReports(10);
            // busy|log|checkpointed: nothing kept it from the whole log.
            std::vector<std::string> rows = side.Rows("PRAGMA wal_checkpoint(TRUNCATE)");
            EXPECT_EQ(rows, std::vector<std::string>{"0|0|0"}) << seen;
            ++checked;
        }
        return true;
    }, error)) << error;
    EXPECT_GE(seen, 3 * static_cast<int>(kRowsARead));
    EXPECT_GE(checked, 7);
}

TEST_F(SqliteStoreTest, AFileThatIsNoDatabaseIsSaidSo) {
    store_.reset();
    std::ofstream(maker_.path(), std::ios::trunc) << std::string(8192, 'x');
    for (StoreAccess access : {StoreAccess::Writing, StoreAccess::Reading}) {
        std::string error;
        EXPECT_EQ(OpenSqliteStore(maker_.path(), access, error), nullptr);
        EXPECT_NE(error.find("file is not a database (it is no SQLite database: check the path"), std::string::npos)
            << error;
    }
}

// Pages overwritten: those of the reports and their indexes, which the
// first batch reads, or every page but the first, the schema's with them.
TEST_F(SqliteStoreTest, ADamagedDatabaseIsSaidSoWithWhatToDo) {
    StoreReports(2000);
    std::vector<std::string> reportPages =
        Side(maker_.path()).Rows("SELECT pageno FROM dbstat WHERE name LIKE 'reports%'");
    ASSERT_GT(reportPages.size(), 10u);
    store_.reset();
    const std::string kAdvice = "the database is damaged: stop the collector, move the file aside";
    for (bool wholeFile : {false, true}) {
        {
            std::fstream file(maker_.path(), std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(0, std::ios::end);
            auto pages = static_cast<size_t>(file.tellg()) / 4096;
            for (size_t page = 2; page <= pages; ++page) {
                if (wholeFile || std::find(reportPages.begin(), reportPages.end(), std::to_string(page)) !=
                                     reportPages.end()) {
                    file.seekp(static_cast<std::streamoff>((page - 1) * 4096));
                    file << std::string(4096, '\x5a');
                }
            }
        }
        std::string error;
        store_ = maker_.Writer(error);
        if (wholeFile) {
            EXPECT_EQ(store_, nullptr);
            EXPECT_NE(error.find(kAdvice), std::string::npos) << error;
            continue;
        }
        ASSERT_NE(store_, nullptr) << error;
        StoreBatch batch;
        batch.AddDatagram({0, 0, "192.0.2.1:40000", 1'800'000'000});
        batch.AddReport({1'800'000'000, "192.0.2.1:40000", "W1AW", R"({"callsign":"W1AW"})", "K1", 0x81,
                         1'800'000'000, "20m", "FT8", "{}"});
        EXPECT_EQ(store_->Store(batch, error), StoreResult::Failed);
        EXPECT_NE(error.find(kAdvice), std::string::npos) << error;
        ReportQuery query;
        query.callsign = "K1";
        EXPECT_FALSE(store_->Query(query, [](const StoredReport&) { return true; }, error));
        EXPECT_NE(error.find(kAdvice), std::string::npos) << error;
        store_.reset();
    }
}

// A database file deleted (or another put in its place) while the store
// has it open: a batch committed into it is not stored, for no database
// at the path has it, and says why; the health check says so too; the
// next batch goes into a database made at the path, with an index of its
// own, and nothing of the one before is taken for it.
TEST(SqliteMoved, ABatchCommittedIntoADeletedFileIsNotStoredAndTheNextGoesIntoANewOne) {
    static std::string path;
    static bool deleting;
    SqliteSettings settings;
    settings.committed = [] {
        if (!deleting) return;
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    };
    SqliteMaker maker(settings);
    path = maker.path();
    deleting = false;
    std::string error;
    auto store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    StoreBatch first = BatchOf({"K1A", "K2B"});
    ASSERT_EQ(store->Store(first, error), StoreResult::Committed) << error;
    deleting = true;
    StoreBatch lost = BatchOf({"K3C"});
    EXPECT_EQ(store->Store(lost, error), StoreResult::Failed);
    EXPECT_NE(error.find("was deleted or replaced while the collector had it open"), std::string::npos) << error;
    EXPECT_FALSE(store->Healthy(error));
    EXPECT_NE(error.find("was deleted or replaced"), std::string::npos) << error;
    deleting = false;
    StoreBatch again = BatchOf({"K3C", "K1A"});
    ASSERT_EQ(store->Store(again, error), StoreResult::Committed) << error;
    EXPECT_FALSE(again.Duplicate(1)) << "the reports of the file deleted are in no database";
    EXPECT_TRUE(store->Healthy(error)) << error;
    while (store->Tidy()) {
    }
    auto reader = maker.Reader(error);
    ASSERT_NE(reader, nullptr) << error;
    ReportQuery all;
    std::vector<std::string> callsigns;
    ASSERT_TRUE(reader->Query(all, [&](const StoredReport& report) {
        callsigns.emplace_back(report.callsign);
        return true;
    }, error)) << error;
    EXPECT_EQ(callsigns, (std::vector<std::string>{"K1A", "K3C"}));
    Side index(maker.path() + "-index");
    EXPECT_EQ(index.Rows("SELECT upto, (SELECT count(*) FROM heard) FROM position"), std::vector<std::string>{"2|2"})
        << "the index made anew for the new database";
}

// The lean schema's promise, as the benchmark shows it at scale: the
// columns SQL by hand reads (the view) give back what was stored.
TEST_F(SqliteStoreTest, TheViewShowsReportsAsTheyCame) {
    StoreBatch batch;
    batch.AddDatagram({0, 0, "192.0.2.1:40000", 1'800'000'000});
    batch.AddReport({1'800'000'000, "192.0.2.1:40000", "W1AW", R"({"callsign":"W1AW"})", "k1abc", 0x81,
                     1'799'999'990, "20m", "FT8", R"({"frequency":"14074000","note":"caf\u00e9 \"q\""})"});
    std::string error;
    ASSERT_EQ(store_->Store(batch, error), StoreResult::Committed) << error;
    Side side(maker_.path());
    EXPECT_EQ(side.Rows("SELECT received, sender, station, station_pairs, callsign, flags, time, band, mode, info,"
                        " json_extract(info, '$.note') FROM report_lines"),
              std::vector<std::string>{"1800000000|192.0.2.1:40000|W1AW|{\"callsign\":\"W1AW\"}|k1abc|129|1799999990|"
                                       "20m|FT8|{\"frequency\":\"14074000\",\"note\":\"caf\u00e9 \\\"q\\\"\"}|"
                                       "caf\u00e9 \"q\""});
}

}  // namespace

std::unique_ptr<StoreMaker> MakeSqliteMaker() {
    return std::make_unique<SqliteMaker>(Indexing(SqliteIndexing::Asked));
}

std::unique_ptr<StoreMaker> MakeSqliteIndexingMaker() { return std::make_unique<SqliteMaker>(); }
