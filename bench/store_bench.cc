// Figures of the SQLite store alone, driven through ReportStore as the
// collector drives it: batches of datagrams of ten reports.
//
//   store_bench rate [--reports N] [--batch D] [--runs R] [--dir DIR]
//                                                   reports a second, CPU a report, bytes a report,
//                                                   with and without the totals
//   store_bench duplicates [--dir DIR]              storing beside 1 and 100,000 reports of one callsign
//   store_bench questions --reports N [--per-day R] [--dir DIR] [--postgres CONNINFO]
//                                                   query and summary at N stored reports, received
//                                                   R a day (default 2,000,000); with --postgres,
//                                                   in a schema of its own of that database
//
// DIR (default: the current folder) holds the database, made afresh and
// removed afterwards; /dev/shm measures the store without the disk.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "band.h"
#include "postgres_sql.h"
#include "postgres_store.h"
#include "sqlite_store.h"
#include "store.h"

namespace {

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Reports as a collection point hears them: a few hundred stations, each
// sending datagrams of ten reports of callsigns that some hear often and
// most seldom, on the usual bands and modes, received at a steady rate.
class Traffic {
public:
    static constexpr int kStations = 200;
    static constexpr int kCallsigns = 200000;
    static constexpr int kReportsADatagram = 10;

    Traffic(int64_t start, double reportsASecond) : start_(start), rate_(reportsASecond) {}

    // The callsign of a rank: the lower, the more often heard.
    static std::string Callsign(int rank) {
        std::string call;
        call += static_cast<char>('A' + rank % 26);
        if (rank / 26 % 3 != 0) call += static_cast<char>('A' + rank / 78 % 26);
        call += static_cast<char>('0' + rank / 26 % 10);
        for (int rest = rank / 260 + 1; rest > 0; rest /= 26) call += static_cast<char>('A' + rest % 26);
        return call;
    }
    static std::string StationCallsign(int station) { return "W" + std::to_string(station) + "AW"; }

    // The next datagram into batch; its bytes as the library would send
    // them are counted.
    void AddDatagram(StoreBatch& batch) {
        int station = static_cast<int>(random_() % kStations);
        int64_t received = start_ + static_cast<int64_t>(static_cast<double>(made_) / rate_);
        std::string stationCallsign = StationCallsign(station);
        std::string stationPairs = "{\"callsign\":\"" + stationCallsign + "\",\"locator\":\"FN" +
                                   std::to_string(10 + station % 90) + "\"}";
        std::string sender = "192.0.2." + std::to_string(station % 250) + ":" + std::to_string(40000 + station);
        batch.AddDatagram({static_cast<uint64_t>(station) + 1, ++sequence_, sender, received});
        std::string datagram = "{\"v\":2,\"session\":\"00000000000000" + std::to_string(10 + station % 90) +
                               "\",\"seq\":" + std::to_string(sequence_) + ",\"station\":" + stationPairs +
                               ",\"reports\":[";
        for (int r = 0; r < kReportsADatagram; ++r) {
            // Ranks by a power law: a few callsigns heard often, most seldom.
            int rank = static_cast<int>(std::pow(kCallsigns, uniform_(random_))) - 1;
            std::string callsign = Callsign(rank);
            static const char* const kModes[] = {"FT8", "FT8", "FT8", "FT8", "FT8", "FT8", "FT8", "FT4", "FT4", "WSPR"};
            static const int64_t kBands[] = {14'074'000, 14'074'000, 7'074'000, 7'074'000, 10'136'000,
                                             21'074'000, 18'100'000, 3'573'000, 28'074'000, 50'313'000};
            const char* mode = kModes[random_() % 10];
            std::string frequency = std::to_string(kBands[random_() % 10] + static_cast<int64_t>(random_() % 3000));
            std::string locator = "FN" + std::to_string(10 + rank % 90);
            std::string info = "{\"locator\":\"" + locator + "\",\"frequency\":\"" + frequency + "\",\"mode\":\"" +
                               mode + "\"}";
            uint32_t flags = random_() % 10 == 0 ? 0x41 : 0x81;
            int64_t time = received - static_cast<int64_t>(random_() % 5);
            char scratch[24];
            batch.AddReport({received, sender, stationCallsign, stationPairs, callsign, flags, time,
                             BandName(frequency, scratch), mode, info});
            datagram += std::string(r > 0 ? "," : "") + "{\"callsign\":\"" + callsign + "\",\"flags\":" +
                        std::to_string(flags) + ",\"time\":" + std::to_string(time) + ",\"info\":" + info + "}";
            ++made_;
        }
        datagram += "]}";
        datagramBytes_ += static_cast<int64_t>(datagram.size());
    }

    int64_t DatagramBytes() const { return datagramBytes_; }
    int64_t Now() const { return start_ + static_cast<int64_t>(static_cast<double>(made_) / rate_); }

private:
    int64_t start_;
    double rate_;
    int64_t made_ = 0, datagramBytes_ = 0;
    uint64_t sequence_ = 0;
    std::mt19937_64 random_{42};
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

struct Options {
    std::string dir = ".";
    long long reports = 1'000'000;
    int datagramsABatch = 64;
    int runs = 3;
    double reportsADay = 2'000'000;  // received at this rate, in simulated time
    std::string postgres;  // a connection string: PostgreSQL's store, else SQLite's
};

// A schema of the run's own in a PostgreSQL database, dropped at its end.
class BenchSchema {
public:
    explicit BenchSchema(const std::string& conninfo)
        : name_("store_bench_" + std::to_string(getpid())), admin_(PQconnectdb(conninfo.c_str())) {
        conninfo_ = conninfo + " options='-csearch_path=" + name_ + " -cclient_min_messages=warning'";
        Run("CREATE SCHEMA " + name_);
    }
    ~BenchSchema() {
        Run("SET client_min_messages = warning");
        Run("DROP SCHEMA " + name_ + " CASCADE");
        PQfinish(admin_);
    }
    const std::string& conninfo() const { return conninfo_; }
    // How the server read a statement of the store's, as prepared, for the record.
    void Explain(const std::string& title, const std::string& sql, const std::string& types,
                 const std::string& values) {
        PGconn* connection = PQconnectdb(conninfo_.c_str());
        PQclear(PQexec(connection, ("PREPARE shown (" + types + ") AS " + sql).c_str()));
        PGresult* result = PQexec(connection, ("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) EXECUTE shown (" +
                                               values + ")").c_str());
        std::printf("%s:\n", title.c_str());
        for (int row = 0; row < PQntuples(result); ++row) std::printf("    %s\n", PQgetvalue(result, row, 0));
        if (PQresultStatus(result) != PGRES_TUPLES_OK) std::printf("    %s", PQerrorMessage(connection));
        PQclear(result);
        PQfinish(connection);
    }
    // A number the store gave a text, or -1.
    int64_t TextNumber(const std::string& text) {
        PGconn* connection = PQconnectdb(conninfo_.c_str());
        const char* values[] = {text.c_str()};
        PGresult* result = PQexecParams(connection, "SELECT id FROM texts WHERE text = $1", 1, nullptr, values,
                                        nullptr, nullptr, 0);
        int64_t number = PQntuples(result) == 1 ? std::atoll(PQgetvalue(result, 0, 0)) : -1;
        PQclear(result);
        PQfinish(connection);
        return number;
    }
    // What autovacuum does in its own time (statistics, the visibility map), done now.
    void Settle() { Run("VACUUM ANALYZE"); }

private:
    void Run(const std::string& sql) {
        PGresult* result = PQexec(admin_, sql.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(admin_));
            std::exit(1);
        }
        PQclear(result);
    }
    std::string name_, conninfo_;
    PGconn* admin_;
};

std::string FreshPath(const Options& options, const char* name) {
    std::string path = options.dir + "/store-bench-" + name + "-" + std::to_string(getpid()) + ".sqlite";
    for (const char* suffix : {"", "-wal", "-shm", "-index", "-index-wal", "-index-shm"}) {
        std::remove((path + suffix).c_str());
    }
    return path;
}

int64_t FileBytes(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

void Remove(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-index", "-index-wal", "-index-shm"}) {
        std::remove((path + suffix).c_str());
    }
}

std::unique_ptr<ReportStore> OpenOrDie(const std::string& path, const SqliteSettings& settings) {
    std::string error;
    auto store = OpenSqliteStore(path, StoreAccess::Writing, settings, error);
    if (store == nullptr) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error.c_str());
        std::exit(1);
    }
    return store;
}

void StoreOrDie(ReportStore& store, StoreBatch& batch) {
    std::string error;
    if (store.Store(batch, error) != StoreResult::Committed) {
        std::fprintf(stderr, "cannot store: %s\n", error.c_str());
        std::exit(1);
    }
}

size_t StoredOf(const StoreBatch& batch) {
    size_t stored = 0;
    for (size_t d = 0; d < batch.Datagrams(); ++d) {
        if (batch.Repeated(d)) continue;
        for (size_t r = batch.FirstReport(d); r < batch.FirstReport(d) + batch.ReportsOf(d); ++r) {
            stored += batch.Duplicate(r) ? 0 : 1;
        }
    }
    return stored;
}

struct Filled {
    long long stored = 0;
    double wall = 0, cpu = 0;  // in Store alone
    int64_t datagramBytes = 0, now = 0;
    long long offered = 0;
    // Reports offered a second of Store's time, over the first million
    // stored and the last (0: fewer were stored).
    double firstMillion = 0, lastMillion = 0;
};

// Stores batches until reports are stored (duplicates are not).
Filled Fill(ReportStore& store, Traffic& traffic, long long reports, int datagramsABatch, bool progress) {
    Filled filled;
    StoreBatch batch;
    double next = Seconds() + 10;
    constexpr long long kMillion = 1'000'000;
    double lastWall = 0;
    long long lastOffered = 0;
    while (filled.stored < reports) {
        if (reports >= 2 * kMillion && filled.stored >= reports - kMillion && lastOffered == 0) {
            lastWall = filled.wall;
            lastOffered = filled.offered;
        }
        batch.Clear();
        for (int d = 0; d < datagramsABatch; ++d) traffic.AddDatagram(batch);
        filled.offered += static_cast<long long>(batch.Reports());
        double wall = Seconds(), cpu = CpuSeconds();
        StoreOrDie(store, batch);
        filled.cpu += CpuSeconds() - cpu;
        filled.wall += Seconds() - wall;
        filled.stored += static_cast<long long>(StoredOf(batch));
        if (filled.firstMillion == 0 && filled.stored >= kMillion) {
            filled.firstMillion = static_cast<double>(filled.offered) / filled.wall;
        }
        if (progress && Seconds() > next) {
            std::fprintf(stderr, "  %lld stored\n", filled.stored);
            next = Seconds() + 10;
        }
    }
    if (lastOffered > 0) {
        filled.lastMillion = static_cast<double>(filled.offered - lastOffered) / (filled.wall - lastWall);
    }
    filled.datagramBytes = traffic.DatagramBytes();
    filled.now = traffic.Now();
    return filled;
}

// The database's bytes and its index's, once both are closed.
int64_t StoreBytes(const std::string& path) { return FileBytes(path) + FileBytes(path + "-index"); }

// Each run shows its best: on a busy machine the slower runs are the
// disturbed ones. Timed is Store alone, as the collector's acknowledgement
// waits for it; the index is brought up to date beside it, on its thread,
// and the time it takes after the last batch is shown too.
int Rate(const Options& options) {
    std::printf("the store alone: %lld reports in batches of %d datagrams of %d, into %s; best of %d runs\n",
                options.reports, options.datagramsABatch, Traffic::kReportsADatagram, options.dir.c_str(),
                options.runs);
    double rate = 0, cpu = 1e9, bytes = 0, datagramBytes = 0, indexedAfter = 1e9;
    for (int run = 0; run < options.runs; ++run) {
        std::string path = FreshPath(options, "rate");
        auto store = OpenOrDie(path, SqliteSettings());
        Traffic traffic(1'800'000'000, options.reportsADay / 86400);
        Filled filled = Fill(*store, traffic, options.reports, options.datagramsABatch, false);
        double start = Seconds();
        while (store->Tidy()) {
        }
        indexedAfter = std::min(indexedAfter, Seconds() - start);
        store.reset();  // closed, its logs are checkpointed into the files and removed
        auto offered = static_cast<double>(filled.offered);
        rate = std::max(rate, offered / filled.wall);
        cpu = std::min(cpu, filled.cpu * 1e6 / offered);
        bytes = static_cast<double>(StoreBytes(path)) / static_cast<double>(filled.stored);
        datagramBytes = static_cast<double>(filled.datagramBytes) / offered;
        Remove(path);
    }
    std::printf("%12s %14s %16s %17s %20s\n", "reports/s", "CPU us/report", "db bytes/report", "datagram b/report",
                "indexed after, s");
    std::printf("%12.0f %14.2f %16.1f %17.1f %20.3f\n", rate, cpu, bytes, datagramBytes, indexedAfter);
    return 0;
}

// Stores reports of one callsign beside those stored, in batches of
// batch: every one a new report, so each looks for a duplicate and finds
// none. The time and CPU a report.
void MicrosecondsAReport(ReportStore& store, int64_t firstTime, int count, int batchSize, double& wall,
                         double& cpu) {
    StoreBatch batch;
    wall = cpu = 0;
    for (int i = 0; i < count;) {
        batch.Clear();
        batch.AddDatagram({0, 0, "192.0.2.1:40000", firstTime});
        for (int r = 0; r < batchSize; ++r, ++i) {
            std::string mode = "M" + std::to_string(i);
            batch.AddReport({firstTime, "192.0.2.1:40000", "W1AW", "{\"callsign\":\"W1AW\"}", "K1ABC", 0x81,
                             firstTime + i, "20m", mode, "{\"frequency\":\"14074000\"}"});
        }
        double start = Seconds(), startCpu = CpuSeconds();
        StoreOrDie(store, batch);
        wall += Seconds() - start;
        cpu += CpuSeconds() - startCpu;
    }
    wall *= 1e6 / count;
    cpu *= 1e6 / count;
}

int Duplicates(const Options& options) {
    std::printf("storing reports of K1ABC beside N stored reports of K1ABC (same station and band, times within\n"
                "the duplicate window, each of another mode), in %s; us a report\n",
                options.dir.c_str());
    std::printf("%10s %14s %14s %14s %14s\n", "N", "1 a batch", "CPU", "500 a batch", "CPU");
    for (int stored : {1, 100'000}) {
        std::string path = FreshPath(options, "duplicates");
        auto store = OpenOrDie(path, SqliteSettings());
        int64_t time = 1'800'000'000;
        StoreBatch batch;
        for (int i = 0; i < stored;) {
            batch.Clear();
            batch.AddDatagram({0, 0, "192.0.2.2:40000", time});
            for (int r = 0; r < 1000 && i < stored; ++r, ++i) {
                std::string mode = "X" + std::to_string(i);
                batch.AddReport({time, "192.0.2.2:40000", "W1AW", "{\"callsign\":\"W1AW\"}", "K1ABC", 0x81,
                                 time + i % 200, "20m", mode, "{}"});
            }
            StoreOrDie(*store, batch);
        }
        double wallOne, cpuOne, wallMany, cpuMany;
        MicrosecondsAReport(*store, time + 100, 2000, 1, wallOne, cpuOne);
        MicrosecondsAReport(*store, time + 200, 20000, 500, wallMany, cpuMany);
        std::printf("%10d %14.1f %14.1f %14.1f %14.1f\n", stored, wallOne, cpuOne, wallMany, cpuMany);
        store.reset();
        Remove(path);
    }
    return 0;
}

// The best of several runs of a question, in milliseconds.
template <typename Ask>
double Time(Ask ask) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        double start = Seconds();
        ask();
        best = std::min(best, (Seconds() - start) * 1e3);
    }
    return best;
}

void ExplainQuestions(BenchSchema& schema, int64_t now) {
    const std::string types = "text, int8, int8, int8, int8, int8, int8, int8, int8";
    auto values = [](const std::string& callsign, int64_t local, int64_t since) {
        return "'" + callsign + "', " + std::to_string(local) + ", 0, 0, 1, 9223372036854775807, " +
               std::to_string(since) + ", 9223372036854775807, 100";
    };
    std::string common = Traffic::Callsign(0);
    int64_t local = schema.TextNumber(Traffic::StationCallsign(17));
    pgsql::Filters byCallsign, byStation, none;
    byCallsign.callsign = true;
    byStation.station = true;
    schema.Explain("query --callsign " + common, pgsql::Reports(byCallsign), types,
                   values(common, 0, INT64_MIN));
    schema.Explain("query --station " + Traffic::StationCallsign(17), pgsql::Reports(byStation), types,
                   values("", local, INT64_MIN));
    schema.Explain("query --since 1h", pgsql::Reports(none), types, values("", 0, now - 3600));
    int64_t slice = now - now % 300;
    schema.Explain("summary (stations)", pgsql::kSummary, "int8, int8, int8, int8",
                   "0, " + std::to_string(slice - 3300) + ", " + std::to_string(slice - 86100) + ", " +
                       std::to_string(slice - 86100 - (slice - 86100) % 3600 + 3600));
}

int Questions(const Options& options) {
    std::string path = FreshPath(options, "questions");
    std::unique_ptr<BenchSchema> schema;
    std::unique_ptr<ReportStore> writer;
    std::string error;
    if (options.postgres.empty()) {
        writer = OpenOrDie(path, SqliteSettings());
    } else {
        schema = std::make_unique<BenchSchema>(options.postgres);
        writer = OpenPostgresStore(schema->conninfo(), StoreAccess::Writing, error);
        if (writer == nullptr) {
            std::fprintf(stderr, "cannot open the database: %s\n", error.c_str());
            return 1;
        }
    }
    // 2,000,000 reports a day unless told, as at the collection point of
    // the figures this answers: the last day holds up to that many.
    Traffic traffic(1'800'000'000, options.reportsADay / 86400);
    double start = Seconds();
    Filled filled = Fill(*writer, traffic, options.reports, options.datagramsABatch, true);
    double took = Seconds() - start;
    // What a collector does once the datagrams stop, before the questions.
    double tidyStart = Seconds();
    int tidySteps = 0;
    while (writer->Tidy()) ++tidySteps;
    double tidyTook = Seconds() - tidyStart;
    int64_t bytes = schema != nullptr ? writer->Bytes() : 0;
    if (schema != nullptr) schema->Settle();
    writer.reset();  // closed, its log is checkpointed into the file and removed
    if (schema == nullptr) bytes = StoreBytes(path);
    std::printf("filled through ReportStore::Store, %.0f reports a day: %lld reports stored (%lld offered) in %.1f s,"
                " %.0f a second; %.1f database bytes a report\n",
                options.reportsADay, filled.stored, filled.offered, took,
                static_cast<double>(filled.offered) / filled.wall,
                static_cast<double>(bytes) / static_cast<double>(filled.stored));
    std::printf("then, while no datagram comes, the store's housekeeping (SQLite's: its index taking what is left)"
                " took %.3f s (%d waits)\n",
                tidyTook, tidySteps);
    if (filled.firstMillion > 0 && filled.lastMillion > 0) {
        std::printf("the rate of the first million stored: %.0f a second; of the last: %.0f (%.2f times slower)\n",
                    filled.firstMillion, filled.lastMillion, filled.firstMillion / filled.lastMillion);
    }
    auto reader = schema != nullptr ? OpenPostgresStore(schema->conninfo(), StoreAccess::Reading, error)
                                    : OpenSqliteStore(path, StoreAccess::Reading, error);
    if (reader == nullptr) {
        std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    int64_t now = filled.now;
    auto count = [&](ReportQuery query) {
        long long rows = 0;
        if (!reader->Query(query, [&](const StoredReport&) { return ++rows, true; }, error)) {
            std::fprintf(stderr, "query failed: %s\n", error.c_str());
            std::exit(1);
        }
        return rows;
    };
    struct Question {
        const char* name;
        ReportQuery query;
    };
    ReportQuery absent, rare, common, station, since;
    absent.callsign = "ZZ9ZZZ";
    rare.callsign = Traffic::Callsign(Traffic::kCallsigns - 7);
    common.callsign = Traffic::Callsign(0);
    station.station = Traffic::StationCallsign(17);
    since.since = now - 3600;
    std::printf("%-34s %8s %10s\n", "question (limit 100)", "rows", "ms, best");
    for (const Question& question : {Question{"query --callsign (never heard)", absent},
                                     Question{"query --callsign (heard seldom)", rare},
                                     Question{"query --callsign (heard most)", common},
                                     Question{"query --station", station}, Question{"query --since 1h", since}}) {
        long long rows = count(question.query);
        std::printf("%-34s %8lld %10.3f\n", question.name, rows, Time([&] { count(question.query); }));
    }
    Summary summary;
    double summaryMs = Time([&] {
        summary = Summary();
        if (!reader->Summarize(now, summary, error)) std::exit(1);
    });
    long long day = 0;
    for (const SummaryRow& row : summary.stations) day += row.lastDay;
    std::printf("%-34s %8zu %10.3f   (last day: %lld reports)\n", "summary (stations, bands)",
                summary.stations.size() + summary.bands.size(), summaryMs, day);
    if (schema != nullptr) ExplainQuestions(*schema, now);
    reader.reset();
    Remove(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: store_bench rate|duplicates|questions [--reports N] [--dir DIR] [--batch D]"
                             " [--runs R] [--per-day R]\n");
        return 2;
    }
    Options options;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reports") == 0) {
            options.reports = std::atoll(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--dir") == 0) {
            options.dir = argv[i + 1];
        } else if (std::strcmp(argv[i], "--batch") == 0) {
            options.datagramsABatch = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--runs") == 0) {
            options.runs = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--per-day") == 0) {
            options.reportsADay = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--postgres") == 0) {
            options.postgres = argv[i + 1];
        }
    }
    std::string mode = argv[1];
    if (mode == "rate") return Rate(options);
    if (mode == "duplicates") return Duplicates(options);
    if (mode == "questions") return Questions(options);
    std::fprintf(stderr, "store_bench: no mode '%s'\n", mode.c_str());
    return 2;
}
