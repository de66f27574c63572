// When a report says nothing new: the same report again, taken by the
// library before it sends and by a collector's store before it keeps. Its
// key is the local station's callsign, the remote callsign (both in any
// ASCII case), the band of the frequency (band.h), the mode in any case,
// and the report's tentative and test flags.
#pragma once

#include <cstdint>

constexpr int64_t kDuplicateSeconds = 300;  // the same key again within this is a duplicate

// The flags of a report, as the library's header names them.
constexpr uint32_t kTentativeFlag = 0x40, kTestFlag = 0x80;
// The flags that join the key: a firm report after a tentative one, or a
// live one after a test, says more than the one before.
constexpr uint32_t kDuplicateFlags = kTentativeFlag | kTestFlag;

// A report dated further ahead of its coming than this, in seconds, stands
// outside the rule at a collector: it is kept, but it is no duplicate, and
// no report is a duplicate of it, so that no one can silence the reports
// still to come by dating one of theirs ahead.
constexpr int64_t kAheadSeconds = 60;
inline bool DatedAhead(int64_t time, int64_t received) {
    return time > received && time - received > kAheadSeconds;
}

// The times of the reports that one with time may duplicate, both ends
// included: less than kDuplicateSeconds from it, in whole seconds, cut at
// the ends of 64 bits (so that a time at an end is within its own reach).
struct DuplicateTimes {
    int64_t low, high;
    bool Holds(int64_t time) const { return time >= low && time <= high; }
};
inline DuplicateTimes DuplicateTimesOf(int64_t time) {
    constexpr int64_t reach = kDuplicateSeconds - 1;
    return {time < INT64_MIN + reach ? INT64_MIN : time - reach, time > INT64_MAX - reach ? INT64_MAX : time + reach};
}
