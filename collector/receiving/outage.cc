/*
 * Condenses a run of failed commits into a few console lines. The first failure starts the clock,
 * given-up datagrams add to the totals, and the next commit prints both and resets them. kind_
 * doubles as the flag that an outage is under way.
 */
#include "outage.h"

#include <cstdio>

namespace {

std::string Reports(long long reports, long long datagrams) {
    return std::to_string(reports) + " reports in " + std::to_string(datagrams) + " datagrams";
}

}  // namespace

void Outage::Failed(StoreResult result, const std::string& error, int64_t now) {
    // Must come before kind_ changes, as Failing() reads it. A change from busy to failed thus
    // keeps the first start.
    if (!Failing()) since_ = now;
    error_ = error;
    if (result == kind_) return;
    kind_ = result;
    console_.Notice(std::string(result == StoreResult::Busy ? "cannot store reports, the database is busy: "
                                                            : "cannot store reports: ") +
                    error + "; receiving goes on, and what comes is held, unacknowledged, and tried again");
}

void Outage::GaveUp(long long reports) {
    ++datagrams_;
    reports_ += reports;
}

void Outage::Committed(int64_t now) {
    if (!Failing()) return;
    char seconds[32];
    // From milliseconds to seconds: 2500 gives "2.5".
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(now - since_) / 1000);
    std::string line = std::string("the database stores reports again, after ") + seconds + " s";
    if (datagrams_ > 0) line += "; " + Reports(reports_, datagrams_) + " could not be held meanwhile, nor acknowledged";
    console_.Notice(line);
    kind_ = StoreResult::Committed;
    datagrams_ = reports_ = 0;
}

void Outage::Close(long long datagrams, long long reports) {
    if (!Failing()) return;
    console_.Notice("the database still cannot store reports: " + error_ + "; " +
                    Reports(reports_ + reports, datagrams_ + datagrams) + " were not stored nor acknowledged");
}
