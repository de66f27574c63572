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
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
    state_ = State::Handed;
    if (!thread_.joinable()) {
        lock.unlock();
        Commit();
        return;
    }
    lock.unlock();
    changed_.notify_all();
}

bool StoreWriter::Ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::Done;
}

bool StoreWriter::Wait(int milliseconds) {
    if (wake_ >= 0 && !Ready()) {
        pollfd wait{wake_, POLLIN, 0};
        poll(&wait, 1, milliseconds);
    }
    return Ready();
}

StoreWriter::Outcome StoreWriter::Collect(StoreBatch& batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return state_ == State::Done; });
    std::swap(batch_, batch);
    batch_.Clear();
    state_ = State::Idle;
    if (wake_ >= 0) {
        uint64_t count;
        while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    busy_ = false;
    return std::move(outcome_);
}

void StoreWriter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return state_ == State::Handed || stopping_; });
        if (state_ != State::Handed) return;
        lock.unlock();
        Commit();
        lock.lock();
    }
}

// On the thread that has the store: what it did goes back under the lock,
// and wake_ is made readable under it too, so that Collect, which clears
// it, never runs between the two.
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
        outcome_ = std::move(outcome);
        state_ = State::Done;
        if (wake_ >= 0) {
            uint64_t one = 1;
            while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
    }
    changed_.notify_all();
}
