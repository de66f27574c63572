// The flight's arithmetic: the window opens with acknowledgements and
// halves on a loss, the timeout follows the round trips within its floor
// and ceiling (those read as they come), doubles for a datagram sent
// again, and an acknowledgement counts once.
#include "flight.h"

#include <gtest/gtest.h>

#include "acknowledgement.h"

namespace {

TEST(Flight, OpensTheWindowWithAcknowledgementsAndHalvesItOnALoss) {
    Flight flight;
    EXPECT_EQ(flight.Window(), Flight::kFirstWindow);
    for (uint64_t sequence = 1; sequence <= 40; ++sequence) flight.Push(sequence, 10, 0);
    EXPECT_EQ(flight.Reports(), 400u);
    for (uint64_t sequence = 1; sequence <= 12; ++sequence) {
        ASSERT_TRUE(flight.Acknowledge(static_cast<size_t>(flight.Find(sequence)), 2, true));
    }
    EXPECT_EQ(flight.Window(), 16u) << "doubling while small";
    EXPECT_FALSE(flight.Acknowledge(static_cast<size_t>(flight.Find(5)), 3, true)) << "counted once";
    EXPECT_EQ(flight.Find(41), -1);
    EXPECT_EQ(flight.Unacknowledged(), 28u);
    EXPECT_EQ(flight.AcknowledgedReports(), 120u);
    for (int i = 0; i < 12; ++i) flight.PopFront();
    EXPECT_EQ(flight.Reports(), 280u);
    EXPECT_EQ(flight.AcknowledgedReports(), 0u);
    size_t before = flight.Window();
    flight.Retransmitted(0, 1000);
    EXPECT_EQ(flight.Window(), before / 2);
    flight.Retransmitted(1, 1001);
    EXPECT_EQ(flight.Window(), before / 2) << "one loss of datagrams out at once halves it once";
}

TEST(Flight, TimesOutFromMeasuredRoundTripsWithinItsBoundsAndBacksOff) {
    Flight flight;
    flight.Push(1, 1, 0);
    EXPECT_EQ(flight.Deadline(0), Flight::kFirstTimeout) << "before any round trip";
    flight.Retransmitted(0, 600);
    EXPECT_EQ(flight.Deadline(0), 600 + 2 * Flight::kFirstTimeout) << "doubled for the second sending";
    // A datagram sent twice tells no round trip.
    ASSERT_TRUE(flight.Acknowledge(0, 650, true));
    EXPECT_EQ(flight.Timeout(), Flight::kFirstTimeout);
    // Quick round trips: the floor holds.
    for (uint64_t sequence = 2; sequence < 30; ++sequence) {
        flight.Push(sequence, 1, 1000 * static_cast<int64_t>(sequence));
        ASSERT_TRUE(flight.Acknowledge(flight.size() - 1, 1000 * static_cast<int64_t>(sequence) + 2, true));
    }
    EXPECT_EQ(flight.Timeout(), Flight::kLeastTimeout);
    // Read a minute late, an acknowledgement tells nothing of the trip.
    flight.Push(1000, 1, 40000);
    ASSERT_TRUE(flight.Acknowledge(flight.size() - 1, 100000, false));
    EXPECT_EQ(flight.Timeout(), Flight::kLeastTimeout);
    // Slow ones: it follows them, up to the ceiling, with the backoff.
    for (uint64_t sequence = 30; sequence < 60; ++sequence) {
        flight.PopFront();
        flight.Push(sequence, 1, 100000 * static_cast<int64_t>(sequence));
        ASSERT_TRUE(flight.Acknowledge(flight.size() - 1, 100000 * static_cast<int64_t>(sequence) + 3000, true));
    }
    EXPECT_GT(flight.Timeout(), 3000);
    EXPECT_LE(flight.Timeout(), Flight::kMostTimeout);
    flight.Push(60, 1, 0);
    for (int i = 0; i < 10; ++i) flight.Retransmitted(flight.size() - 1, 0);
    EXPECT_EQ(flight.Deadline(flight.size() - 1), Flight::kMostTimeout);
}

TEST(Acknowledgement, ReadsItsFormAndNothingElse) {
    Acknowledgement read;
    ASSERT_TRUE(ReadAcknowledgement(R"({"v":2,"session":"00000000deadBEEF","acks":[1,18446744073709551615]})", read));
    EXPECT_EQ(read.session, 0xdeadbeefu);
    ASSERT_EQ(read.count, 2u);
    EXPECT_EQ(read.sequences[1], UINT64_MAX);
    ASSERT_TRUE(ReadAcknowledgement(R"( { "acks" : [ ] , "session":"0000000000000001", "v":2 } )", read));
    EXPECT_EQ(read.count, 0u);
    const char* refused[] = {
        "",
        R"({"v":1,"session":"0000000000000001","acks":[1]})",
        R"({"v":2,"session":"000000000000001","acks":[1]})",
        R"({"v":2,"session":"000000000000000g","acks":[1]})",
        R"({"v":2,"session":"0000000000000001","acks":[-1]})",
        R"({"v":2,"session":"0000000000000001","acks":[18446744073709551616]})",
        R"({"v":2,"session":"0000000000000001","acks":[1,]})",
        R"({"v":2,"session":"0000000000000001"})",
        R"({"v":2,"v":2,"session":"0000000000000001","acks":[1]})",
        R"({"v":2,"session":"0000000000000001","acks":[1],"more":1})",
        R"({"v":2,"session":"0000000000000001","acks":[1]} x)",
        R"({"v":2,"session":"00000000000000\u0031","acks":[1]})",
    };
    for (const char* text : refused) EXPECT_FALSE(ReadAcknowledgement(text, read)) << text;
    std::string many = R"({"v":2,"session":"0000000000000001","acks":[)";
    for (size_t i = 0; i <= kMaxAcknowledged; ++i) many += (i ? ",1" : "1");
    EXPECT_FALSE(ReadAcknowledgement(many + "]}", read)) << "more than it takes";
}

}  // namespace
