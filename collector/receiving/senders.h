// How many different addresses datagrams came from, in bounded memory: a
// sender is only counted, and anyone can make up source addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class SenderCount {
public:
    static constexpr size_t kMaxExact = 10000;  // beyond this, "more than"

    // Counts the sender of these address bytes, if it is new.
    void Add(const void* address, size_t length);
    size_t Count() const { return count_; }
    // False once a sender beyond the kMaxExact counted came.
    bool Exact() const { return !more_; }

private:
    static constexpr size_t kSlots = 16384;  // a power of two above kMaxExact
    std::unique_ptr<uint64_t[]> slots_;      // hashes of the addresses counted; 0 is free
    size_t count_ = 0;
    bool more_ = false;
};
