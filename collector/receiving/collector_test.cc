/*
 * Runs a Collector against a store that answers by script and a console that writes its events
 * down, and compares the exact order of stores, prints, notices and replies. A test hands
 * datagrams to Take and closes the batch with Finish, both given a made-up time in milliseconds,
 * so that retries and held answers are reached without waiting. The first fixture commits within
 * Finish, on the same thread, and its store and console write into one list. The second commits
 * through a StoreWriter behind a gate, so that the test decides when a commit ends.
 */
#include "collector.h"

#include "answer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "gated_store.h"
#include "null_store.h"
#include "recording_console.h"

namespace {

using Events = std::vector<std::string>;

// A store that answers as it is told to, one answer a batch, and then
// Committed; it writes down each batch in the same list as the console, and
// knows the datagrams it committed, as a database does.
class ScriptedStore : public NullStore {
public:
    // Only a reference is kept: the console must be built before the store and outlive it, as the
    // order of the fixture's fields has it.
    ScriptedStore(RecordingConsole& record) : record_(record) {}
    // Used up from the front, one for each call of Store; once it is empty every further batch is
    // Committed, so a test lists only the failures it wants.
    std::deque<std::pair<StoreResult, std::string>> answers;
    std::set<std::string> duplicates;  // callsigns it takes for duplicates of stored reports

    // The event is written down before the answer is looked at, so a failed try shows as well. An
    // answer other than Committed leaves taken_ and the batch's marks untouched, so the same
    // datagrams tried again are not repeats.
    StoreResult Store(StoreBatch& batch, std::string& error) override {
        std::string event = "store";
        for (size_t r = 0; r < batch.Reports(); ++r) event += " " + std::string(batch.Report(r).callsign);
        record_.events.push_back(event);
        auto [result, why] = answers.empty() ? std::pair(StoreResult::Committed, std::string()) : answers.front();
        if (!answers.empty()) answers.pop_front();
        error = why;
        if (result != StoreResult::Committed) return result;
        // A repeat by its numbers and digest; other bytes are kept in its place.
        for (size_t d = 0; d < batch.Datagrams(); ++d) {
            DatagramNumbers numbers = batch.Datagram(d);
            // Version 1 is decoded with session 0 and has no number to be known again by, so it is
            // never marked a repeat.
            if (numbers.session == 0) continue;
            // emplace leaves an entry that is there already as it is, so at->second is still the
            // earlier digest when it is compared, and is overwritten only then. With F1 and then
            // K1 under one number, K1 differs, is stored, and its digest replaces F1's.
            auto [at, fresh] = taken_.emplace(std::tuple(numbers.session, std::string(numbers.sender), numbers.sequence),
                                              numbers.digest);
            if (!fresh && at->second == numbers.digest) batch.MarkRepeated(d);
            at->second = numbers.digest;
        }
        for (size_t r = 0; r < batch.Reports(); ++r) {
            if (duplicates.count(std::string(batch.Report(r).callsign)) != 0) batch.MarkDuplicate(r);
        }
        return result;
    }

private:
    RecordingConsole& record_;
    std::map<std::tuple<uint64_t, std::string, uint64_t>, uint64_t> taken_;  // numbers to digest
};

// Ack and Answer spell this number out as 16 hexadecimal digits, so the three have to change
// together.
constexpr uint64_t kSession = 0xaa;

// A datagram of version 2 of kSession (or of version 1 for sequence 0),
// from a port of 127.0.0.1, with a report of each callsign.
struct Sent {
    std::string bytes;
    Datagram datagram{};

    // The defaults give the port that Ack and Answer expect. Sequence 0 writes neither session nor
    // seq, whatever session and version are given.
    Sent(uint64_t sequence, std::vector<std::string> callsigns, uint16_t port = 40001, uint64_t session = kSession,
         int version = 2, const std::string& note = "") {
        char digits[17] = {};
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(session));
        bytes = sequence == 0 ? R"({"v":1,)"
                              : R"({"v":)" + std::to_string(version) + R"(,"session":")" + std::string(digits) +
                                    R"(","seq":)" + std::to_string(sequence) + ",";
        bytes += R"("station":{"callsign":"W1AW")" + (note.empty() ? std::string() : R"(,"note":")" + note + "\"") +
                 R"(},"reports":[)";
        for (size_t i = 0; i < callsigns.size(); ++i) {
            bytes += (i > 0 ? "," : "") + std::string(R"({"callsign":")") + callsigns[i] +
                     R"(","flags":1,"time":1800000000})";
        }
        bytes += "]}";
        datagram.bytes = bytes;
        datagram.size = bytes.size();
        auto& from = reinterpret_cast<sockaddr_in&>(datagram.from);
        from.sin_family = AF_INET;
        from.sin_port = htons(port);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        datagram.fromLength = sizeof(sockaddr_in);
        datagram.received = 1800000001;
    }
    // Sets the copy's datagram from its own string rather than that of the object it came from,
    // which may be gone first: the lists given to Receive and Round hold copies. As a copy
    // constructor is declared, moving a Sent copies it too.
    Sent(const Sent& other) : bytes(other.bytes), datagram(other.datagram) { datagram.bytes = bytes; }
};

// sequences is the text between the brackets, commas included, in ascending order, not in the
// order of coming.
std::string Ack(std::string sequences, uint16_t port = 40001) {
    return "reply to " + std::to_string(port) + R"(: {"v":2,"session":"00000000000000aa","acks":[)" + sequences + "]}";
}

// A datagram of version 3, its bytes made other by a note where one is given.
Sent V3(uint64_t sequence, std::vector<std::string> callsigns, const std::string& note = "", uint16_t port = 40001) {
    return Sent(sequence, std::move(callsigns), port, kSession, 3, note);
}

// Version 3's answer to port 40001: its lists as written, empty ones left
// out, and its delay (-1: none).
std::string Answer(const std::string& acks, const std::string& held = "", int64_t delay = -1) {
    // A delay of 0 is written out, as it differs from none: 0 goes with something committed at the
    // moment it came, none with an answer to repeats alone.
    std::string text = R"(reply to 40001: {"v":3,"session":"00000000000000aa")";
    if (!acks.empty()) text += R"(,"acks":[)" + acks + "]";
    if (!held.empty()) text += R"(,"held":[)" + held + "]";
    if (delay >= 0) text += R"(,"delay":)" + std::to_string(delay);
    return text + "}";
}

class CollectorTest : public ::testing::Test {
protected:
    CollectorOptions options;
    RecordingConsole record;
    ScriptedStore store{record};

    // One receive: the datagrams taken, then the batch finished, at now.
    Events Receive(std::initializer_list<Sent> datagrams, Collector& collector, int64_t now = 0) {
        // All datagrams of a call come at one time, and Finish must succeed; a test that expects
        // it to fail calls Take and Finish itself. The events are taken off the record, so each
        // call returns only what came since the one before.
        for (const Sent& sent : datagrams) collector.Take(sent.datagram, now);
        EXPECT_TRUE(collector.Finish(now));
        return record.Take();
    }
};

TEST_F(CollectorTest, StoresThenPrintsThenAcknowledges) {
    Collector collector(options, &store, record, record);
    // The middle datagram is of version 1: its K3 is stored and printed in its place, but it has
    // no number, so the acknowledgement names only 1 and 2.
    EXPECT_EQ(Receive({Sent(1, {"K1", "K2"}), Sent(0, {"K3"}), Sent(2, {"K4"})}, collector),
              (Events{"store K1 K2 K3 K4", "print K1 K2 K3 K4", Ack("1,2")}));
    const CollectorCounts& counts = collector.counts();
    EXPECT_EQ(std::tie(counts.reports, counts.datagrams, counts.stored, counts.repeated), std::tuple(4, 3, 4, 0));
}

TEST_F(CollectorTest, HoldsABatchNotCommittedUnacknowledgedAndTellsTheOutageOnceAsItStartsAndEnds) {
    // Three tries fail, at 1000, 1100 and 1300, and the wait doubles after each: 100, 200, then
    // 400 ms. The fourth, at 1700, finds this list empty and commits, 0.7 s after the first
    // failure.
    store.answers = {{StoreResult::Failed, "cannot commit: disk I/O error"},
                     {StoreResult::Failed, "cannot commit: disk I/O error"},
                     {StoreResult::Busy, "database is locked"}};
    Collector collector(options, &store, record, record);
    const std::string start = "; receiving goes on, and what comes is held, unacknowledged, and tried again";
    EXPECT_EQ(Receive({Sent(1, {"K1"}), Sent(2, {"K2"})}, collector, 1000),
              (Events{"store K1 K2", "notice cannot store reports: cannot commit: disk I/O error" + start}));
    EXPECT_EQ(collector.Due(), 1000 + Collector::kFirstRetry);
    EXPECT_EQ(Receive({Sent(1, {"K1"}), Sent(0, {"V1"})}, collector, 1050), Events{})
        << "held until it is due again; a datagram sent again joins it once";
    EXPECT_EQ(Receive({}, collector, 1100), (Events{"store K1 K2 V1"})) << "told once, not every batch";
    EXPECT_EQ(collector.Due(), 1100 + 2 * Collector::kFirstRetry);
    EXPECT_EQ(Receive({Sent(3, {"K3"})}, collector, 1300),
              (Events{"store K1 K2 V1 K3", "notice cannot store reports, the database is busy: database is locked" +
                                               start}));
    EXPECT_EQ(Receive({Sent(2, {"K2"}), Sent(4, {"K4"})}, collector, 1700),
              (Events{"store K1 K2 V1 K3 K4",
                      "notice the database stores reports again, after 0.7 s", "print K1 K2 V1 K3 K4",
                      Ack("1,2,3,4")}));
    const CollectorCounts& counts = collector.counts();
    // Five datagrams of one report each are stored; the two repeats are 1 at 1050 and 2 at 1700,
    // both met while their first copy was still held.
    EXPECT_EQ(std::tie(counts.reports, counts.datagrams, counts.stored, counts.repeated), std::tuple(5, 5, 5, 2));
    EXPECT_EQ(collector.Due(), INT64_MAX);
    EXPECT_TRUE(collector.Close(2000));
    EXPECT_EQ(record.Take(), Events{}) << "nothing fails at the end";
}

TEST_F(CollectorTest, HoldsABoundedBatchAndTellsWhatItCouldNotHold) {
    store.answers = {{StoreResult::Failed, "database or disk is full"}};
    Collector collector(options, &store, record, record);
    // Held after its failed commit, this one takes up a place of kMaxHeld. The kMaxHeld + 1
    // datagrams that follow find kMaxHeld - 1 places, so two of them, with two reports each, are
    // the 4 reports told.
    collector.Take(Sent(1, {"K", "K"}).datagram, 0);
    ASSERT_TRUE(collector.Finish(0));
    for (uint64_t n = 2; n <= Collector::kMaxHeld + 2; ++n) collector.Take(Sent(n, {"K", "K"}).datagram, 0);
    record.Take();
    ASSERT_TRUE(collector.Finish(Collector::kFirstRetry));
    Events events = record.Take();
    // Adding 47 before dividing rounds up: one reply for each 48 numbers begun.
    ASSERT_EQ(events.size(), 3 + (Collector::kMaxHeld + 47) / 48);  // stored, told, printed, acknowledged
    EXPECT_EQ(events[1], "notice the database stores reports again, after 0.1 s; 4 reports in 2 datagrams could not "
                         "be held meanwhile, nor acknowledged");
    EXPECT_EQ(collector.counts().stored, static_cast<long long>(2 * Collector::kMaxHeld));
}

TEST_F(CollectorTest, AnswersARepeatOfAStoredDatagramWhileTheStoreFailsAndTriesWhatIsHeldOnceMoreAtTheEnd) {
    Collector collector(options, &store, record, record);
    EXPECT_EQ(Receive({Sent(1, {"K1"})}, collector), (Events{"store K1", "print K1", Ack("1")}));
    // The first failure answers the batch below, the second the last try that Close makes.
    store.answers = {{StoreResult::Failed, "database or disk is full"}, {StoreResult::Failed, "database or disk is full"}};
    Events events = Receive({Sent(1, {"K1"}), Sent(2, {"K2"}), Sent(0, {"V1"})}, collector);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "store K2 V1");
    EXPECT_EQ(events[2], Ack("1")) << "the first is stored: its acknowledgement holds whatever befalls the second";
    // At 50 the next try is not yet due, its time being kFirstRetry after the failure at 0; Close
    // makes it all the same.
    EXPECT_TRUE(collector.Close(50));
    EXPECT_EQ(record.Take(), (Events{"store K2 V1", "notice the database still cannot store reports: database or disk "
                                                    "is full; 2 reports in 2 datagrams were not stored nor "
                                                    "acknowledged"}));
    EXPECT_EQ(collector.counts().stored, 1);
    EXPECT_EQ(collector.counts().repeated, 1);
}

TEST_F(CollectorTest, KnowsASessionByItsNumberAndSenderTogether) {
    Collector collector(options, &store, record, record);
    EXPECT_EQ(Receive({Sent(1, {"K1"}), Sent(2, {"K2"})}, collector), (Events{"store K1 K2", "print K1 K2", Ack("1,2")}));
    // The same session's number from other ports: other sessions, whatever
    // their numbers, which cost the first nothing.
    EXPECT_EQ(Receive({Sent(1, {"F1"}, 40002), Sent(UINT64_MAX, {"F2"}, 40003)}, collector),
              (Events{"store F1 F2", "print F1 F2", Ack("1", 40002), Ack("18446744073709551615", 40003)}));
    // From the first's own address, a number far past what it showed is
    // refused: not stored, not acknowledged, and told.
    EXPECT_EQ(Receive({Sent(UINT64_MAX, {"F3"}), Sent(2 + SessionLog::kAhead + 1, {"F4"})}, collector),
              (Events{"notice malformed datagram of 151 bytes from 127.0.0.1:40001: sequence number "
                      "18446744073709551615 is more than 1024 beyond its session's 2"}));
    // 1026 is just 1024 beyond 2 and is taken, while 1027 was refused above: a refused number does
    // not move the session's highest. The repeat of 2 is acknowledged along with the new ones
    // without going to the store.
    EXPECT_EQ(Receive({Sent(3, {"K3"}), Sent(2, {"K2"}), Sent(2 + SessionLog::kAhead, {"K4"})}, collector),
              (Events{"store K3 K4", "print K3 K4", Ack("2,3,1026")}));
    // F4 was counted but not told at once, as it came right after F3 with the same fault; Close
    // tells it. It is 16 bytes shorter, 1027 having 4 digits where F3's number has 20.
    EXPECT_EQ(collector.counts().malformed, 2);
    EXPECT_TRUE(collector.Close(0));
    EXPECT_EQ(record.Take(), (Events{"notice 1 more malformed datagram (numbered far ahead of its session), the last of 135 "
                                     "bytes from 127.0.0.1:40001: sequence number 1027 is more than 1024 beyond its "
                                     "session's 2"}));
}

TEST_F(CollectorTest, LeavesANumberTooOldToRememberToTheStore) {
    Collector collector(options, &store, record, record);
    store.duplicates = {"D1"};
    EXPECT_EQ(Receive({Sent(5, {"K5", "D1"})}, collector), (Events{"store K5 D1", "print K5", Ack("5")}))
        << "a duplicate of a stored report is not printed";
    EXPECT_EQ(Receive({Sent(5 + SessionLog::kWindow, {"K6"})}, collector), (Events{"store K6", "print K6", Ack("1029")}));
    // 5 is out of the session's window now: not known as taken, so not
    // acknowledged on memory alone, but the store knows it.
    EXPECT_EQ(Receive({Sent(5, {"K5", "D1"})}, collector), (Events{"store K5 D1", Ack("5")}));
    const CollectorCounts& counts = collector.counts();
    // The store marks D1 a duplicate both times, but it counts once: the second time its whole
    // datagram is marked a repeat. Only K5 and K6 count as reports.
    EXPECT_EQ(std::tie(counts.reports, counts.stored, counts.repeated, counts.duplicates), std::tuple(2, 2, 1, 1));
}

TEST_F(CollectorTest, TakesADatagramThatCameTwiceIntoOneBatchOnce) {
    Collector collector(options, &store, record, record);
    // The third has the same bytes and number but another port, which makes it another session's:
    // it is stored, and answered to its own port.
    EXPECT_EQ(Receive({Sent(1, {"K1"}), Sent(1, {"K1"}), Sent(1, {"K1"}, 40002)}, collector),
              (Events{"store K1 K1", "print K1 K1", Ack("1"), Ack("1", 40002)}));
    EXPECT_EQ(collector.counts().repeated, 1);
}

TEST_F(CollectorTest, AcknowledgesNothingOfWhatCouldNotBePrinted) {
    Collector collector(options, &store, record, record);
    record.printing = false;
    collector.Take(Sent(1, {"K1"}).datagram, 0);
    EXPECT_FALSE(collector.Finish(0));
    EXPECT_EQ(record.Take(), (Events{"store K1"}));
}

TEST_F(CollectorTest, WithoutAStoreAcknowledgesWhatWasPrintedButNotADatagramCutShortByTheCount) {
    // The limit falls inside the second datagram: K3 is the third report and K4 is left out. So 2
    // is not acknowledged, as that would cover K4 as well.
    options.count = 3;
    Collector collector(options, nullptr, record, record);
    EXPECT_EQ(Receive({Sent(1, {"K1", "K2"}), Sent(2, {"K3", "K4"})}, collector), (Events{"print K1 K2 K3", Ack("1")}));
    EXPECT_TRUE(collector.Done());
}

TEST_F(CollectorTest, ADatagramCutShortByTheCountIsStoredWholeWhenItComesAgain) {
    options.count = 3;
    {
        Collector first(options, &store, record, record);
        EXPECT_EQ(Receive({Sent(1, {"K1", "K2"}), Sent(2, {"K3", "K4"})}, first),
                  (Events{"store K1 K2 K3", "print K1 K2 K3", Ack("1")}));
    }
    // No limit is reached now, and the store is the same one, whose taken_ outlives the first
    // collector. Had that collector handed over the numbers of datagram 2, the store would mark it
    // repeated here and K4 would not be printed.
    options.count = -1;
    Collector second(options, &store, record, record);
    EXPECT_EQ(Receive({Sent(2, {"K3", "K4"})}, second), (Events{"store K3 K4", "print K3 K4", Ack("2")}))
        << "the numbers of a datagram not stored whole are not kept";
    EXPECT_EQ(second.counts().repeated, 0);
}

TEST_F(CollectorTest, AcknowledgesInDatagramsOfAtMost48Numbers) {
    Collector collector(options, nullptr, record, record);
    for (uint64_t n = 1; n <= 100; ++n) collector.Take(Sent(n, {"K" + std::to_string(n)}).datagram, 0);
    ASSERT_TRUE(collector.Finish(0));
    Events events = record.Take();
    ASSERT_EQ(events.size(), 4u);
    auto numbers = [](uint64_t first, uint64_t last) {
        std::string text;
        for (uint64_t n = first; n <= last; ++n) text += (n > first ? "," : "") + std::to_string(n);
        return text;
    };
    EXPECT_EQ(events[1], Ack(numbers(1, 48)));
    EXPECT_EQ(events[2], Ack(numbers(49, 96)));
    EXPECT_EQ(events[3], Ack(numbers(97, 100)));
}

// Each answer names what was committed lately, as ranges, so that one lost
// costs nothing: the next says it again; a datagram that comes again is
// answered again, and a sender of version 2 is answered in that version's
// form, in the same call to the system.
TEST_F(CollectorTest, AnswersVersion3WithRangesThatSayAgainWhatWasCommittedLately) {
    Collector collector(options, &store, record, record);
    struct Round {
        std::vector<Sent> datagrams;
        Events events;
    };
    // Each round builds on the numbers committed before it: 4 leaves a hole after [1,2], and 3
    // then fills it, so that with 5 the ranges join to [1,5]. The fourth round is a repeat alone
    // and has no delay, nothing new being committed.
    const Round rounds[] = {
        {{V3(1, {"K1"}), V3(2, {"K2"})}, {"store K1 K2", "print K1 K2", Answer("[1,2]", "", 0)}},
        {{V3(4, {"K4"})}, {"store K4", "print K4", Answer("[1,2],4", "", 0)}},
        {{V3(3, {"K3"}), V3(5, {"K5"})}, {"store K3 K5", "print K3 K5", Answer("[1,5]", "", 0)}},
        {{V3(2, {"K2"})}, {Answer("[1,5]")}},
        {{V3(6, {"K6"}), Sent(1, {"K7"}, 40002)}, {"store K6 K7", "print K6 K7", Ack("1", 40002), Answer("[1,6]", "", 0)}},
    };
    for (const Round& round : rounds) {
        for (const Sent& sent : round.datagrams) collector.Take(sent.datagram, 0);
        record.sends.clear();
        ASSERT_TRUE(collector.Finish(0));
        EXPECT_EQ(record.Take(), round.events) << round.datagrams[0].bytes;
        // An entry of sends is the count of replies in one call. A round that stores has two
        // events before its replies, the store and the print: the last round has 4 events, so 2
        // replies, while the repeat has its reply alone.
        EXPECT_EQ(record.sends, std::vector<size_t>{round.events.size() - (round.events.size() > 1 ? 2 : 0)})
            << "one call to the system a round";
    }
    EXPECT_EQ(collector.counts().repeated, 1);
}

// No answer is larger than half the bytes of what it answers, but for the
// numbers it must name: the room goes to the latest numbers committed
// before, the newest first.
TEST_F(CollectorTest, AnAnswerNamesWhatWasCommittedBeforeWithinHalfTheBytesItAnswers) {
    Collector collector(options, nullptr, record, record);
    for (uint64_t n = 1; n < 400; n += 2) collector.Take(V3(n, {"K"}).datagram, 0);  // holes between all
    ASSERT_TRUE(collector.Finish(0));
    record.Take();
    uint64_t next = 401;
    for (size_t note : {0, 200, 1000}) {
        uint64_t number = next;
        next += 2;
        Sent sent = V3(number, {"K"}, std::string(note, 'n'));
        collector.Take(sent.datagram, 0);
        ASSERT_TRUE(collector.Finish(0));
        Events events = record.Take();
        ASSERT_EQ(events.size(), 2u);
        // Cuts off the text before the JSON, which begins at the first brace. The type below is
        // written ::Answer, as the function Answer of this namespace hides it.
        std::string bytes = events[1].substr(events[1].find('{'));
        ::Answer read;
        ASSERT_TRUE(ReadAnswer(bytes, read)) << bytes;
        // Without a note the datagram has 133 bytes, so the answer may have 66. Naming 399 and 401
        // takes 63; a third number with its comma would make it 67.
        EXPECT_LE(bytes.size(), sent.bytes.size() / 2) << bytes;
        EXPECT_GT(bytes.size(), sent.bytes.size() / 2 - 25) << "room is used: " << bytes;
        // The newest: what it was answered for, then those before it, none passed over.
        ASSERT_GE(read.ackCount, 2u) << bytes;
        EXPECT_EQ(read.acks[read.ackCount - 1], (NumberRange{number, number}));
        for (size_t i = 0; i + 1 < read.ackCount; ++i) {
            // Counts back by 2 from the newest: with 399 and 401 named, i = 0 gives 401 - 2 * (2 -
            // 1 - 0) = 399.
            uint64_t expected = number - 2 * (read.ackCount - 1 - i);
            EXPECT_EQ(read.acks[i], (NumberRange{expected, expected})) << bytes;
        }
        EXPECT_EQ(read.delay, 0);
    }
}

// A repeat is the same bytes under a number taken: other bytes under it, a
// forger's that came first say, are a datagram of their own, stored beside
// the real one, which comes again as a repeat.
TEST_F(CollectorTest, TakesOtherBytesUnderANumberTakenForADatagramOfItsOwn) {
    Collector collector(options, &store, record, record);
    EXPECT_EQ(Receive({V3(1, {"F1"}, "forged")}, collector), (Events{"store F1", "print F1", Answer("1", "", 0)}));
    // Neither is a repeat, as their bytes differ, and the answer names their number once. F2 comes
    // last, so its digest is the one kept.
    EXPECT_EQ(Receive({V3(1, {"K1"}), V3(1, {"F2"}, "forged again")}, collector),
              (Events{"store K1 F2", "print K1 F2", Answer("1", "", 0)}));
    EXPECT_EQ(Receive({V3(1, {"K1"})}, collector), (Events{"store K1", "print K1", Answer("1", "", 0)}))
        << "the latest bytes under the number are those a repeat is";
    EXPECT_EQ(Receive({V3(1, {"K1"})}, collector), (Events{Answer("1")})) << "known in memory now";
    // F1, K1, F2 and K1 again: the store had F2's digest by then, so it took the second K1 for
    // new.
    EXPECT_EQ(collector.counts().stored, 4);
}

// A datagram of version 3 that the store has not committed within
// kAnswerMilliseconds of its coming is told held, the store failing or
// not; one that comes again meanwhile is told so at once; version 2 hears
// nothing but acknowledgements.
TEST_F(CollectorTest, TellsWhatItHoldsWhileTheStoreFails) {
    store.answers = {{StoreResult::Failed, "disk I/O error"}};
    Collector collector(options, &store, record, record);
    Events events = Receive({V3(1, {"K1"}), Sent(1, {"V1"}, 40002)}, collector, 1000);
    ASSERT_EQ(events.size(), 2u);  // stored, told
    // The earlier of two times: telling K1 held comes before the next try at 1000 + kFirstRetry.
    EXPECT_EQ(collector.Due(), 1000 + Collector::kHeldAfter);
    EXPECT_EQ(Receive({}, collector, 1000 + Collector::kHeldAfter - 1), Events{});
    EXPECT_EQ(Receive({}, collector, 1000 + Collector::kHeldAfter), (Events{Answer("", "1", Collector::kHeldAfter)}));
    EXPECT_EQ(Receive({V3(1, {"K1"}), Sent(1, {"V1"}, 40002)}, collector, 1050), (Events{Answer("", "1")}));
    // The delay runs from K1's first coming at 1000 to its commit at 1100, not from the repeat at
    // 1050.
    EXPECT_EQ(Receive({}, collector, 1000 + Collector::kFirstRetry),
              (Events{"store K1 V1", "notice the database stores reports again, after 0.1 s", "print K1 V1",
                      Ack("1", 40002), Answer("1", "", 100)}));
}

// The writer commits on a thread of its own while the collector gathers.
class CollectorWritingTest : public CollectorTest {
protected:
    // Declared in the order they use each other: writer commits to gated, and collector hands its
    // batches to writer. They are destroyed the other way round.
    GatedStore gated;
    StoreWriter writer{gated, true};
    Collector collector{options, writer, record, record};

    // The body runs before the fields are destroyed, so a commit that a test left waiting at the
    // gate is let go while writer still exists.
    ~CollectorWritingTest() override { gated.Release(); }

    // The commit under way answered, and its batch taken back at now.
    Events Answered(StoreResult result, int64_t now, std::string why = "") {
        // The commit ends on the writer's thread. Without the wait below, Finish could run before
        // that and find nothing to take back.
        gated.Answer(result, why);
        EXPECT_TRUE(writer.Wait(10000));
        EXPECT_TRUE(collector.Finish(now));
        return record.Take();
    }
};

TEST_F(CollectorWritingTest, GathersWhileACommitRunsAndAcknowledgesEachBatchOnlyAfterItsCommitInOrder) {
    // Nothing shows in record yet: the store event goes to gated's own list, and the print and the
    // reply wait for the commit to end.
    EXPECT_EQ(Receive({Sent(1, {"K1"})}, collector), Events{});
    EXPECT_EQ(gated.Begun(1), Events{"store K1"});
    EXPECT_EQ(Receive({Sent(2, {"K2"})}, collector), Events{});
    EXPECT_EQ(Receive({Sent(3, {"K3"}), Sent(1, {"K1"})}, collector), Events{})
        << "nothing printed nor acknowledged before its commit, not even a copy of what commits";
    EXPECT_EQ(Answered(StoreResult::Committed, 0), (Events{"print K1", Ack("1")}));
    // Begun gives the batches since the start, not just the new one. The second was begun by the
    // Finish that took back the first.
    EXPECT_EQ(gated.Begun(2), (Events{"store K1", "store K2 K3"})) << "the next commit carries all that came meanwhile";
    EXPECT_EQ(Answered(StoreResult::Committed, 0), (Events{"print K2 K3", Ack("2,3")}));
    const CollectorCounts& counts = collector.counts();
    EXPECT_EQ(std::tie(counts.reports, counts.datagrams, counts.stored, counts.repeated), std::tuple(3, 3, 3, 1));
    EXPECT_EQ(counts.commits.Count(), 2u);
}

// While a commit takes long, what it and the next batch hold is told held
// within kAnswerMilliseconds of coming; each commit then acknowledges its
// own and names what is still held.
TEST_F(CollectorWritingTest, TellsWhatItHoldsWithinTheAnswerTimeWhileTheStoreIsStuck) {
    static_assert(Collector::kHeldAfter < kAnswerMilliseconds);
    EXPECT_EQ(Receive({V3(1, {"K1"})}, collector, 1000), Events{});
    gated.Begun(1);
    EXPECT_EQ(collector.Due(), 1000 + Collector::kHeldAfter);
    EXPECT_EQ(Receive({V3(2, {"K2"}), Sent(1, {"V1"}, 40002)}, collector, 1010), Events{});
    EXPECT_EQ(Receive({}, collector, 1000 + Collector::kHeldAfter - 1), Events{});
    EXPECT_EQ(Receive({}, collector, 1020), (Events{Answer("", "[1,2]", 10)}))
        << "both held, the newest of them 10 ms; version 2 is not told";
    EXPECT_EQ(collector.Due(), INT64_MAX);
    EXPECT_EQ(Receive({V3(1, {"K1"})}, collector, 1030), (Events{Answer("", "[1,2]")})) << "came again";
    EXPECT_EQ(Receive({V3(3, {"K3"})}, collector, 1040), Events{});
    EXPECT_EQ(collector.Due(), 1040 + Collector::kHeldAfter);
    // 1 is committed, 2 and 3 are still held, and the delay is that of the newest, K3: 1045 - 1040
    // = 5. This tells K3 held before its own time came, which is why Due has nothing left below.
    EXPECT_EQ(Answered(StoreResult::Committed, 1045), (Events{"print K1", Answer("1", "[2,3]", 5)}));
    EXPECT_EQ(gated.Begun(2), (Events{"store K1", "store K2 V1 K3"}));
    EXPECT_EQ(collector.Due(), INT64_MAX);
    EXPECT_EQ(Answered(StoreResult::Committed, 1050),
              (Events{"print K2 V1 K3", Ack("1", 40002), Answer("[1,3]", "", 10)}));
}

TEST_F(CollectorWritingTest, AFailedCommitAcknowledgesNothingAndIsTriedAgainBeforeWhatCameMeanwhile) {
    Receive({Sent(1, {"K1"})}, collector, 1000);
    gated.Begun(1);
    // K2 waits while K1 commits. After the failure K1 goes back in front of it, so the next try
    // stores K1, K2 and K3 in the order they came.
    EXPECT_EQ(Receive({Sent(2, {"K2"})}, collector, 1000), Events{});
    EXPECT_EQ(Answered(StoreResult::Failed, 1010, "disk I/O error"),
              (Events{"notice cannot store reports: disk I/O error; receiving goes on, and what comes is held, "
                      "unacknowledged, and tried again"}));
    EXPECT_EQ(collector.Due(), 1010 + Collector::kFirstRetry);
    EXPECT_EQ(Receive({Sent(3, {"K3"})}, collector, 1050), Events{});
    EXPECT_TRUE(collector.Idle()) << "held until its time";
    EXPECT_EQ(Receive({}, collector, 1110), Events{});
    EXPECT_EQ(gated.Begun(2), (Events{"store K1", "store K1 K2 K3"}));
    EXPECT_EQ(Answered(StoreResult::Committed, 1120),
              (Events{"notice the database stores reports again, after 0.1 s", "print K1 K2 K3", Ack("1,2,3")}));
    EXPECT_EQ(collector.counts().stored, 3);
}

TEST_F(CollectorWritingTest, ACommitThatNeverEndsHoldsTheCloseUpOnlySoLongAndIsNotAcknowledged) {
    collector.SetCloseWait(1000);
    Receive({Sent(1, {"K1"})}, collector);
    gated.Begun(1);
    EXPECT_EQ(Receive({Sent(2, {"K2"})}, collector), Events{});
    // Close succeeds even so; that the commit was given up shows in Abandoned. Both K1, under way,
    // and K2, not begun, count as not acknowledged.
    EXPECT_TRUE(collector.Close(0));
    EXPECT_TRUE(collector.Abandoned());
    EXPECT_EQ(record.Take(), (Events{"notice the commit under way did not end in 1 s; 2 reports in 2 datagrams were "
                                     "not acknowledged, and come again from their senders"}));
    EXPECT_EQ(collector.counts().stored, 0);
}

TEST_F(CollectorWritingTest, StopsReceivingBeforeItWouldGiveUpWhatComesAndClosesOnceTheCommitIsDone) {
    Receive({Sent(1, {"K1"})}, collector);
    gated.Begun(1);
    uint64_t sequence = 1;
    while (!collector.Full()) collector.Take(Sent(++sequence, {"K"}).datagram, 0);
    // Datagram 1 is committing and the others are gathered: kMaxHeld - kBatch of them, so room for
    // kBatch more is left when Full turns true.
    EXPECT_EQ(sequence, Collector::kMaxHeld - Receiver::kBatch + 1);
    EXPECT_EQ(Answered(StoreResult::Committed, 0), (Events{"print K1", Ack("1")}));
    EXPECT_FALSE(collector.Full()) << "the next commit under way holds the rest, and room is made";
    // Answered before Close is called, since Close waits on this thread for the commit to end.
    gated.Answer(StoreResult::Committed);
    EXPECT_TRUE(collector.Close(0));
    Events events = record.Take();
    ASSERT_EQ(events.size(), 1 + (sequence - 1 + 47) / 48) << "printed, acknowledged, nothing told as lost";
    EXPECT_EQ(collector.counts().stored, static_cast<long long>(sequence));
}

}  // namespace
