// The PostgreSQL store beyond the cases every store meets: two collectors
// storing the same reports at once, a server that goes away and comes
// back, partitions dropped whole, and how the server reads each query;
// and its maker for the store cases.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "postgres_schema.h"
#include "postgres_sql.h"
#include "postgres_store.h"
#include "store.h"
#include "store_test.h"

namespace {

constexpr int64_t kStart = 1'800'000'000;  // 2027-01-15T08:00:00Z

// The connection string of the tests' cluster (tests/pg_cluster.py).
std::string ClusterConninfo() {
    const char* file = std::getenv("VEXTAL_PG_CONNINFO");
    std::string conninfo;
    if (file != nullptr) std::getline(std::ifstream(file), conninfo);
    return conninfo;
}

// A connection of the test's own, beside the store's.
class Side {
public:
    explicit Side(const std::string& conninfo) : connection_(PQconnectdb(conninfo.c_str())) {
        EXPECT_EQ(PQstatus(connection_), CONNECTION_OK) << PQerrorMessage(connection_);
        Run("SET client_min_messages = warning");
    }
    ~Side() { PQfinish(connection_); }
    void Run(const std::string& sql) {
        PGresult* result = PQexec(connection_, sql.c_str());
        ExecStatusType status = PQresultStatus(result);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(connection_);
        PQclear(result);
    }
    // Each row's columns as texts, joined by '|'.
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> rows;
        PGresult* result = PQexec(connection_, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(connection_);
        for (int r = 0; r < PQntuples(result); ++r) {
            std::string row;
            for (int c = 0; c < PQnfields(result); ++c) row += (c > 0 ? "|" : "") + std::string(PQgetvalue(result, r, c));
            rows.push_back(row);
        }
        PQclear(result);
        return rows;
    }

private:
    PGconn* connection_;
};

// A schema of the case's own in the cluster: the store's tables are made
// in it, and it is dropped afterwards.
class PostgresMaker : public StoreMaker {
public:
    PostgresMaker() : cluster_(ClusterConninfo()) {
        if (cluster_.empty()) {
            ADD_FAILURE() << "no PostgreSQL cluster: VEXTAL_PG_CONNINFO names no file holding a connection string"
                             " (the store_postgres fixture starts one)";
            return;
        }
        std::random_device random;
        schema_ = "case_" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000);
        conninfo_ = cluster_ + " options='-csearch_path=" + schema_ + "'";
        side_ = std::make_unique<Side>(cluster_);
        side_->Run("CREATE SCHEMA " + schema_);
    }
    ~PostgresMaker() override {
        holder_.reset();
        if (side_ != nullptr) side_->Run("DROP SCHEMA " + schema_ + " CASCADE");
    }
    const std::string& conninfo() const { return conninfo_; }

    std::unique_ptr<ReportStore> Writer(std::string& error) override {
        return OpenPostgresStore(conninfo_, StoreAccess::Writing, error);
    }
    std::unique_ptr<ReportStore> Reader(std::string& error) override {
        return OpenPostgresStore(conninfo_, StoreAccess::Reading, error);
    }
    void FailReportsOf(const std::string& callsign) override {
        Side side(conninfo_);
        side.Run("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.callsign = '" +
                 callsign + "' THEN RAISE EXCEPTION 'refused for a test'; END IF; RETURN NEW; END $$");
        side.Run("CREATE TRIGGER refuse BEFORE INSERT ON reports FOR EACH ROW EXECUTE FUNCTION refuse()");
    }
    // Another writer's transaction holds the datagram numbers.
    void HoldWriting() override {
        holder_ = std::make_unique<Side>(conninfo_);
        holder_->Run("BEGIN");
        holder_->Run("LOCK TABLE numbers IN EXCLUSIVE MODE");
    }
    void LetGo() override { holder_->Run("ROLLBACK"); }
    bool MakeVersion1(const std::vector<OwnReport>&) override { return false; }
    void TakeDigestsAway() override { Side(conninfo_).Run("ALTER TABLE numbers DROP COLUMN digest"); }
    int Version() const override { return kPostgresSchemaVersion; }
    void MarkVersion(int version) override {
        Side(conninfo_).Run("UPDATE schema_version SET version = " + std::to_string(version));
    }
    int64_t PruneSeconds() const override { return 86400; }
    // What autovacuum does in its own time, done now.
    void Settle() override { Side(conninfo_).Run("VACUUM"); }

private:
    std::string cluster_, schema_, conninfo_;
    std::unique_ptr<Side> side_, holder_;
};

void AddReport(StoreBatch& batch, const std::string& callsign, int64_t time, int64_t received = kStart,
               const std::string& station = "W1AW") {
    batch.AddReport({received, "192.0.2.1:40000", station, R"({"callsign":")" + station + R"("})", callsign, 0x81,
                     time, "20m", "FT8", R"({"frequency":"14074000"})"});
}

// Stores it, trying again while it is Busy (two collectors meeting on a
// lock) as the collector does.
StoreResult StoreAgainWhileBusy(ReportStore& store, StoreBatch& batch, std::string& error, int& busy) {
    for (int tries = 0; tries < 50; ++tries) {
        StoreResult result = store.Store(batch, error);
        if (result != StoreResult::Busy) return result;
        ++busy;
    }
    return StoreResult::Busy;
}

// Two collectors given the same reports at once: in the same order, in
// datagrams without numbers, so that the duplicate rule alone keeps each
// once, at every batch; and in the other's reverse order, numbered (locks
// met the other way round). Each datagram is taken by one of them, each
// report that the rule joins is stored by one, and none waits for the
// other for ever.
TEST(PostgresStore, TwoCollectorsStoringTheSameAtOnceStoreEachOnce) {
    PostgresMaker maker;
    std::string error;
    std::unique_ptr<ReportStore> stores[2];
    for (auto& store : stores) {
        store = maker.Writer(error);
        ASSERT_NE(store, nullptr) << error;
    }
    constexpr int kBatches = 40, kDatagrams = 10;
    long long expected = 0;
    for (bool reverse : {false, true}) {
        const uint64_t session = reverse ? 8 : 7;
        const std::string round = reverse ? "R" : "S";
        // Batch b of either: datagrams numbered (session, b * kDatagrams + d)
        // (in the same order, without numbers), each a report of its own; and
        // one without numbers whose report the other's duplicates by the rule
        // (the same callsign, 100 s apart).
        std::vector<StoreBatch> batches[2];
        for (int s = 0; s < 2; ++s) {
            for (int b = 0; b < kBatches; ++b) {
                StoreBatch& batch = batches[s].emplace_back();
                for (int d = 0; d < kDatagrams; ++d) {
                    uint64_t sequence = static_cast<uint64_t>(b * kDatagrams + d);
                    batch.AddDatagram({reverse ? session : 0, reverse ? sequence : 0, "192.0.2.1:40000", kStart});
                    AddReport(batch, round + std::to_string(b) + "D" + std::to_string(d), kStart + s * 100,
                              kStart + s * 100);
                }
                batch.AddDatagram({0, 0, "192.0.2.1:40000", kStart});
                int64_t dup = kStart + b * 1000 + s * 100;  // received then: not dated ahead
                AddReport(batch, round + "DUP" + std::to_string(b), dup, dup);
            }
        }
        std::atomic<int> ready{0}, busy{0};
        std::string errors[2];
        bool stored[2] = {true, true};
        auto run = [&](int s) {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            int waits = 0;
            for (int i = 0; i < kBatches; ++i) {
                int b = s == 1 && reverse ? kBatches - 1 - i : i;
                if (StoreAgainWhileBusy(*stores[s], batches[s][b], errors[s], waits) != StoreResult::Committed) {
                    stored[s] = false;
                    break;
                }
            }
            busy += waits;
        };
        std::thread first(run, 0), second(run, 1);
        first.join();
        second.join();
        ASSERT_TRUE(stored[0]) << errors[0];
        ASSERT_TRUE(stored[1]) << errors[1];
        std::printf("%s order: batches found busy and stored again: %d\n", reverse ? "reverse" : "same", busy.load());
        int taken[2] = {0, 0};
        for (int b = 0; b < kBatches; ++b) {
            // Datagram d holds report d; a datagram taken before stores none.
            for (size_t d = 0; d <= kDatagrams; ++d) {
                bool firstStored = !batches[0][b].Repeated(d) && !batches[0][b].Duplicate(d);
                bool secondStored = !batches[1][b].Repeated(d) && !batches[1][b].Duplicate(d);
                EXPECT_NE(firstStored, secondStored) << round << b << " " << d;
                ++taken[firstStored ? 0 : 1];
            }
        }
        // In reverse order, each took some: they stored at once, not one after the other.
        if (reverse) {
            EXPECT_GT(taken[0], 0);
            EXPECT_GT(taken[1], 0);
        }
        expected += kBatches * (kDatagrams + 1);
    }
    long long count = 0;
    ASSERT_TRUE(stores[0]->Count(count, error)) << error;
    EXPECT_EQ(count, expected);
    Side side(maker.conninfo());
    EXPECT_EQ(side.Rows("SELECT count(*), count(DISTINCT callsign) FROM reports"),
              std::vector<std::string>{std::to_string(expected) + "|" + std::to_string(expected)});
}

// Collectors started at once on a database without the tables, each
// storing a day no partition holds yet: the tables and the partition are
// made once, and no collector fails for another's making them.
TEST(PostgresStore, CollectorsStartingAtOnceMakeTheTablesAndPartitionsOnce) {
    PostgresMaker maker;
    constexpr int kCollectors = 6;
    std::atomic<int> ready{0};
    std::string errors[kCollectors];
    StoreResult results[kCollectors];
    std::vector<std::thread> threads;
    for (int c = 0; c < kCollectors; ++c) {
        threads.emplace_back([&, c] {
            ++ready;
            while (ready < kCollectors) std::this_thread::yield();
            std::unique_ptr<ReportStore> store = maker.Writer(errors[c]);
            results[c] = StoreResult::Failed;
            if (store == nullptr) return;
            StoreBatch batch;
            batch.AddDatagram({0, 0, "192.0.2.1:40000", kStart + 86400 * 3});
            AddReport(batch, "C" + std::to_string(c), kStart, kStart + 86400 * 3);
            results[c] = store->Store(batch, errors[c]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int c = 0; c < kCollectors; ++c) EXPECT_EQ(results[c], StoreResult::Committed) << c << ": " << errors[c];
    Side side(maker.conninfo());
    EXPECT_EQ(side.Rows("SELECT count(*) FROM reports"), std::vector<std::string>{std::to_string(kCollectors)});
    EXPECT_EQ(side.Rows("SELECT version FROM schema_version"),
              std::vector<std::string>{std::to_string(kPostgresSchemaVersion)});
}

// A batch with more keys of the duplicate rule than the server's table of
// locks holds, for all its sessions together, is stored whole: a batch
// grows so under load, while commits are slow. The table has room for some
// more than the settings give; twice that is beyond it.
TEST(PostgresStore, ABatchOfMoreKeysThanTheServerCanLockIsStored) {
    PostgresMaker maker;
    std::string error;
    std::unique_ptr<ReportStore> store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<std::string> locks =
        Side(maker.conninfo())
            .Rows("SELECT current_setting('max_locks_per_transaction')::int *"
                  " (current_setting('max_connections')::int + current_setting('max_prepared_transactions')::int)");
    ASSERT_EQ(locks.size(), 1u);
    const int reports = 2 * std::stoi(locks[0]);
    // Numbered, and the same reports again without numbers: all of them
    // duplicates then.
    StoreBatch numbered, unnumbered;
    for (int r = 0; r < reports; ++r) {
        if (r % 10 == 0) {
            numbered.AddDatagram({7, static_cast<uint64_t>(r / 10 + 1), "192.0.2.1:40000", kStart});
            unnumbered.AddDatagram({0, 0, "192.0.2.1:40000", kStart});
        }
        AddReport(numbered, "K" + std::to_string(r), kStart);
        AddReport(unnumbered, "K" + std::to_string(r), kStart + 1);
    }
    ASSERT_EQ(store->Store(numbered, error), StoreResult::Committed) << error;
    long long count = 0;
    ASSERT_TRUE(store->Count(count, error)) << error;
    EXPECT_EQ(count, reports);
    ASSERT_EQ(store->Store(numbered, error), StoreResult::Committed) << error;  // sent again
    size_t marked = 0;
    for (size_t d = 0; d < numbered.Datagrams(); ++d) marked += numbered.Repeated(d) ? 1 : 0;
    EXPECT_EQ(marked, numbered.Datagrams());
    ASSERT_EQ(store->Store(unnumbered, error), StoreResult::Committed) << error;
    marked = 0;
    for (size_t r = 0; r < unnumbered.Reports(); ++r) marked += unnumbered.Duplicate(r) ? 1 : 0;
    EXPECT_EQ(marked, unnumbered.Reports());
    ASSERT_TRUE(store->Count(count, error)) << error;
    EXPECT_EQ(count, reports);
}

// A batch of several stations, grown beyond a part, is stored in parts
// on several connections at once: one part refused leaves the batch
// Failed although others committed, and the batch stored again keeps
// every report once, the committed parts' datagrams known as taken.
TEST(PostgresStore, ABatchInPartsIsCommittedOnlyOnceEveryPartIs) {
    PostgresMaker maker;
    std::string error;
    std::unique_ptr<ReportStore> store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    constexpr int kStations = 4, kDatagrams = 150, kReports = 10;
    StoreBatch batch;
    uint64_t sequence = 0;
    for (int d = 0; d < kDatagrams; ++d) {
        for (int s = 0; s < kStations; ++s) {
            batch.AddDatagram({7, ++sequence, "192.0.2." + std::to_string(s + 1) + ":40000", kStart});
            for (int r = 0; r < kReports; ++r) {
                bool refused = s == kStations - 1 && d == kDatagrams - 1 && r == 0;
                AddReport(batch, refused ? "KFAIL" : "K" + std::to_string(d) + "S" + std::to_string(s) + "R" +
                                                         std::to_string(r),
                          kStart, kStart, "W" + std::to_string(s) + "AW");
            }
        }
    }
    const long long all = kStations * kDatagrams * kReports;
    maker.FailReportsOf("KFAIL");
    EXPECT_EQ(store->Store(batch, error), StoreResult::Failed);
    EXPECT_NE(error.find("refused for a test"), std::string::npos) << error;
    for (size_t d = 0; d < batch.Datagrams(); ++d) EXPECT_FALSE(batch.Repeated(d)) << d;
    Side side(maker.conninfo());
    // The parts committed on their own, each in a transaction of its own.
    std::vector<std::string> parts = side.Rows("SELECT count(*), count(DISTINCT xmin::text) FROM reports");
    ASSERT_EQ(parts.size(), 1u);
    long long stored = std::stoll(parts[0].substr(0, parts[0].find('|')));
    EXPECT_GT(stored, 0);
    EXPECT_LT(stored, all);
    EXPECT_GT(std::stoll(parts[0].substr(parts[0].find('|') + 1)), 1);

    side.Run("DROP TRIGGER refuse ON reports");
    ASSERT_EQ(store->Store(batch, error), StoreResult::Committed) << error;
    size_t repeated = 0;
    for (size_t d = 0; d < batch.Datagrams(); ++d) repeated += batch.Repeated(d) ? 1 : 0;
    EXPECT_EQ(static_cast<long long>(repeated) * kReports, stored);
    EXPECT_EQ(side.Rows("SELECT count(*), count(DISTINCT callsign) FROM reports"),
              std::vector<std::string>{std::to_string(all) + "|" + std::to_string(all)});
}

// The tables of the version before (the duplicate rule by a B-tree of its
// fields, no table of keys) are brought up to date in place by a writer:
// the reports stored before still take part in the rule, found by the
// database, and those stored since by the keys too.
TEST(PostgresStore, TheVersionBeforeIsUpgradedInPlace) {
    PostgresMaker maker;
    std::string error;
    {
        std::unique_ptr<ReportStore> store = maker.Writer(error);
        ASSERT_NE(store, nullptr) << error;
        StoreBatch batch;
        batch.AddDatagram({7, 1, "192.0.2.1:40000", kStart});
        AddReport(batch, "K1OLD", kStart - 10);
        ASSERT_EQ(store->Store(batch, error), StoreResult::Committed) << error;
    }
    Side side(maker.conninfo());
    side.Run("DROP TABLE duplicate_keys, duplicate_keys_since");
    side.Run("DROP INDEX reports_duplicates");
    side.Run("CREATE INDEX reports_duplicates ON reports (upper(callsign COLLATE \"C\"), local, band, mode,"
             " (flags & 192), time)");
    side.Run("UPDATE schema_version SET version = " + std::to_string(kPostgresSchemaVersion - 1));

    std::unique_ptr<ReportStore> reader = OpenPostgresStore(maker.conninfo(), StoreAccess::Reading, error);
    ASSERT_NE(reader, nullptr) << "a reader reads the version before: " << error;
    std::unique_ptr<ReportStore> stores[2];
    for (auto& store : stores) {
        store = maker.Writer(error);
        ASSERT_NE(store, nullptr) << error;
    }
    EXPECT_EQ(side.Rows("SELECT version FROM schema_version"),
              std::vector<std::string>{std::to_string(kPostgresSchemaVersion)});
    EXPECT_EQ(side.Rows("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema()"
                        " AND indexname = 'reports_duplicates' AND indexdef LIKE '%(hashtextextended(%'"),
              std::vector<std::string>{"1"});
    struct Case {
        int store;
        const char* callsign;
        int64_t time;
        bool duplicate;
        const char* why;
    };
    const Case cases[] = {
        {0, "k1old", kStart + 20, true, "of a report stored before the upgrade"},
        {1, "K1OLD", kStart + 25, true, "the same, by the other collector"},
        {0, "K1NEW", kStart + 30, false, "a report of its own"},
        {1, "K1NEW", kStart + 35, true, "of the other collector's, stored since"},
        {1, "K1NEW", kStart + 30 + 3 * 3600, false, "beyond the rule's window"},
    };
    for (const Case& c : cases) {
        StoreBatch batch;
        batch.AddDatagram({0, 0, "192.0.2.1:40000", kStart + 60});
        AddReport(batch, c.callsign, c.time, c.time < kStart + 60 ? kStart + 60 : c.time);
        ASSERT_EQ(stores[c.store]->Store(batch, error), StoreResult::Committed) << error;
        EXPECT_EQ(batch.Duplicate(0), c.duplicate) << c.why;
    }
    long long count = 0;
    ASSERT_TRUE(reader->Count(count, error)) << error;
    EXPECT_EQ(count, 3);
}

// A cluster of the test's own, as this one stops its server: the others'
// cases go on in the shared one.
class OwnCluster {
public:
    OwnCluster() {
        std::string pattern = testing::TempDir() + "/vextal-own-cluster-XXXXXX";
        folder_ = mkdtemp(pattern.data());
        if (Command("start") == 0) std::getline(std::ifstream(folder_ + "/conninfo"), conninfo_);
    }
    ~OwnCluster() {
        Command("stop");
        rmdir(folder_.c_str());
    }
    int Command(const std::string& action) {
        std::string command = std::string("'") + VEXTAL_PYTHON + "' '" + VEXTAL_PG_CLUSTER_SCRIPT + "' " + action;
        return std::system((command + " '" + folder_ + "' >/dev/null").c_str());
    }
    const std::string& conninfo() const { return conninfo_; }

private:
    std::string folder_, conninfo_;
};

// While the server is down, nothing is claimed, and the error says so
// without the password; once it is back, the store connects again and the
// batch is stored once.
TEST(PostgresStore, AServerGoneAwayFailsBatchesUntilItIsBack) {
    OwnCluster cluster;
    ASSERT_NE(cluster.conninfo(), "");
    const std::string conninfo = cluster.conninfo() + " password=hunter2";
    std::string error;
    std::unique_ptr<ReportStore> store = OpenPostgresStore(conninfo, StoreAccess::Writing, error);
    ASSERT_NE(store, nullptr) << error;
    StoreBatch first, held;
    first.AddDatagram({5, 1, "192.0.2.1:40000", kStart});
    AddReport(first, "K1A", kStart);
    ASSERT_EQ(store->Store(first, error), StoreResult::Committed) << error;
    held.AddDatagram({5, 2, "192.0.2.1:40000", kStart});
    AddReport(held, "K1B", kStart);

    ASSERT_EQ(cluster.Command("pause"), 0);
    for (int call = 0; call < 3; ++call) {
        error.clear();
        EXPECT_EQ(store->Store(held, error), StoreResult::Failed) << call;
        EXPECT_NE(error.find("cannot be reached"), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
    EXPECT_EQ(OpenPostgresStore(conninfo, StoreAccess::Reading, error), nullptr);
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;

    ASSERT_EQ(cluster.Command("resume"), 0);
    ASSERT_EQ(store->Store(held, error), StoreResult::Committed) << error;
    EXPECT_FALSE(held.Repeated(0));
    ASSERT_EQ(store->Store(held, error), StoreResult::Committed) << error;  // sent again
    EXPECT_TRUE(held.Repeated(0));
    long long count = 0;
    ASSERT_TRUE(store->Count(count, error)) << error;
    EXPECT_EQ(count, 2);
    // A restart as well, between two calls.
    ASSERT_EQ(cluster.Command("restart"), 0);
    StoreBatch after;
    after.AddDatagram({5, 3, "192.0.2.1:40000", kStart});
    AddReport(after, "K1C", kStart);
    StoreResult result = store->Store(after, error);
    if (result != StoreResult::Committed) result = store->Store(after, error);
    EXPECT_EQ(result, StoreResult::Committed) << error;
}

// Whole days go as their partitions are dropped; those made ahead stay.
TEST(PostgresStore, PruningDropsTheOldDaysPartitions) {
    PostgresMaker maker;
    std::string error;
    std::unique_ptr<ReportStore> store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    const int64_t day0 = kStart - kStart % 86400;
    for (int day = 0; day < 3; ++day) {
        StoreBatch batch;
        batch.AddDatagram({0, 0, "192.0.2.1:40000", day0 + day * 86400 + 60});
        for (int r = 0; r < 5; ++r) AddReport(batch, "D" + std::to_string(day) + "R" + std::to_string(r), 0, day0 + day * 86400 + 60);
        ASSERT_EQ(store->Store(batch, error), StoreResult::Committed) << error;
    }
    Side side(maker.conninfo());
    const std::string partitions =
        "SELECT string_agg(c.relname, ' ' ORDER BY c.relname) FROM pg_inherits AS i JOIN pg_class AS c"
        " ON c.oid = i.inhrelid WHERE i.inhparent = 'reports'::regclass";
    EXPECT_EQ(side.Rows(partitions),
              std::vector<std::string>{"reports_2027_01_15 reports_2027_01_16 reports_2027_01_17 reports_2027_01_18"});
    size_t removed = 0, total = 0;
    do {
        ASSERT_TRUE(store->Prune(day0 + 2 * 86400 + 3600, 1000, removed, error)) << error;
        total += removed;
    } while (removed > 0);
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(side.Rows(partitions), std::vector<std::string>{"reports_2027_01_17 reports_2027_01_18"});
    EXPECT_EQ(side.Rows("SELECT count(*) FROM reports"), std::vector<std::string>{"5"});
    EXPECT_EQ(side.Rows("SELECT count(*) FROM totals WHERE start < " + std::to_string(day0 + 2 * 86400)),
              std::vector<std::string>{"0"});
}

// How the server reads each question, as prepared (a generic plan): by
// the index that fits, never by a scan of the reports. Sequential scans
// are priced out, as a small table would take one: what is left is
// whether an index can serve each.
TEST(PostgresStore, QueriesAndSummaryReadThroughTheirIndexes) {
    PostgresMaker maker;
    std::string error;
    std::unique_ptr<ReportStore> store = maker.Writer(error);
    ASSERT_NE(store, nullptr) << error;
    StoreBatch batch;
    for (int i = 0; i < 2000; ++i) {
        if (i % 10 == 0) batch.AddDatagram({0, 0, "192.0.2.1:40000", kStart + i});
        AddReport(batch, "K" + std::to_string(i), kStart + i, kStart + i, "W" + std::to_string(i % 20) + "AW");
    }
    ASSERT_EQ(store->Store(batch, error), StoreResult::Committed) << error;
    Side side(maker.conninfo());
    side.Run("ANALYZE");
    side.Run("SET enable_seqscan = off");
    side.Run("SET plan_cache_mode = force_generic_plan");
    struct Case {
        std::string name, sql, types, values;
        std::vector<std::string> indexes;  // each must be in the plan
    };
    std::vector<Case> cases = {
        {"summary", pgsql::kSummary, "int8, int8, int8, int8", "0, 1800000000, 1799900000, 1799902800",
         {"totals_pkey"}},
        {"activity", pgsql::kActivity, "int8, int8", "1800000000, 1800003600", {"totals_pkey"}},
        {"names", pgsql::kNames, "int8", "2", {"totals_pkey"}},
        {"duplicates", pgsql::kFindDuplicates, "",
         "'{K1}', '{1}', '{1}', '{1}', '{128}', '{1799999700}', '{1800000300}', '{1799999640}', '{5999999}', '{0}'",
         {"using reports_2027_01_15_hashtextextended_idx"}},
        {"text", pgsql::kFindText, "", "'20m'", {"texts_text_key"}},
    };
    const char* leads[] = {"reports_2027_01_15_id_idx", "reports_2027_01_15_upper_id_idx",
                           "reports_2027_01_15_local_id_idx", "reports_2027_01_15_upper_id_idx"};
    for (int bits = 0; bits < 16; ++bits) {
        pgsql::Filters filters{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        // The callsign's index leads when it is given, else the station's, else the ids'.
        const char* lead = leads[filters.callsign ? 1 : filters.station ? 2 : 0];
        cases.push_back({"query " + std::to_string(bits), pgsql::Reports(filters),
                         "text, int8, int8, int8, int8, int8, int8, int8, int8",
                         "'K1', 1, 1, 1, 1, 9223372036854775807, 1800000000, 1800003600, 100", {lead}});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string name = "plan_" + std::to_string(i);
        side.Run("PREPARE " + name + (c.types.empty() ? "" : " (" + c.types + ")") + " AS " + c.sql);
        std::string plan;
        for (const std::string& line : side.Rows("EXPLAIN EXECUTE " + name + " (" + c.values + ")")) plan += line + "\n";
        for (const std::string& index : c.indexes) EXPECT_NE(plan.find(index), std::string::npos) << c.name << ":\n" << plan;
        EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << c.name << ":\n" << plan;
        // Newest first by an index read backwards, not by sorting what was found.
        if (c.name.rfind("query", 0) == 0) {
            EXPECT_EQ(plan.find("Sort  ("), std::string::npos) << c.name << ":\n" << plan;
        }
    }
}

}  // namespace

std::unique_ptr<StoreMaker> MakePostgresMaker() { return std::make_unique<PostgresMaker>(); }
