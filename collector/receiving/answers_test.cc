/*
 * Checks how numbers are chosen for an answer and how answers are split when one cannot hold them
 * all. The first test runs a table of cases through ChooseNumbers and compares both lists, then
 * measures them with AnswerBytes against the room given. The second offers more ranges than an
 * answer may name. The third goes through SessionLog and Answers together, reads back what the
 * recording console was sent, and expects the committed numbers to return whole and in order.
 */
#include "answers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "recording_console.h"

namespace {

using Ranges = std::vector<NumberRange>;

// What an answer names, as it chooses within its room.
TEST(ChooseNumbers, NamesWhatItMustThenWhatFitsNewestFirst) {
    struct Case {
        const char* name;
        // The two must lists are named whatever the room; held and runs compete for what is left
        // of it.
        Ranges mustAcks, mustHeld, held, runs;  // runs newest first
        size_t room;
        Ranges acks, heldNamed;
    };
    const Ranges runs = {{90, 99}, {70, 80}, {50, 60}, {10, 40}};
    // Runs go in newest first but come out ascending: with room 80, {90, 99}, {70, 80} and {50,
    // 60} fit and {10, 40} does not. Numbers side by side merge, so 9 and {10, 40} become {9, 40},
    // while 5 stays alone.
    const Case cases[] = {
        {"no room but for what it must", {{99, 99}}, {}, {}, runs, 0, {{99, 99}}, {}},
        {"a run in place of the must numbers within it, which costs no more", {{95, 95}, {97, 99}}, {}, {}, runs,
         0, {{90, 99}}, {}},
        {"the runs before, newest first, as fit", {{99, 99}}, {}, {}, runs, 80, {{50, 60}, {70, 80}, {90, 99}}, {}},
        {"all, given room", {{99, 99}}, {}, {}, runs, 1000, {{10, 40}, {50, 60}, {70, 80}, {90, 99}}, {}},
        {"one too old for the runs stays, and one beside a run joins it", {{5, 5}, {9, 9}}, {}, {}, runs, 1000,
         {{5, 5}, {9, 40}, {50, 60}, {70, 80}, {90, 99}}, {}},
        {"held before committed", {{99, 99}}, {{103, 103}}, {{100, 101}, {103, 104}, {106, 106}}, runs, 93,
         {{99, 99}}, {{100, 101}, {103, 104}, {106, 106}}},
        {"the held newest first, where room ends", {}, {{106, 106}}, {{100, 101}, {103, 104}, {106, 106}}, {}, 70,
         {}, {{103, 104}, {106, 106}}},
    };
    for (const Case& c : cases) {
        AnswerLists out;
        ChooseNumbers(c.mustAcks, c.mustHeld, c.held, c.runs, 3, c.room, out);
        EXPECT_EQ(out.acks, c.acks) << c.name;
        EXPECT_EQ(out.held, c.heldNamed) << c.name;
        size_t bytes = AnswerBytes(out.acks.data(), out.acks.size(), out.held.data(), out.held.size(), 3);
        size_t least = AnswerBytes(c.mustAcks.data(), c.mustAcks.size(), c.mustHeld.data(), c.mustHeld.size(), 3);
        // The must numbers are named even with room 0, so the bound is the larger of the room and
        // what they take by themselves.
        EXPECT_LE(bytes, std::max(c.room, least)) << c.name;
    }
}

TEST(ChooseNumbers, NamesNoMoreRangesThanAnAnswerHolds) {
    Ranges runs;
    // Gives 300 single numbers, 10000 down to 9402. The gap of one between neighbours keeps them
    // from merging into fewer ranges.
    for (uint64_t n = 10000; n > 10000 - 2 * 300; n -= 2) runs.push_back({n, n});
    AnswerLists out;
    ChooseNumbers({{10000, 10000}}, {}, {}, runs, -1, 100000, out);
    EXPECT_EQ(out.acks.size(), kMostAnswerRanges);
    EXPECT_LE(AnswerBytes(out.acks.data(), out.acks.size(), nullptr, 0, -1), kMostAnswerBytes);
}

// A session whose numbers to name are too many for one answer gets them
// in several, each one that a sender can read.
TEST(Answers, SplitsWhatOneAnswerCannotHold) {
    RecordingConsole record;
    SessionLog sessions;
    Answers answers;
    AnswerAddress address;
    auto& to = reinterpret_cast<sockaddr_in&>(address.to);
    to.sin_family = AF_INET;
    to.sin_port = htons(40001);
    address.toLength = sizeof to;
    // The key is made from the address, so address.to has to be filled in first.
    address.key = KeyOf(0xaa, address.to);
    std::vector<uint64_t> committed;
    for (uint64_t n = 1'000'000'000'000; committed.size() < 400; n += 2) {
        sessions.Note(address.key, n, n);
        answers.Committed(address, n, 1200, 0);
        committed.push_back(n);
    }
    answers.Send(record, sessions, 0, [](const SessionKey&, std::vector<HeldNumber>&) {});
    std::vector<uint64_t> named;
    for (const std::string& event : record.Take()) {
        std::string bytes = event.substr(event.find('{'));
        EXPECT_LE(bytes.size(), kMostAnswerBytes);
        Answer read;
        ASSERT_TRUE(ReadAnswer(bytes, read)) << bytes;
        for (size_t i = 0; i < read.ackCount; ++i) {
            for (uint64_t n = read.acks[i].first; n <= read.acks[i].last; ++n) named.push_back(n);
        }
    }
    // Equality of the vectors also rules out a number named twice, lost, or out of order between
    // one answer and the next.
    EXPECT_EQ(named, committed);
    EXPECT_EQ(record.sends.size(), 1u) << "in one call";
}

}  // namespace
