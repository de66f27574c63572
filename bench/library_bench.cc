// The library's throughput: reports a second through VextalSeenCallsign,
// datagrams a second and bytes a report on the wire, and the memory a full
// buffer takes.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_receiver.h"
#include "units.h"
#include "vextal.h"

namespace {

// callsign,<varied>,locator,FN42,frequency,14070000 in the comma form.
Units Remote(uint64_t n) {
    char call[16];
    std::snprintf(call, sizeof call, "K%u%c%c%c", static_cast<unsigned>(n % 10), 'A' + static_cast<int>(n / 10 % 26),
                  'A' + static_cast<int>(n / 260 % 26), 'A' + static_cast<int>(n / 6760 % 26));
    return Comma({"callsign", call, "locator", "FN42", "frequency", "14070000"});
}

const Units kLocal = Comma({"callsign", "W1AW", "locator", "FN31"});

// Varied callsigns from one station, 17,576 of them before one repeats: more
// than the duplicate table remembers, so every call takes the whole path.
void BM_SeenCallsign(benchmark::State& state) {
    LoopbackReceiver sink;
    VextalInitialize(U("127.0.0.1").c_str(), U(sink.PortText()).c_str());
    std::vector<Units> remotes;
    for (uint64_t n = 0; n < 17576; ++n) remotes.push_back(Remote(n * 7919));
    size_t next = 0;
    int64_t bytes = 0, datagrams = 0;
    auto drain = [&] {
        for (const std::string& datagram : sink.Receive(0)) {
            bytes += static_cast<int64_t>(datagram.size());
            ++datagrams;
        }
    };
    for (auto _ : state) {
        benchmark::DoNotOptimize(VextalSeenCallsign(remotes[next].c_str(), kLocal.c_str(), 0x81));
        if (++next == remotes.size()) {
            next = 0;
            drain();
        }
    }
    StatisticsRecord record;
    VextalGetStatistics(&record, sizeof record);
    VextalUninitialize();
    drain();
    int64_t reports = int64_t{record.sentA} + record.sentB;
    state.counters["reports/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(record.sent), benchmark::Counter::kIsRate);
    state.counters["bytes/report"] = reports > 0 && datagrams == record.sent + 1
                                         ? static_cast<double>(bytes) / static_cast<double>(reports + record.buffered)
                                         : 0;
    state.counters["discarded"] = record.discarded;
}
BENCHMARK(BM_SeenCallsign);

// Bytes the heap has handed out and not taken back.
double HeapBytes() { return static_cast<double>(mallinfo2().uordblks); }

long PeakResidentKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    }
    if (status != nullptr) std::fclose(status);
    return kib;
}

// The buffer filled to its 10,000 reports while no server can be reached.
void BM_FullBuffer(benchmark::State& state) {
    for (auto _ : state) {
        double before = HeapBytes();
        VextalInitialize(U("unreachable.invalid").c_str(), nullptr);
        for (uint64_t n = 0; n < 10000; ++n) VextalSeenCallsign(Remote(n).c_str(), kLocal.c_str(), 0x81);
        double after = HeapBytes();
        StatisticsRecord record;
        VextalGetStatistics(&record, sizeof record);
        VextalUninitialize();
        state.counters["buffered"] = record.buffered;
        state.counters["heap KiB in use"] = (after - before) / 1024;
        state.counters["bytes/report held"] = (after - before) / record.buffered;
        state.counters["peak RSS KiB"] = static_cast<double>(PeakResidentKiB());
    }
}
BENCHMARK(BM_FullBuffer)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
