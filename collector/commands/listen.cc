// The listening command: the socket, the store's writer and the collector
// wired together in one loop, which waits for whatever is due first (a
// datagram, a job the writer did, the counts, a step of pruning) and
// hands the writer its jobs; only the writer touches the store.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "collector.h"
#include "commands.h"
#include "database_health.h"
#include "http_server.h"
#include "live_counts.h"
#include "pruner.h"
#include "receiver.h"
#include "open_store.h"
#include "store.h"
#include "stop_signals.h"
#include "store_writer.h"

namespace {

int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PrintCounts(const CollectorCounts& counts, uint64_t dropped, bool storing) {
    std::string line = "reports " + std::to_string(counts.reports) + ", datagrams " +
                       std::to_string(counts.datagrams) + ", senders " +
                       (counts.senders.Exact() ? "" : "more than ") + std::to_string(counts.senders.Count()) +
                       ", malformed " + std::to_string(counts.malformed) + ", dropped " + std::to_string(dropped) +
                       ", repeated " + std::to_string(counts.repeated);
    if (storing) line += ", stored " + std::to_string(counts.stored) + ", duplicates " + std::to_string(counts.duplicates);
    if (storing && counts.ahead > 0) line += ", dated ahead " + std::to_string(counts.ahead);
    Say("%s", line.c_str());
}

// Waits up to milliseconds for one of the descriptors (-1: none) to be
// readable: with the batches held full, the sockets are left to the system.
int WaitFor(std::span<const int> wakes, int milliseconds) {
    pollfd wait[4];
    nfds_t count = 0;
    for (int fd : wakes) {
        if (fd >= 0 && count < std::size(wait)) wait[count++] = {fd, POLLIN, 0};
    }
    poll(wait, count, milliseconds);
    return 0;
}

// How long the socket may be waited for: until the first of the times due,
// each in milliseconds from now; -1 when none is.
int WaitMilliseconds(std::initializer_list<int64_t> dues) {
    int64_t wait = INT64_MAX;
    for (int64_t due : dues) wait = std::min(wait, due);
    if (wait == INT64_MAX) return -1;
    return static_cast<int>(std::clamp<int64_t>(wait, 0, INT_MAX));
}

// The counts for /metrics, handed to the HTTP server's thread after every
// batch, with the database's size as the writer last told it.
class CountsPublisher {
public:
    CountsPublisher(LiveCounts& live, const StoreWriter* writer) : live_(live), writer_(writer) {}

    void Publish(const Collector& collector, uint64_t dropped) {
        const CollectorCounts& counts = collector.counts();
        CountsSnapshot& out = snapshot_;
        out.reports = counts.reports;
        out.datagrams = counts.datagrams;
        out.repeated = counts.repeated;
        out.stored = counts.stored;
        out.duplicates = counts.duplicates;
        out.ahead = counts.ahead;
        for (size_t fault = 0; fault < kFaults; ++fault) out.malformed[fault] = collector.Refused(static_cast<Fault>(fault));
        out.dropped = dropped;
        out.senders = static_cast<long long>(counts.senders.Count());
        out.sendersExact = counts.senders.Exact();
        out.storing = writer_ != nullptr;
        out.commits = counts.commits;
        out.storeError = counts.storeError;
        if (writer_ != nullptr) out.databaseBytes = writer_->Bytes();
        live_.Publish(out);
    }

private:
    LiveCounts& live_;
    const StoreWriter* writer_;
    CountsSnapshot snapshot_;
};

// What the writer's health check found on the store's own connection, told
// when it changes: /healthz has its own check beside it (DatabaseHealth).
class HealthTeller {
public:
    void Tell(const std::string& health) {
        if (health == told_) return;
        if (!health.empty()) {
            Say("the database does not answer: %s", health.c_str());
        } else if (!told_.empty()) {
            Say("the database answers again");
        }
        told_ = health;
    }

private:
    std::string told_;
};

// A step of pruning goes to the writer when due, one at a time; what it
// did comes back to the pruner.
void Prune(Pruner& pruner, StoreWriter& writer, int64_t now) {
    if (writer.Pruning() && writer.PruneReady()) {
        StoreWriter::Pruned pruned = writer.CollectPruned();
        pruner.Stepped(now, pruned.fine, pruned.removed, pruned.error);
    }
    if (!writer.Pruning() && pruner.Due() <= now) writer.Prune(pruner.Before(now), Pruner::kStep);
}

// Milliseconds from now to a time due in seconds; INT64_MAX: never.
int64_t SecondsAhead(int64_t due, int64_t now) { return due == INT64_MAX ? INT64_MAX : (due - now) * 1000; }

}  // namespace


int Listen(const CollectorOptions& options) {
    std::string error;
    // Before the store's threads start, and every other.
    StopSignals signals;
    if (!signals.Open(error)) {
        Say("%s", error.c_str());
        return 1;
    }
    std::unique_ptr<ReportStore> store;
    if (!options.database.empty()) {
        store = OpenStore(options.database, StoreAccess::Writing, error);
        if (store == nullptr) {
            Say("cannot open the database '%s': %s", ShownDatabase(options.database).c_str(), error.c_str());
            return 1;
        }
    }
    Receiver receiver;
    std::string bound, notice;
    if (!receiver.Open(options.host, options.port, options.reusePort, bound, notice, error)) {
        Say("%s", error.c_str());
        return 1;
    }
    Say("listening on %s", bound.c_str());
    if (!notice.empty()) Say("%s", notice.c_str());
    Console& console = StandardConsole();
    // Every call of the store goes through health's watch, for /healthz.
    std::optional<DatabaseHealth> health;
    if (store != nullptr && options.http) health.emplace(*store, options.database);
    ReportStore* stored = health ? &health->store() : store.get();
    std::optional<StoreWriter> writer;
    if (store != nullptr) writer.emplace(*stored, true);
    StoreWriter* writing = writer ? &*writer : nullptr;
    std::optional<Collector> made;
    if (writing != nullptr) {
        made.emplace(options, *writing, receiver, console);
    } else {
        made.emplace(options, static_cast<ReportStore*>(nullptr), receiver, console);
    }
    Collector& collector = *made;
    LiveCounts live;
    CountsPublisher publisher(live, writing);
    CountsEndpoints endpoints(live, health ? &*health : nullptr);
    HttpServer server;
    if (options.http) {
        publisher.Publish(collector, receiver.Dropped());  // so that the first scrape shows every family
        if (!server.Start(options.httpHost, options.httpPort, endpoints, 2, bound, error)) {
            Say("%s", error.c_str());
            return 1;
        }
        Say("serving the counts on http://%s/metrics", bound.c_str());
    }
    std::optional<Pruner> pruner;
    if (store != nullptr) pruner.emplace(options.keepDays, console);
    HealthTeller told;
    int status = 0;
    int64_t nextCounts = options.statsEvery > 0 ? static_cast<int64_t>(std::time(nullptr)) + options.statsEvery
                                                : INT64_MAX;
    for (StopSignals::Came came; !came.stop && !collector.Done(); came = signals.Take()) {
        int64_t now = static_cast<int64_t>(std::time(nullptr)), steady = SteadyMilliseconds();
        if (came.counts || now >= nextCounts) {
            if (now >= nextCounts) nextCounts = now + options.statsEvery;
            PrintCounts(collector.counts(), receiver.Dropped(), store != nullptr);
        }
        collector.Tick(steady);
        if (pruner) Prune(*pruner, *writing, now);
        int64_t toTell = collector.Due() == INT64_MAX ? INT64_MAX : collector.Due() - steady;
        int64_t toPrune = !pruner || writing->Pruning() ? INT64_MAX : SecondsAhead(pruner->Due(), now);
        // What the writer's health check finds is told soon.
        int64_t toCheck = writing != nullptr ? StoreWriter::kHealthMillis : INT64_MAX;
        int wait = WaitMilliseconds({SecondsAhead(nextCounts, now), toTell, toPrune, toCheck});
        // Held full, the datagrams wait in the system until the commit ends.
        int wakes[] = {signals.Fd(), writing ? writing->WakeFd() : -1};
        int got = collector.Full() ? WaitFor(wakes, wait) : receiver.Receive(wait, wakes);
        if (got < 0) {
            Say("receiving failed: %s", std::strerror(errno));
            status = 1;
            break;
        }
        steady = SteadyMilliseconds();
        for (int i = 0; i < got && !collector.Done(); ++i) collector.Take(receiver[i], steady);
        bool finished = collector.Finish(steady);
        if (pruner) Prune(*pruner, *writing, static_cast<int64_t>(std::time(nullptr)));
        if (writing != nullptr) told.Tell(writing->Health());
        if (options.http) publisher.Publish(collector, receiver.Dropped());
        if (!finished) {
            status = 1;
            break;
        }
    }
    if (!collector.Close(SteadyMilliseconds())) status = 1;
    if (options.http) publisher.Publish(collector, receiver.Dropped());
    PrintCounts(collector.counts(), receiver.Dropped(), store != nullptr);
    if (collector.Abandoned()) {
        // The writer's thread is still in a commit that may never end, and
        // ending the writer waits for it: the process ends here.
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
