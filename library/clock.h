// The library's sources of time, so that tests can move them.
#pragma once

#include <cstdint>

// Seconds since the Unix epoch: the time a report carries.
int64_t NowSeconds();

// Milliseconds of a clock that only goes forward: for round trips and timeouts.
int64_t NowMilliseconds();

// The same clock as the system keeps it for those who can take its last
// tick (a few milliseconds) for now, at a fifth of the cost; tests move it
// as they move NowMilliseconds.
int64_t NowMillisecondsRoughly();

// Microseconds of the same clock, for paces finer than a millisecond; the
// tests' millisecond clock moves it too.
int64_t NowMicroseconds();

// Waits so long on the caller's thread, whatever clock the tests set.
void SleepMilliseconds(int64_t milliseconds);

// Replace the clocks; null restores the system's.
void SetClockForTesting(int64_t (*now)());
void SetMillisecondClockForTesting(int64_t (*now)());
