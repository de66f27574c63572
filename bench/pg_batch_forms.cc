// How a batch's reports are best sent to PostgreSQL, measured on the
// store's own tables: one INSERT of arrays (unnest), COPY, or one INSERT a
// report in libpq's pipeline mode; each a transaction a batch, committed.
//   pg_batch_forms CONNINFO [--batches N] [--reports R]
// Makes a schema of its own in the database, and drops it afterwards.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "postgres_store.h"

namespace {

constexpr int64_t kReceived = 1'800'000'000;

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Check(PGresult* result, PGconn* connection, const char* what) {
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_PIPELINE_SYNC) {
        std::fprintf(stderr, "%s: %s\n", what, PQerrorMessage(connection));
        std::exit(1);
    }
    PQclear(result);
}

void Run(PGconn* connection, const char* sql) { Check(PQexec(connection, sql), connection, sql); }

struct Report {
    std::string callsign, info;
    int64_t time;
};

std::vector<Report> Reports(int batch, int count) {
    std::vector<Report> reports;
    for (int r = 0; r < count; ++r) {
        reports.push_back({"K" + std::to_string(batch) + "X" + std::to_string(r), R"(["14074000","-3"])",
                           kReceived + r});
    }
    return reports;
}

// The columns the store writes, the numbers of texts as it finds them: 1.
const char kColumns[] = "received, sender, station, local, callsign, flags, time, band, mode, keys, info";

std::string Array(const std::vector<std::string>& elements) {
    std::string array = "{";
    for (const std::string& element : elements) {
        if (array.size() > 1) array += ',';
        array += '"';
        for (char c : element) {
            if (c == '"' || c == '\\') array += '\\';
            array += c;
        }
        array += '"';
    }
    return array + "}";
}

void Unnest(PGconn* connection, const std::vector<Report>& reports) {
    std::vector<std::string> numbers, callsigns, times, infos;
    for (const Report& report : reports) {
        callsigns.push_back(report.callsign);
        times.push_back(std::to_string(report.time));
        infos.push_back(report.info);
    }
    std::string received = "{", ones = "{";
    for (size_t i = 0; i < reports.size(); ++i) {
        received += (i ? "," : "") + std::to_string(kReceived);
        ones += i ? ",1" : "1";
    }
    received += "}";
    ones += "}";
    std::string callsignArray = Array(callsigns), timeArray = "{", infoArray = Array(infos);
    for (size_t i = 0; i < times.size(); ++i) timeArray += (i ? "," : "") + times[i];
    timeArray += "}";
    const char* values[] = {received.c_str(), ones.c_str(), ones.c_str(), ones.c_str(), callsignArray.c_str(),
                            ones.c_str(), timeArray.c_str(), ones.c_str(), ones.c_str(), ones.c_str(), infoArray.c_str()};
    Run(connection, "BEGIN");
    Check(PQexecPrepared(connection, "unnest", 11, values, nullptr, nullptr, 0), connection, "unnest");
    Run(connection, "COMMIT");
}

void Copy(PGconn* connection, const std::vector<Report>& reports) {
    Run(connection, "BEGIN");
    PGresult* started = PQexec(connection, (std::string("COPY reports (") + kColumns + ") FROM STDIN").c_str());
    if (PQresultStatus(started) != PGRES_COPY_IN) {
        std::fprintf(stderr, "copy: %s\n", PQerrorMessage(connection));
        std::exit(1);
    }
    PQclear(started);
    std::string rows;
    for (const Report& report : reports) {
        rows += std::to_string(kReceived) + "\t1\t1\t1\t" + report.callsign + "\t1\t" + std::to_string(report.time) +
                "\t1\t1\t1\t";
        for (char c : report.info) {
            if (c == '\\' || c == '\t' || c == '\n' || c == '\r') rows += '\\';
            rows += c;
        }
        rows += '\n';
    }
    if (PQputCopyData(connection, rows.data(), static_cast<int>(rows.size())) != 1 ||
        PQputCopyEnd(connection, nullptr) != 1) {
        std::fprintf(stderr, "copy: %s\n", PQerrorMessage(connection));
        std::exit(1);
    }
    Check(PQgetResult(connection), connection, "copy");
    while (PGresult* more = PQgetResult(connection)) PQclear(more);
    Run(connection, "COMMIT");
}

void Pipeline(PGconn* connection, const std::vector<Report>& reports) {
    PQenterPipelineMode(connection);
    PQsendQueryParams(connection, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
    std::string received = std::to_string(kReceived);
    std::vector<std::string> times;
    for (const Report& report : reports) times.push_back(std::to_string(report.time));
    for (size_t i = 0; i < reports.size(); ++i) {
        const char* values[] = {received.c_str(), "1", "1", "1", reports[i].callsign.c_str(), "1",
                                times[i].c_str(), "1", "1", "1", reports[i].info.c_str()};
        PQsendQueryPrepared(connection, "one", 11, values, nullptr, nullptr, 0);
    }
    PQsendQueryParams(connection, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
    PQpipelineSync(connection);
    // Each statement's result, then the NULL that ends it; the sync's last.
    for (size_t i = 0; i < reports.size() + 2; ++i) {
        Check(PQgetResult(connection), connection, "pipeline");
        PQgetResult(connection);
    }
    Check(PQgetResult(connection), connection, "pipeline sync");
    PQexitPipelineMode(connection);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pg_batch_forms CONNINFO [--batches N] [--reports R]\n");
        return 2;
    }
    int batches = 200, count = 640;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--batches") == 0) batches = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--reports") == 0) count = std::atoi(argv[i + 1]);
    }
    std::string schema = "batch_forms_" + std::to_string(getpid());
    PGconn* admin = PQconnectdb(argv[1]);
    Run(admin, ("CREATE SCHEMA " + schema).c_str());
    std::string conninfo = std::string(argv[1]) + " options='-csearch_path=" + schema + "'";
    {
        std::string error;
        auto store = OpenPostgresStore(conninfo, StoreAccess::Writing, error);
        StoreBatch batch;  // its partitions made
        batch.AddDatagram({0, 0, "192.0.2.1:40000", kReceived});
        batch.AddReport({kReceived, "192.0.2.1:40000", "W1AW", R"({"callsign":"W1AW"})", "K1", 0x81, kReceived,
                         "20m", "FT8", "{}"});
        if (store == nullptr || store->Store(batch, error) != StoreResult::Committed) {
            std::fprintf(stderr, "cannot make the tables: %s\n", error.c_str());
            return 1;
        }
    }
    PGconn* connection = PQconnectdb(conninfo.c_str());
    std::string unnest = std::string("INSERT INTO reports (") + kColumns + ") SELECT * FROM unnest($1::int8[],"
                         " $2::int8[], $3::int8[], $4::int8[], $5::text[], $6::int8[], $7::int8[], $8::int8[],"
                         " $9::int8[], $10::int8[], $11::text[])";
    std::string one = std::string("INSERT INTO reports (") + kColumns +
                      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
    Check(PQprepare(connection, "unnest", unnest.c_str(), 0, nullptr), connection, "prepare");
    Check(PQprepare(connection, "one", one.c_str(), 0, nullptr), connection, "prepare");
    std::printf("%d batches of %d reports each, a transaction each, committed:\n", batches, count);
    std::printf("%-34s %14s %14s\n", "form", "reports a s", "ms a batch");
    const std::pair<const char*, std::function<void(PGconn*, const std::vector<Report>&)>> forms[] = {
        {"INSERT ... SELECT FROM unnest", Unnest}, {"COPY FROM STDIN", Copy}, {"pipeline, INSERT a report", Pipeline}};
    for (int round = 0; round < 2; ++round) {  // the first warms the server's caches
        for (const auto& [name, form] : forms) {
            double start = Seconds();
            for (int b = 0; b < batches; ++b) form(connection, Reports(b + round * batches, count));
            double took = Seconds() - start;
            if (round == 1) {
                std::printf("%-34s %14.0f %14.2f\n", name, batches * count / took, took * 1e3 / batches);
            }
        }
    }
    PQfinish(connection);
    Run(admin, ("DROP SCHEMA " + schema + " CASCADE").c_str());
    PQfinish(admin);
    return 0;
}
