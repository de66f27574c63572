// The pacing's arithmetic: the window doubles each round trip up to its
// most; only a loss with nothing acknowledged since halves it. The timeout starts at a second, follows the
// round trips that tell (Karn's rule), backs off for new datagrams as for
// old until an acknowledgement comes, and comes back when the loss ends.
#include "pacing.h"

#include <gtest/gtest.h>

namespace {

TEST(Pacing, OpensTheWindowAndHalvesItOnlyWhenNothingComesThrough) {
    Pacing pacing;
    int64_t now = 0;
    EXPECT_EQ(pacing.Window(), Pacing::kFirstWindow);
    for (int i = 0; i < 12; ++i) pacing.Acknowledged(2, ++now);
    EXPECT_EQ(pacing.Window(), 16u) << "one more for each acknowledgement";
    for (size_t i = 0; i < Pacing::kMaxWindow; ++i) pacing.Acknowledged(2, ++now);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow) << "up to its most";
    pacing.TimedOut(now - 1, now + 500);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow) << "others were acknowledged since it went: a loss, no flood";
    now += 1000;
    pacing.TimedOut(now - 500, now);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow / 2) << "nothing came through since it went";
    pacing.TimedOut(now - 400, now + 1);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow / 2) << "datagrams out at the time of the loss halve it once";
    pacing.TimedOut(now + 1, now + 3000);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow / 4) << "one sent after it halves it again";
    now += 3000;
    for (int i = 0; i < 16; ++i) pacing.Acknowledged(2, ++now);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow / 4 + 16) << "it recovers as it opened";
}

TEST(Pacing, TimesOutFromTheRoundTripsThatTellAndBacksOffUntilAnAcknowledgement) {
    Pacing pacing;
    EXPECT_EQ(pacing.Timeout(), 1000) << "a first round trip's common timeout";
    EXPECT_EQ(pacing.RoundTrip(), -1);
    pacing.TimedOut(0, 1000);
    EXPECT_EQ(pacing.Timeout(), 2000) << "backed off, for the datagrams sent from now on too";
    pacing.TimedOut(1000, 3000);
    EXPECT_EQ(pacing.Timeout(), 4000);
    pacing.Acknowledged(-1, 3500);  // of one sent again: no round trip
    EXPECT_EQ(pacing.Timeout(), 1000) << "an acknowledgement ends the backoff";
    EXPECT_EQ(pacing.RoundTrip(), -1);
    pacing.Acknowledged(600, 3600);
    EXPECT_EQ(pacing.Timeout(), 600 + 4 * 300) << "the first trip, and half of it as deviation";
    for (int i = 0; i < 50; ++i) pacing.Acknowledged(600, 3600 + i);
    EXPECT_EQ(pacing.Timeout(), 600 + Pacing::kLeastMargin) << "a steady trip, never less than the margin above it";
    EXPECT_EQ(pacing.RoundTrip(), 600);
    for (int i = 0; i < 80; ++i) pacing.Acknowledged(2, 4000 + i);
    EXPECT_EQ(pacing.Timeout(), 2 + Pacing::kLeastMargin);
    for (int i = 0; i < 20; ++i) pacing.TimedOut(10000 * i, 10000 * i);
    EXPECT_EQ(pacing.Timeout(), Pacing::kMostTimeout);
    EXPECT_EQ(pacing.Settled(), 2 + Pacing::kLeastMargin) << "what the round trips alone give";
}

}  // namespace
