// What the receiving collector's /healthz tells of its database, beside
// the last batch's outcome: whether a call of its store (a commit, a step
// of pruning or tidying) has been under way for longer than a commit
// takes, as one does while the database server does not answer; and a
// check now and then, on a connection of its own, which finds a database
// gone while no batch comes to find it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "health_probe.h"
#include "store.h"
#include "watched_store.h"

// A call under way this long means the database does not answer.
constexpr auto kStalledCall = std::chrono::milliseconds(3000);
// How often an idle collector checks its database, and how long a check
// may take.
constexpr auto kCheckEvery = std::chrono::milliseconds(5000);

class DatabaseHealth {
public:
    // database: opened again for reading, for the checks.
    DatabaseHealth(ReportStore& store, std::string database);
    // The store to hand the writer and the pruner, so that their calls are watched.
    ReportStore& store() { return watched_; }
    // False with why while a call has stalled or the last check failed.
    bool Healthy(std::string& why) const;

private:
    bool Check(std::string& why);
    // A reader opened anew, kept if it answers.
    bool OpenAndCheck(std::string& why);

    WatchedStore watched_;
    std::string database_;
    std::unique_ptr<ReportStore> reader_;  // the checks' own, used on the probe's thread alone
    HealthProbe probe_;
};
