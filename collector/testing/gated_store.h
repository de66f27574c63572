// For tests: a store whose every commit, on the writer's thread, waits for
// the test to answer it; it writes down what each commit held.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "null_store.h"

class GatedStore : public NullStore {
public:
    StoreResult Store(StoreBatch& batch, std::string& error) override {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string event = "store";
        for (size_t r = 0; r < batch.Reports(); ++r) event += " " + std::string(batch.Report(r).callsign);
        begun_.push_back(event);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !answers_.empty() || released_; });
        if (answers_.empty()) return StoreResult::Committed;
        auto [result, why] = answers_.front();
        answers_.pop_front();
        error = why;
        return result;
    }
    void Answer(StoreResult result, std::string why = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.emplace_back(result, why);
        changed_.notify_all();
    }
    // Every commit from now on is answered Committed, unasked: a test that
    // failed halfway leaves no commit waiting.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Once at least count commits began: what each held.
    std::vector<std::string> Begun(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return begun_.size() >= count; });
        return begun_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> begun_;
    std::deque<std::pair<StoreResult, std::string>> answers_;
    bool released_ = false;
};

