// The pacing's arithmetic: the window opens by the datagrams confirmed up
// to its most, and only a probe time with nothing answered halves it. The
// probe time starts at a second, follows the round trips less what the
// collector said it took, has no floor beyond the collector's time to
// answer, and backs off only until an answer comes.
#include "pacing.h"

#include <gtest/gtest.h>

#include "wire.h"

namespace {

TEST(Pacing, OpensTheWindowAndHalvesItOnlyWhenNothingComesThrough) {
    Pacing pacing;
    EXPECT_EQ(pacing.Window(), Pacing::kFirstWindow);
    pacing.Confirmed(12);
    EXPECT_EQ(pacing.Window(), 16u) << "one more for each datagram confirmed";
    pacing.Confirmed(Pacing::kMaxWindow);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow) << "up to its most";
    pacing.ProbeTimedOut(false);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow) << "answers came since the oldest went: a loss, no flood";
    pacing.ProbeTimedOut(true);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow / 2) << "nothing came through since it went";
    pacing.ProbeTimedOut(true);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow / 4);
    pacing.Confirmed(16);
    EXPECT_EQ(pacing.Window(), Pacing::kMaxWindow / 4 + 16) << "it recovers as it opened";
    for (int i = 0; i < 20; ++i) pacing.ProbeTimedOut(true);
    EXPECT_EQ(pacing.Window(), 1u) << "never shut";
}

TEST(Pacing, ProbesAfterTheRoundTripAndTheCollectorsTimeAndBacksOffUntilAnAnswer) {
    Pacing pacing;
    EXPECT_EQ(pacing.ProbeTime(), Pacing::kFirstTimeout) << "a first round trip's common timeout";
    EXPECT_EQ(pacing.RoundTrip(), -1);
    pacing.ProbeTimedOut(false);
    EXPECT_EQ(pacing.ProbeTime(), 2 * Pacing::kFirstTimeout) << "backed off";
    pacing.ProbeTimedOut(false);
    EXPECT_EQ(pacing.HeldProbeTime(), 4 * Pacing::kHeldProbe) << "the held probe backs off alike";
    pacing.Answered();
    EXPECT_EQ(pacing.ProbeTime(), Pacing::kFirstTimeout) << "an answer ends the backoff";
    pacing.Measured(600, -1);
    EXPECT_EQ(pacing.RoundTrip(), 600);
    EXPECT_EQ(pacing.ProbeTime(), 600 + 4 * 300 + kAnswerMilliseconds) << "the first trip, half of it as deviation";
    for (int i = 0; i < 60; ++i) pacing.Measured(600, -1);
    EXPECT_EQ(pacing.ProbeTime(), 600 + Pacing::kGranularity + kAnswerMilliseconds)
        << "a steady trip: no floor but the granularity and the collector's time";
    for (int i = 0; i < 100; ++i) pacing.Measured(2, -1);
    EXPECT_EQ(pacing.RoundTrip(), 2);
    EXPECT_LE(pacing.ProbeTime(), 2 + 4 + kAnswerMilliseconds) << "a fast path probes fast";
    for (int i = 0; i < 20; ++i) pacing.ProbeTimedOut(false);
    EXPECT_EQ(pacing.ProbeTime(), Pacing::kMostTimeout);
    EXPECT_EQ(pacing.Backoffs(), 20);
}

TEST(Pacing, TakesWhatTheCollectorHeldOutOfTheRoundTrip) {
    Pacing pacing;
    pacing.Measured(20, -1);
    for (int i = 0; i < 60; ++i) pacing.Measured(70, 50);
    EXPECT_EQ(pacing.RoundTrip(), 20) << "a commit of 50 ms is no part of the path";
    Pacing short_trip;
    short_trip.Measured(20, -1);
    for (int i = 0; i < 60; ++i) short_trip.Measured(30, 50);
    EXPECT_EQ(short_trip.RoundTrip(), 30) << "a delay larger than the trip beyond the least is not taken";
}

TEST(Pacing, TakesADatagramForLostAnEighthAfterARoundTrip) {
    Pacing pacing;
    EXPECT_EQ(pacing.LossDelay(), Pacing::kFirstTimeout * 9 / 8);
    for (int i = 0; i < 60; ++i) pacing.Measured(80, -1);
    EXPECT_EQ(pacing.LossDelay(), 90);
    pacing.Measured(160, -1);
    EXPECT_EQ(pacing.LossDelay(), 180) << "the latest trip, when it is longer";
    Pacing loopback;
    loopback.Measured(0, -1);
    EXPECT_EQ(loopback.LossDelay(), Pacing::kGranularity);
}

}  // namespace
