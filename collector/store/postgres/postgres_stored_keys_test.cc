// The keys a PostgreSQL store holds of the reports stored lately: which
// reports share a key, which times a key held meets, and from when on the
// keys held answer for every report stored.
#include "postgres_stored_keys.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "duplicate_rule.h"

namespace {

constexpr int64_t kTime = 1'800'000'000;

TEST(DuplicateKeyOf, IsOfTheRulesFieldsAlone) {
    const uint64_t key = DuplicateKeyOf("K1ABC", 3, 4, 5, 0x81);
    EXPECT_EQ(DuplicateKeyOf("K1ABC", 3, 4, 5, 0x81), key);
    EXPECT_EQ(DuplicateKeyOf("K1ABC", 3, 4, 5, 0x80), key) << "a flag outside the rule's";
    struct Other {
        uint64_t key;
        const char* what;
    };
    const Other others[] = {
        {DuplicateKeyOf("K1ABD", 3, 4, 5, 0x81), "callsign"},
        {DuplicateKeyOf("K1ABC", 2, 4, 5, 0x81), "station"},
        {DuplicateKeyOf("K1ABC", 3, 5, 5, 0x81), "band"},
        {DuplicateKeyOf("K1ABC", 3, 4, 6, 0x81), "mode"},
        {DuplicateKeyOf("K1ABC", 3, 4, 5, 0xc1), "tentative"},
        {DuplicateKeyOf("K1ABC", 3, 4, 5, 0x01), "test"},
        {DuplicateKeyOf("", 3, 4, 5, 0x81), "no callsign"},
    };
    for (const Other& other : others) EXPECT_NE(other.key, key) << other.what;
}

// A key held meets the times within the rule's reach of its own, also
// across the spans the keys are kept by, and no other key.
TEST(StoredKeys, AKeyHeldMeetsTheTimesWithinTheRulesReach) {
    StoredKeys keys;
    keys.Start(INT64_MIN);
    const int64_t spanEnd = (kTime / StoredKeys::kSpanSeconds + 1) * StoredKeys::kSpanSeconds - 1;
    keys.Add(7, spanEnd);
    keys.Add(0, kTime);  // 0 is a key as any other
    struct Case {
        uint64_t key;
        int64_t time;
        bool held;
    };
    const Case cases[] = {
        {7, spanEnd, true},
        {7, spanEnd + 1, true},
        {7, spanEnd + kDuplicateSeconds - 1, true},
        {7, spanEnd + kDuplicateSeconds, false},
        {7, spanEnd - kDuplicateSeconds + 1, true},
        {7, spanEnd - kDuplicateSeconds, false},
        {8, spanEnd, false},
        {0, kTime, true},
        {2, kTime, false},
    };
    for (const Case& c : cases) EXPECT_EQ(keys.MayHold(c.key, c.time), c.held) << c.key << " at " << c.time;
    EXPECT_EQ(keys.Size(), 2u);
}

// Every report that one with a time could duplicate was received no
// earlier than the reach's low end less kAheadSeconds: only those times
// are covered by keys that hold every report received from since on.
TEST(StoredKeys, CoversTheTimesWhoseReachWasReceivedSinceItStarted) {
    const int64_t since = kTime;
    const int64_t first = since + kAheadSeconds + kDuplicateSeconds - 1;  // the first time covered
    StoredKeys keys;
    EXPECT_FALSE(keys.Covers(kTime)) << "nothing until started";
    keys.Start(since);
    EXPECT_TRUE(keys.Covers(first));
    EXPECT_FALSE(keys.Covers(first - 1));
    keys.Forget(since + 100);
    EXPECT_FALSE(keys.Covers(first));
    EXPECT_TRUE(keys.Covers(first + 100));
    keys.Forget(since);
    EXPECT_TRUE(keys.Covers(first + 100)) << "forgetting never covers more";
    keys.Start(INT64_MIN);
    EXPECT_TRUE(keys.Covers(INT64_MIN));
    EXPECT_TRUE(keys.Covers(INT64_MAX));
    EXPECT_TRUE(StoredKeys::AllReceivedFrom(INT64_MIN, INT64_MIN));
    EXPECT_FALSE(StoredKeys::AllReceivedFrom(INT64_MAX, INT64_MAX));
}

// Held beyond their room, the keys of the oldest times go, and those times
// are no longer covered: a report of them is looked up, never taken for
// new.
TEST(StoredKeys, BeyondItsRoomTheOldestSpansGoAndAreNoLongerCovered) {
    StoredKeys keys;
    keys.Start(INT64_MIN);
    const size_t perSpan = StoredKeys::kMost / 8;
    for (size_t n = 0; n <= StoredKeys::kMost; ++n) {
        int64_t time = kTime + static_cast<int64_t>(n / perSpan) * StoredKeys::kSpanSeconds;
        keys.Add(n, time);
    }
    EXPECT_LE(keys.Size(), StoredKeys::kMost / 4 * 3);
    EXPECT_FALSE(keys.Covers(kTime));
    EXPECT_FALSE(keys.MayHold(0, kTime));
    const int64_t latest = kTime + 8 * StoredKeys::kSpanSeconds;
    EXPECT_TRUE(keys.Covers(latest));
    EXPECT_TRUE(keys.MayHold(StoredKeys::kMost, latest));
    keys.Add(1, kTime);  // of a time no longer covered: not kept
    EXPECT_FALSE(keys.MayHold(1, kTime));
}

}  // namespace
