// The wait, and the requests to stop that end it, apart from the rest of the
// platform layer so that fuzzers and tests can link a wait that does not sleep.
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "platform.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t stop_requested = 0;

void OnStopSignal(int) {
    stop_requested = 1;
    // The run now closes; a second request ends the process at once.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal : kStopSignals) sigaction(signal, &plain, nullptr);
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) sigaddset(&set, signal);
    return set;
}

uint64_t MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace

void CatchStopRequests() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;  // no SA_RESTART: a wait for input ends too
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

bool StopRequested() { return stop_requested != 0; }

void SleepMilliseconds(uint64_t milliseconds) {
    // The stop signals are held back but while ppoll waits, so that one
    // arriving between the look at the flag and the wait cannot be missed.
    sigset_t stops = StopSignals(), previous;
    sigprocmask(SIG_BLOCK, &stops, &previous);
    uint64_t deadline = MonotonicMilliseconds() + milliseconds;
    while (!stop_requested) {
        uint64_t now = MonotonicMilliseconds();
        if (now >= deadline) break;
        uint64_t left = deadline - now;
        timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        ppoll(nullptr, 0, &wait, &previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}
