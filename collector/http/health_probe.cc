/*
 * Runs a check on one thread and lets others wait for its verdict for a bounded time. Askers raise
 * asked_ and wait on changed_; Run starts a check, stores its verdict and wakes them. The counters
 * started_ and finished_ tell an asker whether the check it waits for is done. The state is shared
 * under mutex_, which is released while the check itself runs.
 */
#include "health_probe.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>

namespace {

std::string Seconds(std::chrono::steady_clock::duration span) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(span).count());
    return text;
}

}  // namespace

HealthProbe::HealthProbe(Check check, std::chrono::milliseconds every, std::chrono::milliseconds patience)
    : check_(std::move(check)), every_(every), patience_(patience) {
    // Signals go to the thread that waits for them.
    sigset_t all, kept;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the block has to come before the thread
    // starts and the old mask is put back after.
    pthread_sigmask(SIG_BLOCK, &all, &kept);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}

bool HealthProbe::Stop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    // The longest duration is waited for without a deadline, since adding it to the current time
    // would overflow.
    if (wait == std::chrono::milliseconds::max()) {
        changed_.wait(lock, [this] { return stopped_; });
    } else if (!changed_.wait_for(lock, wait, [this] { return stopped_; })) {
        return false;
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

void HealthProbe::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // With started_ at 3, an asker sets asked_ to 4 and a check is due; starting it makes both
        // 4, so several askers share one check.
        auto due = [this] { return stopping_ || asked_ > started_; };
        if (every_.count() == 0) {
            changed_.wait(lock, due);
        } else if (finished_ > 0) {
            // The first check at once; after one that failed, the next
            // within a second, so that a database back is seen soon.
            auto every = last_.healthy ? every_ : std::min<std::chrono::milliseconds>(every_, kAgainAfterFailure);
            changed_.wait_until(lock, checkedAt_ + every, due);
        }
        if (stopping_) break;
        running_ = true;
        runningSince_ = Clock::now();
        ++started_;
        // Without this, Now, Ask and Stop would block on the mutex for as long as a check hangs.
        lock.unlock();
        std::string why;
        bool healthy = check_(why);
        lock.lock();
        running_ = false;
        checkedAt_ = Clock::now();
        last_ = {healthy, healthy ? std::string() : why};
        finished_ = started_;
        changed_.notify_all();
    }
    stopped_ = true;
    changed_.notify_all();
}

// The caller holds mutex_.
HealthVerdict HealthProbe::Verdict(Clock::time_point now) const {
    if (running_ && now - runningSince_ >= patience_) {
        return {false, "it has not answered for " + Seconds(now - runningSince_)};
    }
    return last_;
}

HealthVerdict HealthProbe::Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Verdict(Clock::now());
}

HealthVerdict HealthProbe::Ask(std::chrono::milliseconds fresh) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto now = Clock::now();
    // The comparison is strict, so a fresh of zero never takes an old verdict; a failed one is
    // reused like a good one.
    if (finished_ > 0 && !running_ && now - checkedAt_ < fresh) return last_;
    // The check that answers: the one under way, or the next.
    uint64_t answering = running_ ? started_ : started_ + 1;
    if (!running_) {
        asked_ = started_ + 1;
        changed_.notify_all();
    }
    for (;;) {
        if (finished_ >= answering) return last_;
        now = Clock::now();
        if (running_ && now - runningSince_ >= patience_) return Verdict(now);
        auto until = running_ ? runningSince_ + patience_ : now + patience_;
        changed_.wait_until(lock, until);
        // Reached when the thread has not begun a check in time, as after Stop has ended it. If
        // one began meanwhile, the loop goes round and counts patience from that check's start.
        if (!running_ && finished_ < answering && Clock::now() >= until) {
            return {false, "no check could start within " + Seconds(patience_)};
        }
    }
}
