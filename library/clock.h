// The library's one source of time, so that tests can move it.
#pragma once

#include <cstdint>

// Seconds since the Unix epoch.
int64_t NowSeconds();

// Replaces the clock; null restores the system's.
void SetClockForTesting(int64_t (*now)());
