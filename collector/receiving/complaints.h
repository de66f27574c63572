// Datagrams refused, told to the operator at most once a second for each
// cause: the first at once, those that follow within its second as one
// line with their count and the last of them. So junk cannot flood a log,
// and nothing refused goes untold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console.h"
#include "decoder.h"

class Complaints {
public:
    static constexpr int64_t kQuiet = 1000;  // milliseconds between two lines of a cause

    // A datagram of size bytes from sender, refused for fault and why; now
    // in milliseconds of a steady clock, as for every call here.
    void Add(Fault fault, int64_t now, size_t size, std::string_view sender, std::string_view why);
    // Says the counts held whose quiet time has passed by now.
    void Tick(int64_t now);
    // Says every count held, at the end.
    void Flush();
    // When Tick has something to say; INT64_MAX: nothing is held.
    int64_t Due() const;
    long long Count(Fault fault) const { return causes_[static_cast<size_t>(fault)].total; }

    explicit Complaints(Console& console) : console_(console) {}

private:
    struct Cause {
        int64_t said = INT64_MIN / 2;  // when its last line was said
        long long total = 0;
        long long held = 0;  // refused since that line, not yet told
        size_t size = 0;     // of the last held, and where it came from and why
        std::string sender, why;
    };
    void SayHeld(Fault fault, Cause& cause, int64_t now);

    Console& console_;
    Cause causes_[kFaults];
    std::string line_;
};
