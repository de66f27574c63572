// A week of reports kept a day, on simulated times: datagrams go through
// the collector into an SQLite database, and the pruner steps between
// batches as the listening loop has it (--keep 1). Prints, for each
// simulated day, the reports kept, the database's bytes and its WAL's, and
// the longest step of pruning, which is as long as receiving waits for it.
//
//   retention_bench [--days N] [--reports-a-day N] [--db PATH]
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "collector.h"
#include "pruner.h"

namespace {

class Discard : public Console, public ReplySink {
public:
    bool Print(std::string& lines) override {
        lines.clear();
        return true;
    }
    void Notice(std::string_view text) override { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }
    bool Reply(const sockaddr_storage&, socklen_t, const LocalAddress&, std::string_view) override { return true; }
};

constexpr int kReportsADatagram = 10;
constexpr int kDatagramsABatch = 20;

// A datagram of version 2 as the library sends it, its reports of distinct callsigns.
std::string MakeDatagram(uint64_t sequence, int64_t when) {
    std::string text = R"({"v":2,"session":"00000000000000aa","seq":)" + std::to_string(sequence) +
                       R"(,"station":{"callsign":"W1AW","locator":"FN31"},"reports":[)";
    for (int r = 0; r < kReportsADatagram; ++r) {
        text += (r > 0 ? "," : "") + std::string(R"({"callsign":"K)") + std::to_string(sequence) + "X" +
                std::to_string(r) + R"(","flags":1,"time":)" + std::to_string(when) +
                R"(,"info":{"frequency":"14074000","mode":"FT8"}})";
    }
    return text + "]}";
}

long long Kept(ReportStore& store) {
    ReportQuery all;
    all.limit = INT64_MAX;
    long long count = 0;
    std::string error;
    store.Query(all, [&](const StoredReport&) { return ++count > 0; }, error);
    return count;
}

double Seconds(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

int main(int argc, char** argv) {
    int days = 7;
    long long reportsADay = 100000;
    std::string path = (std::filesystem::temp_directory_path() / "vextal-retention.sqlite").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--days") days = std::atoi(argv[i + 1]);
        if (option == "--reports-a-day") reportsADay = std::atoll(argv[i + 1]);
        if (option == "--db") path = argv[i + 1];
    }
    for (const char* end : {"", "-wal", "-shm", "-index", "-index-wal", "-index-shm"}) std::filesystem::remove(path + end);
    std::string error;
    auto store = OpenSqliteStore(path, StoreAccess::Writing, error);
    if (store == nullptr) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    CollectorOptions options;
    Discard discard;
    Collector collector(options, store.get(), discard, discard);
    Pruner pruner(*store, 1, discard);

    const int64_t start = 1'800'000'000;
    const long long batchesADay = std::max(1LL, reportsADay / (kReportsADatagram * kDatagramsABatch));
    const int64_t every = 86400 / batchesADay;  // simulated seconds between batches
    sockaddr_storage from{};
    auto& four = reinterpret_cast<sockaddr_in&>(from);
    four.sin_family = AF_INET;
    four.sin_port = htons(40000);
    four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint64_t sequence = 0;
    std::printf("%d simulated days of %lld reports a day, kept 1 day, in %s\n", days, batchesADay * kDatagramsABatch *
                kReportsADatagram, path.c_str());
    std::printf("%4s %12s %14s %12s %16s %10s\n", "day", "reports kept", "database bytes", "WAL bytes",
                "longest prune ms", "seconds");
    for (int day = 1; day <= days; ++day) {
        auto dayStart = std::chrono::steady_clock::now();
        double longest = 0;
        for (long long b = 0; b < batchesADay; ++b) {
            int64_t now = start + (day - 1) * 86400LL + b * every;
            std::string texts[kDatagramsABatch];
            for (std::string& text : texts) {
                text = MakeDatagram(++sequence, now);
                Datagram datagram{text, text.size(), from, sizeof(sockaddr_in), LocalAddress{}, now};
                collector.Take(datagram, now * 1000);
            }
            collector.Finish(now * 1000);
            // One step a batch, as the loop takes them.
            if (pruner.Due() <= now) {
                auto before = std::chrono::steady_clock::now();
                pruner.Step(now);
                longest = std::max(longest, Seconds(std::chrono::steady_clock::now() - before) * 1000);
            }
        }
        std::error_code failed;
        auto wal = std::filesystem::file_size(path + "-wal", failed);
        std::printf("%4d %12lld %14lld %12lld %16.2f %10.2f\n", day, Kept(*store), static_cast<long long>(store->Bytes()),
                    failed ? -1LL : static_cast<long long>(wal), longest, Seconds(std::chrono::steady_clock::now() - dayStart));
        std::fflush(stdout);
    }
    store.reset();
    for (const char* end : {"", "-wal", "-shm", "-index", "-index-wal", "-index-shm"}) std::filesystem::remove(path + end);
    return 0;
}
