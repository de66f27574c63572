// The store's one owner: a thread of its own (the writer) that alone
// touches the store, taking jobs from the receiving loop: a batch to
// commit, a step of pruning, and, while nothing else comes for a second,
// the health check. One batch commits while the loop gathers the next, so
// that receiving never waits on the disk, and the more comes while a
// commit runs, the more the next one carries; a batch is given back as
// soon as its commit returned (what the store derives from it is its own
// business, off this path).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "store.h"

class StoreWriter {
public:
    struct Outcome {
        StoreResult result = StoreResult::Committed;
        std::string error;  // why it was not stored
        double seconds = 0;  // how long the store took
    };
    struct Pruned {
        bool fine = true;
        size_t removed = 0;
        std::string error;
    };

    // The health check runs after this long without a job.
    static constexpr int kHealthMillis = 1000;

    // threaded false (or no wake to be had from the system): each job is
    // done as it is handed over, in the caller's thread, and there is no
    // health check. The store is the writer's from then on.
    StoreWriter(ReportStore& store, bool threaded);
    // Commits what is handed over first.
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Takes the batch's contents to commit them, leaving it empty; only
    // when no batch is handed over.
    void Hand(StoreBatch& batch);
    // A batch is handed over and not yet taken back.
    bool Busy() const { return busy_; }
    // The batch handed over is committed or refused: Collect will not wait.
    bool Ready();
    // Waits up to milliseconds for Ready.
    bool Wait(int milliseconds);
    // Waits for the batch handed over and gives it back, marked as the
    // store marked it, with what became of it.
    Outcome Collect(StoreBatch& batch);

    // A step of pruning, taken after the batch handed over, if any; only
    // when none is under way.
    void Prune(int64_t before, size_t most);
    bool Pruning() const { return pruning_; }
    bool PruneReady();
    // What the step did; only once PruneReady.
    Pruned CollectPruned();

    // Readable while a batch or a step of pruning is done and not yet
    // collected, for a poll beside the socket; -1 without a thread.
    int WakeFd() const { return wake_; }
    // The bytes the database takes, as the store last told after a commit,
    // at most once a second.
    int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // Why the store did not answer its last health check (empty: it did,
    // or a batch committed since).
    std::string Health();

private:
    void Run();
    void Commit();
    void PruneStep();
    void Check();
    void Wake();

    ReportStore& store_;
    bool busy_ = false, pruning_ = false;  // the loop's own: handed over and not yet collected
    // The thread's and the loop's, under mutex_ only: a batch is Handed to
    // the thread, Done and the loop's again; so is a step of pruning.
    // wake_ counts what is done and not collected.
    enum class State { Idle, Handed, Done };
    std::mutex mutex_;
    std::condition_variable changed_;
    State batchState_ = State::Idle, pruneState_ = State::Idle;
    bool stopping_ = false;
    StoreBatch batch_;
    Outcome outcome_;
    int64_t pruneBefore_ = 0;
    size_t pruneMost_ = 0;
    Pruned pruned_;
    std::string health_;
    int wake_ = -1;
    std::atomic<int64_t> bytes_;
    int64_t bytesAt_ = 0;  // seconds since the epoch, when bytes_ was asked for
    std::thread thread_;
};
