/*
 * Step asks the store for one bounded prune and passes the outcome to Stepped, which alone moves
 * due_, so steps taken by the store's owner follow the same schedule.
 */
#include "pruner.h"

#include <string>

Pruner::Pruner(ReportStore& store, long long keepDays, Console& console) : Pruner(keepDays, console) {
    store_ = &store;
}

Pruner::Pruner(long long keepDays, Console& console)
    : store_(nullptr), keep_(keepDays * 86400), console_(console), due_(keepDays > 0 ? 0 : INT64_MAX) {}

void Pruner::Step(int64_t now) {
    if (now < due_ || store_ == nullptr) return;
    size_t removed = 0;
    std::string error;
    bool fine = store_->Prune(Before(now), kStep, removed, error);
    Stepped(now, fine, removed, error);
}

void Pruner::Stepped(int64_t now, bool fine, size_t removed, const std::string& error) {
    if (!fine) {
        // Told once per run of failures, as failing_ stays set until a step works; the retry comes
        // kEvery seconds later.
        if (!failing_) console_.Notice("cannot forget old reports: " + error + "; tried again every minute");
        failing_ = true;
        due_ = now + kEvery;
        return;
    }
    if (failing_) console_.Notice("old reports are forgotten again");
    failing_ = false;
    // A full step leaves more to forget: the next goes after the next batch.
    due_ = removed >= kStep ? now : now + kEvery;
}
