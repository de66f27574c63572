// A store whose every call is timed while it runs, so that another thread
// can tell a commit (or a step of pruning or tidying) that has not ended
// for seconds: a database server that stopped answering.
#pragma once

#include <atomic>
#include <chrono>

#include "store.h"

class WatchedStore : public ReportStore {
public:
    explicit WatchedStore(ReportStore& store) : store_(store) {}

    // How long the call under way has run; zero when none is.
    std::chrono::steady_clock::duration UnderWay() const;

    StoreResult Store(StoreBatch& batch, std::string& error) override;
    bool Prune(int64_t before, size_t most, size_t& removed, std::string& error) override;
    bool Query(const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
               std::string& error) override;
    bool Summarize(int64_t now, Summary& summary, std::string& error) override;
    bool Activity(int64_t since, int64_t until, std::vector<ActivityRow>& rows, std::string& error) override;
    bool Count(long long& reports, std::string& error) override;
    bool Healthy(std::string& error) override;
    int64_t Bytes() override;
    bool Tidy() override;
    bool Names(NameKind kind, std::vector<std::string>& names, std::string& error) override;
    void LimitReads(int milliseconds) override { store_.LimitReads(milliseconds); }

private:
    // Marks a call under way for as long as it lives.
    class Timing {
    public:
        explicit Timing(std::atomic<int64_t>& since);
        ~Timing() { since_.store(0, std::memory_order_release); }

    private:
        std::atomic<int64_t>& since_;
    };

    ReportStore& store_;
    // When the call under way began, in the steady clock's ticks; 0: none is.
    std::atomic<int64_t> since_{0};
};
