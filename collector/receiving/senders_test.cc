/*
 * Walks one SenderCount from empty to past its bound, with the four bytes of a counter as
 * addresses, so each step builds on the senders added before it.
 */
#include "senders.h"

#include <gtest/gtest.h>

namespace {

TEST(SenderCount, CountsExactlyUpToItsBoundAndThenSaysMoreThan) {
    SenderCount senders;
    for (uint32_t round = 0; round < 2; ++round) {
        for (uint32_t address = 0; address < 5000; ++address) senders.Add(&address, sizeof address);
    }
    EXPECT_EQ(senders.Count(), 5000u) << "a sender seen again is not counted again";
    EXPECT_TRUE(senders.Exact());
    for (uint32_t address = 5000; address < SenderCount::kMaxExact; ++address) senders.Add(&address, sizeof address);
    EXPECT_EQ(senders.Count(), SenderCount::kMaxExact);
    EXPECT_TRUE(senders.Exact()) << "exactly the bound is still an exact count";
    for (uint32_t address = 0; address < 100; ++address) senders.Add(&address, sizeof address);
    EXPECT_TRUE(senders.Exact()) << "senders counted, seen again";
    // Address 10000 is the first one not counted: it finds the count full, and from then on Add
    // returns at once.
    for (uint32_t address = 0; address < 1000000; ++address) senders.Add(&address, sizeof address);
    EXPECT_EQ(senders.Count(), SenderCount::kMaxExact);
    EXPECT_FALSE(senders.Exact());
}

}  // namespace
