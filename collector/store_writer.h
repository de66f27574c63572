// The hand-off of batches between the receiving loop and the thread that
// commits them: one batch commits while the loop gathers the next, so that
// receiving never waits on the disk, and the more comes while a commit
// runs, the more the next one carries.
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

    // threaded false (or no wake to be had from the system): a batch is
    // committed as it is handed over, in the caller's thread. The store is the writer's from then on: the caller
    // uses it only while nothing is handed over.
    StoreWriter(ReportStore& store, bool threaded);
    // Commits what is handed over first.
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Takes the batch's contents to commit them, leaving it empty; only
    // when nothing is handed over.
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
    // Readable once a batch is Ready, for a poll beside the socket; -1
    // without a thread.
    int WakeFd() const { return wake_; }
    // The bytes the database takes, as the store last told after a commit,
    // at most once a second.
    int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
    ReportStore& store() { return store_; }

private:
    enum class State { Idle, Handed, Done };

    void Run();
    void Commit();

    ReportStore& store_;
    bool busy_ = false;  // the loop's own: Hand was called and Collect not yet
    // Idle: the loop has the store and batch_ is empty. Handed: batch_ and the
    // store are the thread's. Done: outcome_ and batch_ are the loop's again,
    // and wake_ is readable until Collect. Changed under mutex_ only.
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Idle;
    bool stopping_ = false;
    StoreBatch batch_;
    Outcome outcome_;
    int wake_ = -1;
    std::atomic<int64_t> bytes_;
    int64_t bytesAt_ = 0;  // seconds since the epoch, when bytes_ was asked for
    std::thread thread_;
};
