/*
 * Add files a key under its span's own hash table and MayHold probes that table, answering true
 * for a span not covered, while size_ follows the sum over the tables.
 */
#include "recent_keys.h"

namespace {

constexpr size_t kFirstSlots = 1024;

}  // namespace

// The probe ends because Place leaves at least half the slots free; slots must not be empty, and
// Add places a key in every table it creates.
bool RecentKeys::Keys::Has(uint64_t key) const {
    if (key == 0) key = 1;
    size_t mask = slots.size() - 1;
    for (size_t i = key & mask;; i = (i + 1) & mask) {
        if (slots[i] == key) return true;
        if (slots[i] == 0) return false;
    }
}

bool RecentKeys::Keys::Place(uint64_t key) {
    if (key == 0) key = 1;
    // With 1024 slots the 512th key still fits; the 513th gives 1026 > 1024, so the table doubles
    // to 2048 and every key is placed anew under the wider mask.
    if ((size + 1) * 2 > slots.size()) {
        std::vector<uint64_t> kept(slots.empty() ? kFirstSlots : slots.size() * 2, 0);
        kept.swap(slots);
        size = 0;
        for (uint64_t k : kept) {
            if (k != 0) Place(k);
        }
    }
    size_t mask = slots.size() - 1;
    for (size_t i = key & mask;; i = (i + 1) & mask) {
        if (slots[i] == key) return false;
        if (slots[i] == 0) {
            slots[i] = key;
            ++size;
            return true;
        }
    }
}

void RecentKeys::Cover(int64_t from, int64_t to) {
    Drop();
    from_ = from;
    to_ = to;
}

void RecentKeys::Drop() {
    from_ = 1;
    to_ = 0;
    spans_.clear();
    size_ = 0;
}

void RecentKeys::Slide(int64_t from, int64_t to) {
    from_ = from;
    to_ = to;
    while (!spans_.empty() && spans_.begin()->first < from) {
        size_ -= spans_.begin()->second.size;
        spans_.erase(spans_.begin());
    }
}

void RecentKeys::Add(int64_t span, uint64_t key) {
    if (!Covers(span)) return;
    if (size_ >= kMost) {
        Drop();
        return;
    }
    if (spans_[span].Place(key)) ++size_;
}

bool RecentKeys::MayHold(int64_t span, uint64_t key) const {
    if (!Covers(span)) return true;
    auto keys = spans_.find(span);
    return keys != spans_.end() && keys->second.Has(key);
}
