// Stores for reading, one for each request answered at once: a store is
// used by one thread at a time, and the web view's threads answer many
// requests together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

class StorePool {
public:
    using Opener = std::function<std::unique_ptr<ReportStore>(std::string& error)>;

    // first is open already; open makes more, up to most in all.
    StorePool(std::unique_ptr<ReportStore> first, Opener open, size_t most);
    // One store, taken by each caller in turn.
    explicit StorePool(ReportStore& only);
    StorePool(const StorePool&) = delete;
    StorePool& operator=(const StorePool&) = delete;

    class Lease {
    public:
        Lease() = default;
        Lease(StorePool* pool, ReportStore* store) : pool_(pool), store_(store) {}
        Lease(Lease&& other) noexcept : pool_(other.pool_), store_(other.store_) { other.store_ = nullptr; }
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (store_ != nullptr) pool_->Return(store_);
        }
        explicit operator bool() const { return store_ != nullptr; }
        ReportStore& operator*() const { return *store_; }
        ReportStore* operator->() const { return store_; }

    private:
        StorePool* pool_ = nullptr;
        ReportStore* store_ = nullptr;
    };

    // A store of the caller's own until the lease ends: an idle one, one
    // opened while fewer than most are, or the next given back; an empty
    // lease, with error, when none could be opened.
    Lease Borrow(std::string& error);

private:
    void Return(ReportStore* store);

    Opener open_;
    size_t most_;
    // Every store made, and those no lease holds; opening_ counts those
    // being made, outside the lock. Changed under mutex_.
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<ReportStore>> owned_;
    std::vector<ReportStore*> idle_;
    size_t opening_ = 0;
};
