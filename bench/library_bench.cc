// The library's hot path: reports a second through VextalSeenCallsign with
// varied callsigns to a UDP sink on loopback, CPU time and heap allocations
// a report, bytes a report on the wire, and the heap a full buffer takes.
//
// It drives the library through its six operations only, so that the same
// program measures any build of it: bench/library_builds.py runs it against
// this tree's library and an earlier one's, side by side.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lock.h"
#include "loopback_receiver.h"
#include "units.h"
#include "vextal.h"

// Every allocation of the program, the library's among them (the library
// takes operator new from here), is counted. GCC takes the free of what this
// new returned for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
size_t allocations = 0;
}  // namespace

void* operator new(size_t size) {
    ++allocations;
    if (void* block = std::malloc(size > 0 ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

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
    int64_t bytes = 0, datagrams = 0;
    size_t ours = 0;  // the allocations of the sink's reading, which are not the library's
    auto drain = [&] {
        size_t start = allocations;
        for (const std::string& datagram : sink.Receive(0)) {
            bytes += static_cast<int64_t>(datagram.size());
            ++datagrams;
        }
        ours += allocations - start;
    };
    // A round of every callsign first, so that what the library keeps
    // (buffers, tables) is there: what follows is its steady state.
    for (const Units& remote : remotes) VextalSeenCallsign(remote.c_str(), kLocal.c_str(), 0x81);
    drain();
    bytes = datagrams = 0;
    ours = 0;
    StatisticsRecord before;
    VextalGetStatistics(&before, sizeof before);
    size_t next = 0, allocated = allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(VextalSeenCallsign(remotes[next].c_str(), kLocal.c_str(), 0x81));
        if (++next == remotes.size()) {
            next = 0;
            state.PauseTiming();  // the sink's reading is not the library's work
            drain();
            state.ResumeTiming();
        }
    }
    allocated = allocations - allocated - ours;
    StatisticsRecord record;
    VextalGetStatistics(&record, sizeof record);
    VextalUninitialize();
    drain();
    int64_t reports = int64_t{record.sentA} + record.sentB - before.sentB - before.sentA;
    auto iterations = static_cast<double>(state.iterations());
    state.counters["reports/s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
    state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(record.sent - before.sent),
                                                       benchmark::Counter::kIsRate);
    state.counters["allocs/report"] = static_cast<double>(allocated) / iterations;
    state.counters["bytes/report"] = reports > 0 ? static_cast<double>(bytes) / static_cast<double>(reports) : 0;
    state.counters["discarded"] = record.discarded - before.discarded;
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

// The buffer filled to its 10,000 reports while no server can be reached,
// with its duplicate table.
void BM_FullBuffer(benchmark::State& state) {
    std::vector<Units> remotes;
    for (uint64_t n = 0; n < 10000; ++n) remotes.push_back(Remote(n));
    for (auto _ : state) {
        double before = HeapBytes();
        VextalInitialize(U("unreachable.invalid").c_str(), nullptr);
        for (const Units& remote : remotes) VextalSeenCallsign(remote.c_str(), kLocal.c_str(), 0x81);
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

// What taking and giving back the library's lock costs a call when no other
// thread holds it: the same code as the library's, linked in here.
void BM_UncontendedLock(benchmark::State& state) {
    for (auto _ : state) {
        LockLibrary();
        UnlockLibrary();
    }
}
BENCHMARK(BM_UncontendedLock);

}  // namespace

BENCHMARK_MAIN();
