#include "sessions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "answer.h"

namespace {

SessionKey Key(uint64_t session, uint16_t port) {
    sockaddr_storage from{};
    auto& four = reinterpret_cast<sockaddr_in&>(from);
    four.sin_family = AF_INET;
    four.sin_port = htons(port);
    four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return KeyOf(session, from);
}

const char* Name(SessionVerdict verdict) {
    switch (verdict) {
        case SessionVerdict::New: return "new";
        case SessionVerdict::Seen: return "seen";
        case SessionVerdict::FarAhead: return "far ahead";
    }
    return "?";
}

// Steps in order on one log: a number noted, or checked against what is expected.
struct Step {
    bool note;
    uint64_t session;
    uint16_t port;
    uint64_t sequence;
    const char* expected = nullptr;  // for a check
    uint64_t digest = 7;             // of the datagram's bytes
};

void RunSteps(std::initializer_list<Step> steps) {
    SessionLog log;
    int n = 0;
    for (const Step& step : steps) {
        ++n;
        if (step.note) {
            log.Note(Key(step.session, step.port), step.sequence, step.digest);
        } else {
            EXPECT_STREQ(Name(log.Check(Key(step.session, step.port), step.sequence, step.digest)), step.expected)
                << "step " << n << ": " << step.session << " from " << step.port << ", " << step.sequence;
        }
    }
}

constexpr uint64_t W = SessionLog::kWindow, A = SessionLog::kAhead;

TEST(SessionLog, KnowsANumberTakenWithinItsWindowOfItsOwnSenderOnly) {
    RunSteps({{false, 1, 1, 10, "new"},
         {true, 1, 1, 10},
         {false, 1, 1, 10, "seen"},
         {false, 1, 2, 10, "new"},  // another sender's, with the same session number
         {false, 2, 1, 10, "new"},  // the same sender's other session
         {false, 1, 1, 9, "new"},
         {false, 1, 1, 11, "new"},
         {false, 1, 1, 10 + A, "new"},
         {false, 1, 1, 10 + A + 1, "far ahead"},
         {false, 1, 1, UINT64_MAX, "far ahead"},
         {false, 1, 2, UINT64_MAX, "new"},  // a session not known shows nothing to be ahead of
         {true, 1, 1, 12},
         {true, 1, 1, 11},
         {false, 1, 1, 11, "seen"},
         {false, 1, 1, 12, "seen"},
         // The window moves: what falls out below is not known, and left to
         // the store, never taken for seen.
         {true, 1, 1, 10 + W},
         {false, 1, 1, 10, "new"},
         {false, 1, 1, 11, "seen"},
         {false, 1, 1, 12, "seen"},
         {false, 1, 1, 13, "new"},
         {false, 1, 1, 10 + W, "seen"},
         {true, 1, 1, 10 + 3 * W},
         {false, 1, 1, 12, "new"},
         {false, 1, 1, 10 + W, "new"},
         {false, 1, 1, 10 + 3 * W, "seen"},
         {true, 1, 1, 5},  // too old to remember: no change
         {false, 1, 1, 5, "new"},
         {false, 1, 1, 10 + 3 * W, "seen"}});
}

// A repeat is the same bytes again: other bytes under a number taken are a
// datagram of their own, and once taken, theirs are what a repeat is.
TEST(SessionLog, KnowsARepeatByItsDigest) {
    RunSteps({{true, 1, 1, 5, nullptr, 100},
              {false, 1, 1, 5, "seen", 100},
              {false, 1, 1, 5, "new", 101},
              {true, 1, 1, 5, nullptr, 101},
              {false, 1, 1, 5, "seen", 101},
              {false, 1, 1, 5, "new", 100},
              // The digests of the numbers taken stay theirs as the session
              // grows from a few numbers to its whole window, and beyond.
              {true, 1, 1, 6, nullptr, 106},
              {true, 1, 1, 40, nullptr, 140},
              {true, 1, 1, 700, nullptr, 1700},
              {true, 1, 1, 4, nullptr, 104},
              {false, 1, 1, 4, "seen", 104},
              {false, 1, 1, 5, "seen", 101},
              {false, 1, 1, 6, "seen", 106},
              {false, 1, 1, 40, "seen", 140},
              {false, 1, 1, 700, "seen", 1700},
              {false, 1, 1, 40, "new", 106},
              {true, 1, 1, 6 + W - 1, nullptr, 9},
              {false, 1, 1, 6, "seen", 106},
              {false, 1, 1, 5, "new", 101},  // out of the window
              {false, 1, 1, 700, "seen", 1700},
              {false, 1, 1, 6 + W - 1, "seen", 9}});
}

// The runs of numbers committed, newest first, as answers name them.
TEST(SessionLog, TellsTheRunsTakenNewestFirst) {
    struct Case {
        const char* name;
        std::vector<uint64_t> noted;
        std::vector<NumberRange> runs;
        size_t most = SIZE_MAX;  // runs asked for
    };
    std::vector<uint64_t> many;
    for (uint64_t n = 1; n <= 3000; ++n) {
        if (n % 100 != 0) many.push_back(n);
    }
    const Case cases[] = {
        {"one", {5}, {{5, 5}}},
        {"a run", {1, 2, 3}, {{1, 3}}},
        {"with holes", {1, 2, 3, 5, 8, 7, 9}, {{7, 9}, {5, 5}, {1, 3}}},
        {"the newest alone, when asked", {1, 2, 3, 5, 7}, {{7, 7}}, 1},
        {"across words", {60, 61, 62, 63, 64, 65, 66, 127, 128, 200}, {{200, 200}, {127, 128}, {60, 66}}},
        {"the window, when more were taken", many, {{2901, 2999}, {2801, 2899}, {2701, 2799}, {2601, 2699},
                                                    {2501, 2599}, {2401, 2499}, {2301, 2399}, {2201, 2299},
                                                    {2101, 2199}, {2001, 2099}, {1976, 1999}}},
        {"at the end of 64 bits", {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 3}, {{UINT64_MAX - 1, UINT64_MAX},
                                                                                 {UINT64_MAX - 3, UINT64_MAX - 3}}},
    };
    for (const Case& c : cases) {
        SessionLog log;
        for (uint64_t n : c.noted) log.Note(Key(1, 1), n, n);
        std::vector<NumberRange> runs;
        log.EachTakenRun(Key(1, 1), [&](uint64_t first, uint64_t last) {
            runs.push_back({first, last});
            return runs.size() < c.most;
        });
        EXPECT_EQ(runs, c.runs) << c.name;
        log.EachTakenRun(Key(1, 2), [&](uint64_t, uint64_t) {
            ADD_FAILURE() << "a session never noted has no runs";
            return false;
        });
    }
}

TEST(SessionLog, ReachesTheLargestNumbersWithoutOverflow) {
    RunSteps({{true, 1, 1, UINT64_MAX - 1},
         {false, 1, 1, UINT64_MAX, "new"},
         {false, 1, 1, UINT64_MAX - 1, "seen"},
         {true, 1, 1, UINT64_MAX},
         {false, 1, 1, UINT64_MAX, "seen"},
         {false, 1, 1, UINT64_MAX - W, "new"},
         {false, 1, 1, 1, "new"}});
}

TEST(SessionLog, ForgetsTheSessionSeenLeastLately) {
    SessionLog log;
    for (uint64_t session = 1; session <= SessionLog::kMaxSessions; ++session) log.Note(Key(session, 1), 1, 7);
    log.Note(Key(1, 1), 2, 7);  // seen again: now the latest
    log.Note(Key(0, 1), 1, 7);  // one more than it holds
    EXPECT_EQ(log.Sessions(), SessionLog::kMaxSessions);
    EXPECT_EQ(log.Check(Key(1, 1), 1, 7), SessionVerdict::Seen);
    EXPECT_EQ(log.Check(Key(2, 1), 1, 7), SessionVerdict::New) << "forgotten";
    EXPECT_EQ(log.Check(Key(3, 1), 1, 7), SessionVerdict::Seen);
    EXPECT_EQ(log.Check(Key(0, 1), 1, 7), SessionVerdict::Seen);
}

}  // namespace
