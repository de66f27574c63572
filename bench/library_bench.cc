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
// Of the benchmark's own thread: the receiver's and the lookup's are not the calls'.
thread_local size_t allocations = 0;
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
// than the duplicate table remembers, so every call takes the whole path. The
// receiver acknowledges, as the collector does.
void BM_SeenCallsign(benchmark::State& state) {
    AcknowledgingReceiver sink;
    VextalInitialize(U("127.0.0.1").c_str(), U(sink.PortText()).c_str());
    std::vector<Units> remotes;
    for (uint64_t n = 0; n < 17576; ++n) remotes.push_back(Remote(n * 7919));
    // A round of every callsign first, so that what the library keeps
    // (buffers, tables) is there: what follows is its steady state.
    for (const Units& remote : remotes) VextalSeenCallsign(remote.c_str(), kLocal.c_str(), 0x81);
    StatisticsRecord before;
    VextalGetStatistics(&before, sizeof before);
    long long bytes = sink.Bytes(), reports = sink.Reports(), received = sink.Datagrams();
    size_t next = 0, allocated = allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(VextalSeenCallsign(remotes[next].c_str(), kLocal.c_str(), 0x81));
        if (++next == remotes.size()) next = 0;
    }
    allocated = allocations - allocated;
    StatisticsRecord record;
    VextalGetStatistics(&record, sizeof record);
    VextalUninitialize();
    state.counters["received/sent"] = static_cast<double>(sink.Datagrams() - received) / (record.sent - before.sent);
    bytes = sink.Bytes() - bytes;
    reports = sink.Reports() - reports;
    auto iterations = static_cast<double>(state.iterations());
    state.counters["reports/s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
    state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(record.sent - before.sent),
                                                       benchmark::Counter::kIsRate);
    state.counters["allocs/report"] = static_cast<double>(allocated) / iterations;
    state.counters["bytes/report"] = reports > 0 ? static_cast<double>(bytes) / static_cast<double>(reports) : 0;
    state.counters["discarded"] = record.discarded - before.discarded;
}
BENCHMARK(BM_SeenCallsign);
// The same path a fixed number of times, so that a count of instructions
// (bench/library_builds.py --instructions) covers the same calls in any build.
BENCHMARK(BM_SeenCallsign)->Name("BM_SeenCallsign/fixed")->Iterations(100000);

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

// Two local stations reporting in turn, as two receivers served by one
// program do, against the same reports in blocks of one station: the
// datagrams each report takes.
double DatagramsPerReport(bool inTurn) {
    constexpr int kReports = 4000;
    const Units stations[] = {Comma({"callsign", "W1AW", "locator", "FN31"}),
                              Comma({"callsign", "W2AW", "locator", "FN20"})};
    AcknowledgingReceiver sink;
    VextalInitialize(U("127.0.0.1").c_str(), U(sink.PortText()).c_str());
    for (int n = 0; n < kReports; ++n) {
        int station = inTurn ? n % 2 : n * 2 / kReports;
        VextalSeenCallsign(Remote(static_cast<uint64_t>(n)).c_str(), stations[station].c_str(), 0x81);
    }
    VextalUninitialize();
    return static_cast<double>(sink.Datagrams()) / static_cast<double>(sink.Reports());
}

void BM_StationsInTurn(benchmark::State& state) {
    double blocks = 0, inTurn = 0;
    for (auto _ : state) {
        blocks = DatagramsPerReport(false);
        inTurn = DatagramsPerReport(true);
    }
    state.counters["datagrams/report in blocks"] = blocks;
    state.counters["datagrams/report in turn"] = inTurn;
    state.counters["in turn / in blocks"] = inTurn / blocks;
}
BENCHMARK(BM_StationsInTurn)->Iterations(1)->Unit(benchmark::kMillisecond);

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
