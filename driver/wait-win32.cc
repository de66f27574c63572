// The wait, and the requests to stop that end it, apart from the rest of the
// platform layer so that fuzzers and tests can link a wait that does not sleep.
#include <windows.h>

#include "platform.h"

namespace {

HANDLE stop_event = nullptr;  // set at the first request to stop
volatile LONG stop_requests = 0;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    // A second request: the system's own handler ends the process at once.
    if (InterlockedIncrement(&stop_requests) > 1) return FALSE;
    SetEvent(stop_event);
    // The process ends as soon as this returns from a close event; until
    // then the run closes, and its end ends the process.
    if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void CatchStopRequests() {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event != nullptr) SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() { return stop_requests > 0; }

void SleepMilliseconds(uint64_t milliseconds) {
    // The waits take 32 bits, and INFINITE among them, so long waits go in steps.
    constexpr DWORD kStep = 0x7FFFFFFF;
    while (milliseconds > 0 && !StopRequested()) {
        DWORD step = milliseconds > kStep ? kStep : static_cast<DWORD>(milliseconds);
        if (stop_event != nullptr) {
            if (WaitForSingleObject(stop_event, step) == WAIT_OBJECT_0) return;
        } else {
            Sleep(step);
        }
        milliseconds -= step;
    }
}
