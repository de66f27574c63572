// Forgets the reports and datagram numbers received before the days kept,
// a small step at a time between batches: a step holds the database, and
// receiving, for a few milliseconds at most, however much there is to
// forget, and the steps follow one another until nothing old is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console.h"
#include "store.h"

class Pruner {
public:
    static constexpr size_t kStep = 1000;  // rows forgotten a step, at most
    static constexpr int64_t kEvery = 60;  // seconds between looks once nothing old is left

    // keepDays 0: nothing is forgotten. Without a store, its steps are
    // taken by whoever owns the store (the store's writer), and told here.
    Pruner(ReportStore& store, long long keepDays, Console& console);
    Pruner(long long keepDays, Console& console);

    // When the next step is due, in seconds since the epoch, as every now
    // here; INT64_MAX: never.
    int64_t Due() const { return due_; }
    // What a step taken at now forgets: what was received before this.
    int64_t Before(int64_t now) const { return now - keep_; }
    // Takes a step on the store if one is due by now.
    void Step(int64_t now);
    // A step taken at now did this.
    void Stepped(int64_t now, bool fine, size_t removed, const std::string& error);

private:
    ReportStore* store_;
    int64_t keep_;  // seconds
    Console& console_;
    int64_t due_;
    bool failing_ = false;
};
