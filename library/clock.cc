#include "clock.h"

#include <ctime>

namespace {

int64_t SystemSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t (*clock_now)() = SystemSeconds;

}  // namespace

int64_t NowSeconds() { return clock_now(); }

void SetClockForTesting(int64_t (*now)()) { clock_now = now != nullptr ? now : SystemSeconds; }
