/*
 * Lends each store to one borrower at a time, opening more on demand up to a limit; the end of a
 * Lease calls Return, which wakes one waiter.
 */
#include "store_pool.h"

StorePool::StorePool(std::unique_ptr<ReportStore> first, Opener open, size_t most)
    : open_(std::move(open)), most_(most) {
    // Taken before the move below leaves first null.
    idle_.push_back(first.get());
    owned_.push_back(std::move(first));
}

// Without an opener owned_ stays empty: the caller keeps the store, which must outlive the pool's
// use of it.
StorePool::StorePool(ReportStore& only) : most_(1) { idle_.push_back(&only); }

StorePool::Lease StorePool::Borrow(std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t made = open_ ? owned_.size() : 1;
    while (idle_.empty() && (!open_ || made + opening_ >= most_)) {
        returned_.wait(lock);
        made = open_ ? owned_.size() : 1;
    }
    if (!idle_.empty()) {
        ReportStore* store = idle_.back();
        idle_.pop_back();
        return Lease(this, store);
    }
    // Counted before unlocking, so that other borrowers do not open past most_ meanwhile.
    ++opening_;
    lock.unlock();
    std::unique_ptr<ReportStore> opened = open_(error);
    lock.lock();
    --opening_;
    if (opened == nullptr) {
        returned_.notify_one();  // another may wait for a store that will not come
        return Lease();
    }
    ReportStore* store = opened.get();
    owned_.push_back(std::move(opened));
    return Lease(this, store);
}

void StorePool::Return(ReportStore* store) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(store);
    }
    returned_.notify_one();
}
