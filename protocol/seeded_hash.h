// Hashing what others choose (report fields, addresses, session numbers)
// over a seed drawn afresh in every process, so that no one can choose
// inputs that fall together in a table.
#pragma once

#include <cstdint>

#include "random.h"

// The finalizer of MurmurHash3: every bit of the input moves every bit of
// the output.
inline uint64_t Mix(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

inline uint64_t ProcessSeed() {
    static const uint64_t seed = RandomBits();
    return seed;
}
