// A store that cannot commit, told to the operator when that starts, when
// its kind changes (busy, failed) and when it ends, never once a batch;
// what could not be held meanwhile is counted for the line that ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console.h"
#include "store.h"

class Outage {
public:
    explicit Outage(Console& console) : console_(console) {}

    // A batch was not stored; now in milliseconds of a steady clock.
    void Failed(StoreResult result, const std::string& error, int64_t now);
    // A datagram of reports could not be held, and is not acknowledged.
    void GaveUp(long long reports);
    void Committed(int64_t now);
    // At the end, with what is held still: says that the store still
    // fails, if it does.
    void Close(long long datagrams, long long reports);
    bool Failing() const { return kind_ != StoreResult::Committed; }

private:
    Console& console_;
    StoreResult kind_ = StoreResult::Committed;  // of the failure under way; Committed: none
    int64_t since_ = 0;
    long long datagrams_ = 0, reports_ = 0;  // given up since
    std::string error_;                      // the store's last word
};
