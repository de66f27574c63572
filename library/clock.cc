#include "clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace {

int64_t SystemSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t (*clock_now)() = SystemSeconds;
int64_t (*milliseconds_now)() = SteadyMilliseconds;

}  // namespace

int64_t NowSeconds() { return clock_now(); }

int64_t NowMilliseconds() { return milliseconds_now(); }

int64_t NowMillisecondsRoughly() {
    if (milliseconds_now != SteadyMilliseconds) return milliseconds_now();
#ifdef CLOCK_MONOTONIC_COARSE
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
#endif
    return SteadyMilliseconds();
}

int64_t NowMicroseconds() {
    if (milliseconds_now != SteadyMilliseconds) return milliseconds_now() * 1000;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMilliseconds(int64_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void SetClockForTesting(int64_t (*now)()) { clock_now = now != nullptr ? now : SystemSeconds; }

void SetMillisecondClockForTesting(int64_t (*now)()) {
    milliseconds_now = now != nullptr ? now : SteadyMilliseconds;
}
