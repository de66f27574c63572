#include "store_writer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

StoreWriter::StoreWriter(ReportStore& store, bool threaded) : store_(store), bytes_(store.Bytes()) {
    bytesAt_ = static_cast<int64_t>(std::time(nullptr));
    if (!threaded) return;
    // A count of what is done: each collect takes one.
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
    // Without a wake the loop could not tell a commit's end while the
    // socket is quiet: it commits in its own thread then.
    if (wake_ < 0) return;
    // Signals go to the receiving loop, whose wait they end: the thread
    // starts with every signal blocked.
    sigset_t all, kept;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &kept);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}

StoreWriter::~StoreWriter() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    if (wake_ >= 0) close(wake_);
}

void StoreWriter::Hand(StoreBatch& batch) {
    busy_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    std::swap(batch_, batch);
    batch.Clear();
    batchState_ = State::Handed;
    lock.unlock();
    if (!thread_.joinable()) {
        Commit();
        return;
    }
    changed_.notify_all();
}

bool StoreWriter::Ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batchState_ == State::Done;
}

bool StoreWriter::Wait(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
        changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return batchState_ == State::Done; });
    }
    return batchState_ == State::Done;
}

StoreWriter::Outcome StoreWriter::Collect(StoreBatch& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return batchState_ == State::Done; });
    std::swap(batch_, batch);
    batch_.Clear();
    batchState_ = State::Idle;
    if (wake_ >= 0) {
        uint64_t count;
        while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    busy_ = false;
    return std::move(outcome_);
}

void StoreWriter::Prune(int64_t before, size_t most) {
    pruning_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pruneBefore_ = before;
        pruneMost_ = most;
        pruneState_ = State::Handed;
    }
    if (!thread_.joinable()) {
        PruneStep();
        return;
    }
    changed_.notify_all();
}

bool StoreWriter::PruneReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pruneState_ == State::Done;
}

StoreWriter::Pruned StoreWriter::CollectPruned() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pruneState_ == State::Done; });
    pruneState_ = State::Idle;
    if (wake_ >= 0) {
        uint64_t count;
        while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    pruning_ = false;
    return std::move(pruned_);
}

std::string StoreWriter::Health() {
    std::lock_guard<std::mutex> lock(mutex_);
    return health_;
}

// A step of pruning, handed over while a commit ran, goes before the next
// batch, so that steps and commits take turns however busy it is (a step
// is a few milliseconds); the health check waits for a second without
// either.
void StoreWriter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        bool job = changed_.wait_for(lock, std::chrono::milliseconds(kHealthMillis), [this] {
            return batchState_ == State::Handed || pruneState_ == State::Handed || stopping_;
        });
        if (pruneState_ == State::Handed && !stopping_) {
            lock.unlock();
            PruneStep();
        } else if (batchState_ == State::Handed) {
            lock.unlock();
            Commit();
        } else if (stopping_) {
            return;
        } else if (!job) {
            lock.unlock();
            Check();
        } else {
            continue;
        }
        lock.lock();
    }
}

// Under the lock, so that a collect, which takes one, never runs between
// what is done and its wake.
void StoreWriter::Wake() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// On the thread that has the store: what it did goes back under the lock,
// with its wake.
void StoreWriter::Commit() {
    Outcome outcome;
    auto start = std::chrono::steady_clock::now();
    outcome.result = store_.Store(batch_, outcome.error);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto now = static_cast<int64_t>(std::time(nullptr));
    if (now != bytesAt_) {
        bytes_.store(store_.Bytes(), std::memory_order_relaxed);
        bytesAt_ = now;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outcome.result == StoreResult::Committed) health_.clear();
        outcome_ = std::move(outcome);
        batchState_ = State::Done;
        Wake();
    }
    changed_.notify_all();
}

void StoreWriter::PruneStep() {
    Pruned pruned;
    pruned.fine = store_.Prune(pruneBefore_, pruneMost_, pruned.removed, pruned.error);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pruned_ = std::move(pruned);
        pruneState_ = State::Done;
        Wake();
    }
    changed_.notify_all();
}

void StoreWriter::Check() {
    std::string error;
    bool healthy = store_.Healthy(error);
    std::lock_guard<std::mutex> lock(mutex_);
    health_ = healthy ? "" : (error.empty() ? "it does not answer" : error);
}
