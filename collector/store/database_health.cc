#include "database_health.h"

#include <cstdio>

#include "open_store.h"

DatabaseHealth::DatabaseHealth(ReportStore& store, std::string database)
    : watched_(store),
      database_(std::move(database)),
      probe_([this](std::string& why) { return Check(why); }, kCheckEvery, kStalledCall) {}

// A reader that failed is opened again at the next check, so that a
// server that came back is seen at once.
bool DatabaseHealth::Check(std::string& why) {
    if (reader_ == nullptr) reader_ = OpenStore(database_, StoreAccess::Reading, why);
    if (reader_ != nullptr && reader_->Healthy(why)) return true;
    reader_.reset();
    why = "it cannot be reached: " + why;
    return false;
}

bool DatabaseHealth::Healthy(std::string& why) const {
    auto stalled = watched_.UnderWay();
    if (stalled >= kStalledCall) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(stalled).count());
        why = std::string("a call to it (a commit) has been under way for ") + seconds + " s";
        return false;
    }
    HealthVerdict verdict = probe_.Now();
    why = verdict.why;
    return verdict.healthy;
}
