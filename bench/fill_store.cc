// Fills a database through the store's own interface with made-up reports
// received over the last hours, for the page's tests and benchmarks:
//   fill-store --db PATH --reports N [--hours H] [--now SECONDS] [--stations S]
// Local stations sit at fixed locators around the world (or, with
// --stations, S of them, ST0 to ST<S-1>, one report a datagram, taken in
// turn); the stations they hear come from a pool of callsigns, each with a
// locator of its own, on a few bands and modes. Prints how many were stored.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "store.h"

namespace {

struct Local {
    const char* callsign;
    const char* locator;
};
constexpr Local kLocals[] = {{"W1AW", "FN31pr"},  {"K6XX", "CM97"},  {"VE3ABC", "FN03"}, {"G4ABC", "IO91wm"},
                             {"DL1ABC", "JO62qm"}, {"JA1ABC", "PM95"}, {"VK2ABC", "QF56"}, {"ZS6ABC", "KG44"},
                             {"PY2ABC", "GG66"},  {"LU1ABC", "GF05"}, {"VU2ABC", "MK82"}, {"ZL2ABC", "RE78"}};
struct Band {
    const char* name;
    const char* frequency;
};
constexpr Band kBands[] = {{"20m", "14074000"}, {"40m", "7074000"},  {"30m", "10136000"},
                           {"15m", "21074000"}, {"80m", "3573000"},  {"10m", "28074000"}};
constexpr const char* kModes[] = {"FT8", "FT8", "FT8", "FT4", "CW", "WSPR"};
constexpr uint64_t kCallsigns = 50000;

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A callsign of the pool, and its locator: the same for every report of it.
void Remote(uint64_t n, std::string& callsign, std::string& locator) {
    static constexpr char kPrefixes[][3] = {"K", "W", "N", "G", "DL", "F", "JA", "VK", "PY", "ZS", "EA", "I"};
    uint64_t h = Mix(n);
    callsign = kPrefixes[h % 12];
    callsign += static_cast<char>('0' + n % 10);
    for (uint64_t rest = n / 10, i = 0; i < 3; ++i, rest /= 26) callsign += static_cast<char>('A' + rest % 26);
    h = Mix(h);
    locator = {static_cast<char>('A' + h % 18), static_cast<char>('C' + (h >> 8) % 14),
               static_cast<char>('0' + (h >> 16) % 10), static_cast<char>('0' + (h >> 24) % 10)};
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    long long reports = 0, hours = 24, stations = 0;
    auto now = static_cast<int64_t>(std::time(nullptr));
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--db") == 0) path = argv[i + 1];
        if (std::strcmp(argv[i], "--reports") == 0) reports = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--hours") == 0) hours = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--now") == 0) now = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--stations") == 0) stations = std::atoll(argv[i + 1]);
    }
    if (path.empty() || reports <= 0 || hours <= 0) {
        std::fprintf(stderr, "usage: fill-store --db PATH --reports N [--hours H] [--now SECONDS] [--stations S]\n");
        return 2;
    }
    std::string error;
    std::unique_ptr<ReportStore> store = OpenSqliteStore(path, StoreAccess::Writing, error);
    if (store == nullptr) {
        std::fprintf(stderr, "fill-store: %s\n", error.c_str());
        return 1;
    }
    StoreBatch batch;
    std::string callsign, locator, station, info, own, ownLocator;
    const int perDatagram = stations > 0 ? 1 : 10;
    long long stored = 0, made = 0;
    int64_t span = hours * 3600;
    while (stored < reports) {
        batch.Clear();
        long long taken = 0;  // reports in this batch
        for (int d = 0; d < 100 && stored + taken < reports; ++d) {
            // Received in order over the span, so that later ids are later reports.
            int64_t received = std::min(now - 1, now - span + static_cast<int64_t>((made * span) / reports));
            if (stations > 0) {
                own = "ST" + std::to_string(made % stations);
                Remote(Mix(made % stations), callsign, ownLocator);
            } else {
                const Local& local = kLocals[Mix(made / 10) % std::size(kLocals)];
                own = local.callsign;
                ownLocator = local.locator;
            }
            station = "{\"callsign\":\"" + own + "\",\"locator\":\"" + ownLocator + "\"}";
            batch.AddDatagram({0, 0, "192.0.2.1:40000", received});
            for (int r = 0; r < perDatagram && stored + taken < reports; ++r, ++made, ++taken) {
                uint64_t h = Mix(made);
                Remote(h % kCallsigns, callsign, locator);
                const Band& band = kBands[(h >> 20) % std::size(kBands)];
                const char* mode = kModes[(h >> 28) % std::size(kModes)];
                info = std::string("{\"locator\":\"") + locator + "\",\"frequency\":\"" + band.frequency +
                       "\",\"mode\":\"" + mode + "\"}";
                batch.AddReport({received, "192.0.2.1:40000", own, station, callsign, 0x01, received,
                                 band.name, mode, info});
            }
        }
        if (store->Store(batch, error) != StoreResult::Committed) {
            std::fprintf(stderr, "fill-store: %s\n", error.c_str());
            return 1;
        }
        for (size_t r = 0; r < batch.Reports(); ++r) stored += batch.Duplicate(r) ? 0 : 1;
    }
    std::printf("stored %lld reports over %lld hours\n", stored, hours);
    return 0;
}
