#include "senders.h"

#include <cstring>

namespace {

// FNV-1a, then a finalizer: the addresses are short, and a count needs no
// more than telling them apart.
uint64_t Hash(const void* address, size_t length) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    auto bytes = static_cast<const unsigned char*>(address);
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return hash | 1;  // never 0, the free slot
}

}  // namespace

void SenderCount::Add(const void* address, size_t length) {
    if (more_) return;
    if (slots_ == nullptr) slots_ = std::make_unique<uint64_t[]>(kSlots);
    uint64_t hash = Hash(address, length);
    for (size_t slot = hash & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
        if (slots_[slot] == hash) return;
        if (slots_[slot] == 0) {
            if (count_ == kMaxExact) {
                more_ = true;
            } else {
                slots_[slot] = hash;
                ++count_;
            }
            return;
        }
    }
}
