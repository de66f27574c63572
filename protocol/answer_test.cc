/*
 * Checks the answer's writer and reader against fixed texts, against each other on random input,
 * and against malformed input. The tests that write an answer go through Written, which also
 * compares the real length with AnswerBytes, so each of them guards the size arithmetic too. Acks
 * and Held turn the fixed arrays of an Answer into vectors that can be compared whole.
 */
#include "answer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Copies just the counted entries; those past ackCount were not set by ReadAnswer and must stay
// out of a comparison.
std::vector<NumberRange> Acks(const Answer& answer) { return {answer.acks, answer.acks + answer.ackCount}; }
std::vector<NumberRange> Held(const Answer& answer) { return {answer.held, answer.held + answer.heldCount}; }

std::string Written(uint64_t session, const std::vector<NumberRange>& acks, const std::vector<NumberRange>& held,
                    int64_t delay) {
    // Filled beforehand so that a writer that appended to the old contents, rather than replacing
    // them, would fail the comparisons.
    std::string out = "stale bytes";
    WriteAnswer(out, session, acks.data(), acks.size(), held.data(), held.size(), delay);
    EXPECT_EQ(out.size(), AnswerBytes(acks.data(), acks.size(), held.data(), held.size(), delay)) << out;
    return out;
}

TEST(Answer, WrittenAsTheProtocolShowsIt) {
    EXPECT_EQ(Written(0x3f9a0c2e71d4b856, {{1, 40}, {42, 42}}, {{43, 43}}, 3),
              R"({"v":3,"session":"3f9a0c2e71d4b856","acks":[[1,40],42],"held":[43],"delay":3})");
    EXPECT_EQ(Written(1, {{7, 7}}, {}, -1), R"({"v":3,"session":"0000000000000001","acks":[7]})");
    EXPECT_EQ(Written(1, {}, {{5, 9}}, 0), R"({"v":3,"session":"0000000000000001","held":[[5,9]],"delay":0})");
}

// Random answers, the numbers near both ends of 64 bits among them: what
// is written is read back as it was, and AnswerBytes knows its size.
TEST(Answer, ReadsBackWhatWasWritten) {
    // A fixed seed gives the same rounds on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::vector<NumberRange> lists[2];
        for (auto& list : lists) {
            uint64_t at = random() % 3 == 0 ? UINT64_MAX - random() % 5000 : random() % 100000;
            size_t count = random() % 6;
            // The margin of 40 keeps the sums from wrapping: first is at most at + 5 and last at
            // most first + 29, so a round moves at forward by 35 at most.
            for (size_t i = 0; i < count && at < UINT64_MAX - 40; ++i) {
                uint64_t first = at + 1 + random() % 5;  // apart from the one before, not adjacent
                uint64_t last = first + (random() % 2 == 0 ? 0 : random() % 30);
                if (!list.empty() && first <= list.back().last + 1) first = list.back().last + 2;
                if (last < first) last = first;
                list.push_back({first, last});
                // One past the range, and the next first is at least one more: after [5,9] at is
                // 10 and the next range starts at 11 or later.
                at = last + 1;
            }
        }
        uint64_t session = random();
        int64_t delay = random() % 3 == 0 ? -1 : static_cast<int64_t>(random() % 100000);
        std::string bytes = Written(session, lists[0], lists[1], delay);
        Answer read;
        // Stops the test here on failure, since the comparisons below would look at an answer only
        // partly read.
        ASSERT_TRUE(ReadAnswer(bytes, read)) << bytes;
        EXPECT_EQ(read.session, session);
        EXPECT_EQ(Acks(read), lists[0]) << bytes;
        EXPECT_EQ(Held(read), lists[1]) << bytes;
        EXPECT_EQ(read.delay, delay);
    }
}

TEST(Answer, TakesWhatTheFormAllows) {
    Answer read;
    // Covers blanks around tokens, members out of order, capital hex digits, and two unknown
    // members, whose text and negative fraction Reader::Other passes over.
    ASSERT_TRUE(ReadAnswer(R"( { "held" : [ 3, 4 ] , "session":"ABCDEF0123456789", "v" : 3 , "later":"x", "n":-1.5 } )",
                           read));
    EXPECT_EQ(read.session, 0xabcdef0123456789u);
    EXPECT_EQ(Held(read), (std::vector<NumberRange>{{3, 3}, {4, 4}})) << "numbers that touch, one by one";
    EXPECT_TRUE(Acks(read).empty());
    EXPECT_EQ(read.delay, -1);
}

TEST(Answer, RefusesWhatIsNotOne) {
    // Most cases break one rule of an otherwise good answer. In [[1,2,3]] the reader wants a
    // closing bracket after 2; 4294967296 is above the INT32_MAX that a delay may reach; the comma
    // before the last brace calls for another key.
    const char* cases[] = {
        "",
        "{}",
        R"({"v":3})",                                                        // no session
        R"({"session":"0000000000000001","acks":[1]})",                      // no version
        R"({"v":2,"session":"0000000000000001","acks":[1]})",                // another version's
        R"({"v":3,"session":"000000000000001","acks":[1]})",                 // 15 digits
        R"({"v":3,"session":"000000000000000g","acks":[1]})",
        R"({"v":3,"session":"0000000000000001","acks":[2,1]})",              // descending
        R"({"v":3,"session":"0000000000000001","acks":[[1,3],3]})",          // overlapping
        R"({"v":3,"session":"0000000000000001","acks":[[3,1]]})",            // backwards
        R"({"v":3,"session":"0000000000000001","acks":[[1,2,3]]})",
        R"({"v":3,"session":"0000000000000001","acks":[18446744073709551616]})",  // past 64 bits
        R"({"v":3,"session":"0000000000000001","acks":[-1]})",
        R"({"v":3,"session":"0000000000000001","acks":[1],"acks":[5]})",     // twice
        R"({"v":3,"session":"0000000000000001","delay":-4})",
        R"({"v":3,"session":"0000000000000001","delay":4294967296})",
        R"({"v":3,"session":"0000000000000001","other":[1]})",               // an unknown member's array
        R"({"v":3,"session":"0000000000000001"} x)",
        R"({"v":3,"session":"0000000000000001",})",
    };
    for (const char* text : cases) {
        // A new Answer for each case, so that nothing read from one text carries over to the next.
        Answer read;
        EXPECT_FALSE(ReadAnswer(text, read)) << text;
    }
}

TEST(Answer, HoldsAsManyRangesAsAnAnswerCan) {
    std::vector<NumberRange> many;
    // Odd numbers 1, 3, 5 up to 257: 129 ranges, ascending and never touching, one more than a
    // list may hold.
    for (uint64_t i = 0; i < kMostAnswerRanges + 1; ++i) many.push_back({2 * i + 1, 2 * i + 1});
    Answer read;
    EXPECT_FALSE(ReadAnswer(Written(1, many, {}, -1), read));
    many.pop_back();
    // With 128 left, both lists are filled at once, which shows that the limit holds for each list
    // by itself and not for their sum.
    ASSERT_TRUE(ReadAnswer(Written(1, many, many, -1), read));
    EXPECT_EQ(Acks(read), many);
}

TEST(Answer, RangesOfJoinNumbersThatTouch) {
    // 5 starts a new range because 3 + 1 is 4; UINT64_MAX comes last, as a range of its own.
    EXPECT_EQ(RangesOf(std::vector<uint64_t>{1, 2, 3, 5, 7, 8, UINT64_MAX}),
              (std::vector<NumberRange>{{1, 3}, {5, 5}, {7, 8}, {UINT64_MAX, UINT64_MAX}}));
    EXPECT_TRUE(RangesOf(std::vector<uint64_t>{}).empty());
}

TEST(Version2Acks, AreTheOldFormOneNumberEach) {
    std::string out;
    // 5 and 6 touch but must not be joined in this form, and the third number is the largest of 64
    // bits, with 20 digits.
    uint64_t numbers[] = {5, 6, 18446744073709551615u};
    WriteVersion2Acks(out, 0x3f9a0c2e71d4b856, numbers, 3);
    EXPECT_EQ(out, R"({"v":2,"session":"3f9a0c2e71d4b856","acks":[5,6,18446744073709551615]})");
}

}  // namespace
