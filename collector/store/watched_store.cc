/*
 * Passes each call on to another store unchanged, keeping the call's start in an atomic that
 * UnderWay reads from another thread. There is one start for the whole object, so timed calls must
 * come one at a time: an overlapping one would replace the start, and the first to end would clear
 * it.
 */
#include "watched_store.h"

WatchedStore::Timing::Timing(std::atomic<int64_t>& since) : since_(since) {
    int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    // 0 means no call is under way, so a clock reading of 0 is kept as 1, one tick off.
    since_.store(now != 0 ? now : 1, std::memory_order_release);
}

std::chrono::steady_clock::duration WatchedStore::UnderWay() const {
    // Loaded once, so a call that ends meanwhile cannot turn the start into 0 after the check. A
    // start at 5 s read at 8 s gives 3 s.
    int64_t since = since_.load(std::memory_order_acquire);
    if (since == 0) return {};
    auto began = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
    return std::chrono::steady_clock::now() - began;
}

StoreResult WatchedStore::Store(StoreBatch& batch, std::string& error) {
    // Named, so that it lives until the store has returned; a temporary would end at once.
    Timing timing(since_);
    return store_.Store(batch, error);
}

bool WatchedStore::Prune(int64_t before, size_t most, size_t& removed, std::string& error) {
    Timing timing(since_);
    return store_.Prune(before, most, removed, error);
}

bool WatchedStore::Query(const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
                         std::string& error) {
    Timing timing(since_);
    return store_.Query(query, each, error);
}

bool WatchedStore::Summarize(int64_t now, Summary& summary, std::string& error) {
    Timing timing(since_);
    return store_.Summarize(now, summary, error);
}

bool WatchedStore::Activity(int64_t since, int64_t until, std::vector<ActivityRow>& rows, std::string& error) {
    Timing timing(since_);
    return store_.Activity(since, until, rows, error);
}

bool WatchedStore::Count(long long& reports, std::string& error) {
    Timing timing(since_);
    return store_.Count(reports, error);
}

bool WatchedStore::Healthy(std::string& error) {
    Timing timing(since_);
    return store_.Healthy(error);
}

int64_t WatchedStore::Bytes() {
    Timing timing(since_);
    return store_.Bytes();
}

bool WatchedStore::Tidy() {
    Timing timing(since_);
    return store_.Tidy();
}

bool WatchedStore::Names(NameKind kind, std::vector<std::string>& names, std::string& error) {
    Timing timing(since_);
    return store_.Names(kind, names, error);
}
