// For tests: a store that keeps nothing and answers every call well; a test
// overrides what it looks at.
#pragma once

#include "store.h"

class NullStore : public ReportStore {
public:
    StoreResult Store(StoreBatch&, std::string&) override { return StoreResult::Committed; }
    bool Prune(int64_t, size_t, size_t& removed, std::string&) override {
        removed = 0;
        return true;
    }
    bool Query(const ReportQuery&, const std::function<bool(const StoredReport&)>&, std::string&) override {
        return true;
    }
    bool Summarize(int64_t, Summary&, std::string&) override { return true; }
    bool Activity(int64_t, int64_t, std::vector<ActivityRow>&, std::string&) override { return true; }
    bool Healthy(std::string&) override { return true; }
    int64_t Bytes() override { return 0; }
    bool Count(long long& reports, std::string&) override {
        reports = 0;
        return true;
    }
};
