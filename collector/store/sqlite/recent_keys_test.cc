#include "recent_keys.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

uint64_t KeyOf(uint64_t n) { return n * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL; }

}  // namespace

// Every key added to a covered span is found again as the set grows, in
// that span alone; one never added is mostly not; a span not covered may
// hold anything.
TEST(RecentKeys, HoldsWhatWasAddedInItsSpan) {
    RecentKeys keys;
    keys.Cover(10, 12);
    for (uint64_t n = 0; n < 100000; ++n) keys.Add(10 + static_cast<int64_t>(n % 3), KeyOf(n));
    keys.Add(11, 0);  // kept as any other key
    EXPECT_EQ(keys.Size(), 100001u);
    size_t missing = 0, strays = 0;
    for (uint64_t n = 0; n < 100000; ++n) {
        int64_t span = 10 + static_cast<int64_t>(n % 3);
        missing += keys.MayHold(span, KeyOf(n)) ? 0 : 1;
        strays += keys.MayHold(span == 12 ? 10 : span + 1, KeyOf(n)) ? 1 : 0;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(strays, 0u);
    EXPECT_TRUE(keys.MayHold(11, 0));
    EXPECT_FALSE(keys.MayHold(10, KeyOf(100001)));
    EXPECT_TRUE(keys.MayHold(9, KeyOf(100001)));
    EXPECT_TRUE(keys.MayHold(13, KeyOf(100001)));
    keys.Add(13, KeyOf(5));  // not covered: not kept
    EXPECT_EQ(keys.Size(), 100001u);
}

// Sliding on forgets the spans left behind and covers new ones empty.
TEST(RecentKeys, SlidingForgetsTheSpansBehind) {
    RecentKeys keys;
    keys.Cover(10, 12);
    keys.Add(10, KeyOf(1));
    keys.Add(12, KeyOf(2));
    keys.Slide(11, 14);
    EXPECT_EQ(keys.Size(), 1u);
    EXPECT_TRUE(keys.MayHold(10, KeyOf(3))) << "no longer covered";
    EXPECT_TRUE(keys.MayHold(12, KeyOf(2)));
    EXPECT_FALSE(keys.MayHold(14, KeyOf(2)));
    EXPECT_TRUE(keys.Covers(14));
}

// Past kMost keys the set covers nothing, and every report is looked up.
TEST(RecentKeys, TooManyKeysCoverNothing) {
    RecentKeys keys;
    keys.Cover(0, 0);
    for (uint64_t n = 0; n <= RecentKeys::kMost; ++n) keys.Add(0, KeyOf(n));
    EXPECT_FALSE(keys.Covering());
    EXPECT_EQ(keys.Size(), 0u);
    EXPECT_TRUE(keys.MayHold(0, KeyOf(RecentKeys::kMost + 7)));
}
