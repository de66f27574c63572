#include "random.h"

#include <chrono>
#include <random>

uint64_t RandomBits() {
    try {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    } catch (...) {
        // No source of randomness: different from run to run all the same.
        auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return std::mt19937_64(now ^ reinterpret_cast<uintptr_t>(&now))();
    }
}
