// The wait, apart from the rest of the platform layer so that fuzzers and
// tests can link one that does not sleep.
#include <cerrno>
#include <ctime>

#include "platform.h"

void SleepMilliseconds(uint64_t milliseconds) {
    timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}
