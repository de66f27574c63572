#include "database_health.h"

#include <cstdio>

#include "open_store.h"

DatabaseHealth::DatabaseHealth(ReportStore& store, std::string database)
    : watched_(store),
      database_(std::move(database)),
      probe_([this](std::string& why) { return Check(why); }, kCheckEvery, kStalledCall) {}

// A reader that fails is opened again at once: the one held may have the
// file that was at the path, or a connection the server dropped, while
// the database at the path answers; that is what is checked. Where
// neither answers, the one held says best what became of it ("was
// deleted or replaced").
bool DatabaseHealth::Check(std::string& why) {
    std::string again;
    bool answers = reader_ != nullptr ? reader_->Healthy(why) || OpenAndCheck(again) : OpenAndCheck(why);
    if (!answers) why = "it cannot be reached: " + why;
    return answers;
}

bool DatabaseHealth::OpenAndCheck(std::string& why) {
    reader_ = OpenStore(database_, StoreAccess::Reading, why);
    if (reader_ != nullptr && reader_->Healthy(why)) return true;
    reader_.reset();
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
