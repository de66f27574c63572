// The wait, apart from the rest of the platform layer so that fuzzers and
// tests can link one that does not sleep.
#include <windows.h>

#include "platform.h"

void SleepMilliseconds(uint64_t milliseconds) {
    // Sleep takes 32 bits, and INFINITE among them, so long waits go in steps.
    constexpr DWORD kStep = 0x7FFFFFFF;
    for (; milliseconds > kStep; milliseconds -= kStep) Sleep(kStep);
    Sleep(static_cast<DWORD>(milliseconds));
}
