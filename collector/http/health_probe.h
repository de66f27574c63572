// A check of a database on a thread of its own, now and then or when
// asked, so that whoever asks whether it answers is told within a bound
// time: a check that runs longer than its patience is the answer itself,
// that the database does not answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct HealthVerdict {
    bool healthy = false;
    std::string why;  // why not
};

class HealthProbe {
public:
    using Clock = std::chrono::steady_clock;
    // True when the database answers; why says why not.
    using Check = std::function<bool(std::string& why)>;

    // After a check that failed, the next one by itself comes this soon.
    static constexpr std::chrono::milliseconds kAgainAfterFailure{1000};

    // every: how often it checks by itself, zero for only when asked.
    HealthProbe(Check check, std::chrono::milliseconds every, std::chrono::milliseconds patience);
    HealthProbe(const HealthProbe&) = delete;
    HealthProbe& operator=(const HealthProbe&) = delete;
    // Stop first where a check may never end.
    ~HealthProbe() { Stop(std::chrono::milliseconds::max()); }

    // The verdict of a check no older than fresh, started for it if need be
    // and waited for while it is within its patience.
    HealthVerdict Ask(std::chrono::milliseconds fresh);
    // The verdict as it stands, without waiting: the last check's, or that
    // the one under way has run past its patience.
    HealthVerdict Now() const;
    // Ends the thread, waiting up to wait for a check under way; false
    // when it is still in one, which the caller may only leave by ending
    // the process.
    bool Stop(std::chrono::milliseconds wait);

private:
    void Run();
    HealthVerdict Verdict(Clock::time_point now) const;

    Check check_;
    std::chrono::milliseconds every_, patience_;
    // The checks asked for, started and finished, and the last one's
    // verdict, changed under mutex_ by the thread alone (asked_ by askers).
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t asked_ = 0, started_ = 0, finished_ = 0;
    bool running_ = false, stopping_ = false, stopped_ = false;
    Clock::time_point runningSince_, checkedAt_;
    // Before the first check: healthy, as whoever starts a probe has just
    // opened the database.
    HealthVerdict last_{true, ""};
    std::thread thread_;
};
