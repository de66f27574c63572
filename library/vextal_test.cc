// The library through its six operations, with a clock the tests move and a
// UDP socket on loopback standing in for the collection server.
#include "vextal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "answer.h"
#include "clock.h"
#include "delivery.h"
#include "pacing.h"
#include "library_calls.h"
#include "loopback_receiver.h"
#include "reporter.h"
#include "session_number.h"
#include "transport.h"
#include "units.h"
#include "utf.h"

namespace {

using namespace std::string_literals;
using nlohmann::json;

// Expects VEXTAL_OK, so it suits moments when nothing due is stuck. Where reports are due and
// cannot go, the call returns VEXTAL_NOT_SENT_YET although it fills the record, and those tests
// call VextalGetStatistics themselves. The call is not a passive look either: like the other
// operations it sends what is due.
StatisticsRecord Statistics() {
    StatisticsRecord record;
    EXPECT_EQ(VextalGetStatistics(&record, sizeof record), VEXTAL_OK) << Message();
    return record;
}

// Stops at the field's terminating NUL and narrows each unit to one char, so it gives the right
// text for ASCII only. The hosts, ports and callsigns compared through it are all ASCII.
std::string Text(const VextalChar* field) {
    return std::string(field, field + std::char_traits<VextalChar>::length(field));
}

// Closes the library as soon as a server that has shown nothing is taken
// for a plain listener: what waits is sent, and the clock passes that first wait.
int32_t Close() {
    // The order matters. Moving the seconds first makes every waiting report due, the tick then
    // sends what it can, and only after that does the millisecond clock jump, so that
    // VextalUninitialize finds the first wait already over instead of spending it in real time.
    // Both clocks must be the tests' own when this is called. The result is that of the close, not
    // of the tick.
    now_seconds += kMaxWaitSeconds;
    VextalTickle();
    milliseconds_ahead += kStartMilliseconds;
    return VextalUninitialize();
}

// The receiving end with what these tests need added: its port in the units the UTF-16 operations
// take, a receive with one fixed wait, and the reports flattened to callsigns. Receiving consumes,
// so a test that needs the same datagrams twice has to keep the vector.
class Server : public LoopbackReceiver {
public:
    using LoopbackReceiver::LoopbackReceiver;
    Units Port() const { return U(PortText()); }

    std::vector<std::string> Receive() { return LoopbackReceiver::Receive(50); }

    // The callsigns of every report that has arrived, in order.
    std::vector<std::string> Callsigns() {
        // Keeps the order of arrival across datagrams and the order of reports within each. The
        // datagrams are taken out of the socket, so a second call gives only what came since:
        // K1ABC and K2ABC first, then K3ABC and K4ABC in the test of the 30 seconds.
        std::vector<std::string> callsigns;
        for (const std::string& datagram : Receive()) {
            json parsed = json::parse(datagram);
            for (const json& report : parsed["reports"]) callsigns.push_back(report["callsign"]);
        }
        return callsigns;
    }
};

// Gives each test an initialized library that reports to its own server on loopback, with both
// clocks in the test's hands. The library is one state for the whole process, so whatever a test
// leaves open or hooked would reach the next one; TearDown closes it and takes the hooks out
// again.
class Library : public ::testing::Test {
protected:
    // The clocks go in before VextalInitialize, so that no time the library notes comes from the
    // real ones. The milliseconds start again at 0 ahead, while now_seconds runs on from test to
    // test, which is why the tests add to it and compare differences instead of setting it.
    void SetUp() override {
        SetClockForTesting(FakeNow);
        milliseconds_ahead = 0;
        SetMillisecondClockForTesting(MovedMilliseconds);
        ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server.Port().c_str()), VEXTAL_OK) << Message();
    }
    void TearDown() override {
        SetMillisecondClockForTesting(MovedMilliseconds);  // a test may have stopped it; the end waits by it
        // The result is not checked, because many tests have closed the library themselves and get
        // VEXTAL_NOT_INITIALIZED here. The hooks are removed after the close, since it still runs
        // by the moved clocks.
        Close();
        SetAddressLookupForTesting(nullptr);
        SetMillisecondClockForTesting(nullptr);
        SetClockForTesting(nullptr);
    }
    // The defaults are an empty local list, which is an anonymous station and no mistake, and
    // flags that count under the B totals of the statistics.
    int32_t Report(std::string_view callsign, const Units& local = Comma({}), uint32_t flags = 0x81) {
        return VextalSeenCallsign(Comma({"callsign", callsign}).c_str(), local.c_str(), flags);
    }
    // A member, so it is bound before SetUp asks for its port and outlives TearDown, whose close
    // may still send to it.
    Server server;
};

// Sends one report in each list form and reads both back from a single datagram. Keywords arrive
// in lower case whatever case they were given in, while the values keep theirs.
TEST_F(Library, ReadsBothListFormsWithKeywordsInAnyCase) {
    Units local = Comma({"CallSign", "W1AW", "Locator", "FN31"});
    ASSERT_EQ(VextalSeenCallsign(Comma({"CALLSIGN", "K1ABC", "Mode", "FT8"}).c_str(), local.c_str(), 0x81), 0)
        << Message();
    // The separated form is one text: blanks, a tab, '=', ';' and ',' all part the items, and a
    // run such as ',,' counts as one separator. The extra NUL after the text makes the two in a
    // row that end a list.
    Units raw = U("  callsign=K2XYZ ;mode,,FT4\tfreq = 7074000 ") + VextalChar(0);
    ASSERT_EQ(VextalSeenCallsign(raw.c_str(), local.c_str(), 0xC1), 0) << Message();
    // Noted before Close moves the clock, because a report must carry the time at which it was
    // taken and not the time at which it was sent.
    int64_t taken = now_seconds;
    ASSERT_EQ(Close(), VEXTAL_OK) << Message();
    std::vector<std::string> datagrams = server.Receive();
    // One datagram holds both, as they come from the same station and fit together. The station is
    // then written once, beside the reports.
    ASSERT_EQ(datagrams.size(), 1u);
    json datagram = json::parse(datagrams[0]);
    EXPECT_EQ(datagram["v"], 3);
    EXPECT_EQ(datagram["session"].get<std::string>().size(), 16u);
    EXPECT_EQ(datagram["seq"], 1);
    EXPECT_EQ(datagram["station"], json({{"callsign", "W1AW"}, {"locator", "FN31"}}));
    ASSERT_EQ(datagram["reports"].size(), 2u);
    EXPECT_EQ(datagram["reports"][0]["callsign"], "K1ABC");
    EXPECT_EQ(datagram["reports"][0]["info"], json({{"mode", "FT8"}}));
    EXPECT_EQ(datagram["reports"][0]["flags"], 0x81);
    EXPECT_EQ(datagram["reports"][0]["time"], taken);
    EXPECT_EQ(datagram["reports"][1]["callsign"], "K2XYZ");
    EXPECT_EQ(datagram["reports"][1]["info"], json({{"mode", "FT4"}, {"freq", "7074000"}}));
    EXPECT_EQ(datagram["reports"][1]["flags"], 0xC1);
}

TEST_F(Library, RefusesBadListsAndBuffersNothing) {
    // Each is one beyond its limit: 256 characters for a value, 32 for a keyword, 20 for a
    // callsign.
    std::string longValue(257, 'v'), longKeyword(33, 'k'), longCallsign(21, 'C');
    Units tooMany = Comma({"callsign", "K1ABC"});
    // Takes off the NUL that ends the list, leaving the one that ends K1ABC, so that more pairs
    // can follow.
    tooMany.pop_back();
    // Appends each pair without its list end. For i = 3 the items are k3 and v, which with their
    // NULs are 2 + 1 + 1 + 1 = 5 units; from i = 10 on the keyword has one more, hence 6. With the
    // callsign that makes 33 pairs, one over the limit of 32.
    for (int i = 0; i < 32; ++i) tooMany += Comma({"k" + std::to_string(i), "v"}).substr(0, 5 + (i >= 10));
    tooMany += VextalChar(0);
    // An empty value cannot be told from the end of a list that ends by two NULs: callsign
    // followed by an empty text is read as a list of one item, which is why that case expects an
    // odd number of items and not a complaint about the value.
    struct Case {
        Units remote, local;
        const char* message;
    } cases[] = {
        {Comma({"mode", "FT8"}), Comma({}), "names no callsign"},
        {Comma({"callsign", ""}), Comma({}), "odd number of items (1)"},
        {Comma({"callsign", "K1ABC", "mode"}), Comma({}), "odd number of items (3)"},
        {U("callsign K1ABC mode") + VextalChar(0), Comma({}), "odd number of items (3)"},
        {Comma({"callsign", "K1ABC", "note", longValue}), Comma({}), "value of 'note' is longer than 256"},
        {Comma({"callsign", "K1ABC", longKeyword, "x"}), Comma({}), "is longer than 32"},
        {Comma({"callsign", "K1ABC", "Mode", "a", "mode", "b"}), Comma({}), "keyword 'mode' is given twice"},
        {Comma({"callsign", longCallsign}), Comma({}), "is longer than 20 characters"},
        {tooMany, Comma({}), "more than 32 keyword/value pairs"},
        {Comma({"callsign", "K1ABC"}), Comma({"locator"}), "Local information has an odd number"},
        {Comma({}), Comma({}), "names no callsign"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VextalSeenCallsign(c.remote.c_str(), c.local.c_str(), 0x81), VEXTAL_BAD_ARGUMENT) << c.message;
        // Only a part of the message is compared, so the wording around it can change without
        // touching the table.
        EXPECT_NE(Message().find(c.message), std::string::npos) << Message();
    }
    EXPECT_EQ(VextalSeenCallsign(nullptr, nullptr, 0x81), VEXTAL_BAD_ARGUMENT);
    // A refused call must leave no trace: nothing waits and neither total has moved. Checking once
    // after the loop covers every case, since one report taken by mistake would show in the sums.
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.buffered, 0);
    EXPECT_EQ(record.totalA + record.totalB, 0);
}

// Too large for a datagram, with the station or as the station alone (which
// once reserved nothing in an empty queue): refused, and nothing kept.
TEST_F(Library, RefusesAReportOrAStationTooLargeForADatagram) {
    // 256 is the longest value allowed, so these cases fail by the size of the datagram and not by
    // the limit on a value. One pair such as "a":"x..." takes 3 + 1 + 258 = 262 bytes. Four pairs
    // with 3 commas and 2 braces make 1053, and five with 4 commas and 2 braces make 1316, the
    // numbers in the messages.
    std::string big(256, 'x');
    struct Case {
        Units remote, local;
        const char* message;
    } cases[] = {
        {Comma({"callsign", "K1ABC", "e", big}), Comma({"a", big, "b", big, "c", big, "d", big}),
         "The report of K1ABC does not fit a datagram of 1200 bytes with its station, which takes 1053 bytes"},
        {Comma({"callsign", "K1ABC"}), Comma({"a", big, "b", big, "c", big, "d", big, "e", big}),
         "The local information takes 1316 bytes of a datagram's 1200: no report fits beside it"},
    };
    // Checked after each case, because a leftover of the first could hide behind the second. The
    // callsign field must stay empty as well: a station that was refused does not become the
    // current one.
    for (const Case& c : cases) {
        EXPECT_EQ(VextalSeenCallsign(c.remote.c_str(), c.local.c_str(), 0x81), VEXTAL_TOO_LARGE);
        EXPECT_EQ(Message(), c.message);
        StatisticsRecord record = Statistics();
        EXPECT_EQ(record.buffered, 0);
        EXPECT_EQ(record.totalA + record.totalB, 0);
        EXPECT_EQ(record.callsign[0], 0);
    }
}

// A mistake in the data does not cost the report: it is taken, and VEXTAL_DATA_MISTAKE with the
// message tells of the mistake. An empty local list is a deliberate anonymous station and gives no
// warning; one with pairs but no callsign does. Two mistakes in one call are joined by "; ", the
// station's first.
TEST_F(Library, TakesReportsWithDataMistakesAndNamesThem) {
    struct Case {
        Units remote, local;
        int32_t result;
        const char* message;
    } cases[] = {
        {Comma({"callsign", "K1ABC", "frequency", "14074000"}), Comma({"callsign", "W1AW"}), VEXTAL_OK, ""},
        {Comma({"callsign", "K1ABC"}), Comma({}), VEXTAL_OK, ""},
        {Comma({"callsign", "K2ABC"}), Comma({"call", "W1AW"}), VEXTAL_DATA_MISTAKE,
         "Local information names no callsign: its reports go as from an anonymous station"},
        {Comma({"callsign", "K3ABC", "frequency", "14.074"}), Comma({"callsign", "W1AW"}), VEXTAL_DATA_MISTAKE,
         "Frequency '14.074' is not a whole number of hertz (up to 15 digits): it tells reports apart as written"},
        {Comma({"callsign", "K4ABC", "frequency", "7 MHz"}), Comma({"locator", "FN31"}), VEXTAL_DATA_MISTAKE,
         "Local information names no callsign: its reports go as from an anonymous station; "
         "Frequency '7 MHz' is not a whole number of hertz (up to 15 digits): it tells reports apart as written"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VextalSeenCallsign(c.remote.c_str(), c.local.c_str(), 0x81), c.result) << c.message;
        EXPECT_EQ(Message(), c.message);
    }
    // All five count, although K1ABC comes twice: the first is from W1AW and the second from an
    // anonymous station, which makes them different reports.
    EXPECT_EQ(Statistics().totalB, 5) << "all taken";
}

// A report is a duplicate while less than 300 seconds have passed since the same callsign was
// taken from the same station. The case of letters does not count, and the message repeats the
// callsign as the caller wrote it.
TEST_F(Library, DiscardsTheSameCallsignFromTheSameStationWithin300Seconds) {
    Units home = Comma({"callsign", "W1AW"}), away = Comma({"callsign", "W1AW/P"});
    EXPECT_EQ(Report("K1ABC", home), VEXTAL_OK);
    now_seconds += 299;
    EXPECT_EQ(Report("k1abc", home), VEXTAL_DUPLICATE);
    EXPECT_EQ(Message(), "k1abc was reported 299 s ago; discarded as a duplicate");
    EXPECT_EQ(Report("K1ABC", away), VEXTAL_OK) << "another station's report is no duplicate";
    // Now exactly 300 seconds after the first report and 1 second after the discarded one. That it
    // is taken shows both that the bound itself is outside the window and that a discarded
    // duplicate does not start the window anew.
    now_seconds += 1;
    EXPECT_EQ(Report("K1ABC", home), VEXTAL_OK) << Message();
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.discarded, 1);
    EXPECT_EQ(record.totalB, 3);
}

// Plain ints, although the lookup does not run within the caller's own call: the tests set them
// before VextalInitialize and read them after AwaitLookup, when no lookup is running. A test that
// reads them during a lookup would need atomics.
int failing_lookups = 0, lookups = 0;
// A numeric address, so that the getaddrinfo call behind the hooks has no name to resolve and
// needs no network.
std::string looked_up = "127.0.0.1";

// Fails as a name that does not resolve, so many times, then finds looked_up.
int FlakyLookup(const char*, const char* port, const addrinfo* hints, addrinfo** found) {
    ++lookups;
    if (failing_lookups > 0) {
        --failing_lookups;
        return EAI_NONAME;
    }
    // The list found is allocated by getaddrinfo itself, so the library can release it in the
    // usual way and no release hook is needed with this one.
    return getaddrinfo(looked_up.c_str(), port, hints, found);
}

// Waits in real time, up to 5000 rounds of about 1 ms, for the lookup that is running, and ticks
// each round so that the library gets a call in which to take the result. It needs an initialized
// library, as it reads the session directly. The ticks also send whatever has become due.
void AwaitLookup() {
    for (int i = 0; i < 5000 && TheStateForTesting().session->delivery.LookingUp(); ++i) {
        SleepMilliseconds(1);
        VextalTickle();
    }
    // In a helper an ASSERT leaves only the helper: the test is marked as failed, but goes on
    // after the call.
    ASSERT_FALSE(TheStateForTesting().session->delivery.LookingUp());
}

// Puts 10001 reports into a buffer for 10000 while the name does not resolve, then gives the
// library a server that exists and sees that the rest go there. It uses no fixture, because the
// library must start with a server it cannot find, and so it sets and removes the hooks itself.
TEST(LibraryBuffer, KeepsTheNewest10000ReportsWhileNoServerIsReachable) {
    SetClockForTesting(FakeNow);
    SetMillisecondClockForTesting(MovedMilliseconds);
    SetAddressLookupForTesting(FlakyLookup);
    // More failures than the test can use up, so no lookup through the hook succeeds.
    failing_lookups = 1000;
    EXPECT_EQ(VextalInitialize(U("nowhere.test").c_str(), nullptr), VEXTAL_OK);
    // A null port means the default one, which the message names.
    EXPECT_EQ(Message(), "Reporting to nowhere.test:17760; looking up its address");
    AwaitLookup();
    Units none = Comma({});
    int32_t first = VEXTAL_OK;
    for (int i = 0; i < 10001; ++i) {
        int32_t result = VextalSeenCallsign(Comma({"callsign", "C" + std::to_string(i)}).c_str(), none.c_str(), 1);
        if (i == 0) first = result;
        // Reports 1 to 20 are left unchecked, since how many fill a datagram depends on their
        // encoded size. From 21 on a full datagram is waiting with nowhere to go, which is what
        // VEXTAL_NOT_SENT_YET says. Report 10000 is the 10001st, and the first to push another
        // out.
        if (i > 20 && i < 10000) {
            ASSERT_EQ(result, VEXTAL_NOT_SENT_YET) << i << " " << Message();
        } else if (i == 10000) {
            ASSERT_EQ(result, VEXTAL_OLDEST_DROPPED) << Message();
        }
    }
    EXPECT_EQ(first, VEXTAL_OK) << "nothing is due yet";
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The
    // message goes on with the reason the lookup failed, which depends on the system.
    EXPECT_EQ(Message().rfind("The buffer holds 10000 reports; the oldest was discarded; No connection to "
                              "nowhere.test:17760: ", 0), 0u) << Message();
    EXPECT_NE(Message().find("; 10000 reports wait"), std::string::npos) << Message();
    StatisticsRecord record;
    // The result tells of the reports that cannot go, yet the record is filled all the same. The
    // total counts the dropped report too: 10001 taken, 10000 waiting, 1 discarded.
    EXPECT_EQ(VextalGetStatistics(&record, sizeof record), VEXTAL_NOT_SENT_YET) << "no report can go";
    EXPECT_EQ(record.connected, 0);
    EXPECT_EQ(record.buffered, 10000);
    EXPECT_EQ(record.discarded, 1);
    EXPECT_EQ(record.totalA, 10001);

    // The reports wait for a server that can be reached, and go there.
    Server server;
    // Initializing again changes the server and keeps the buffer. The lookup hook is still set to
    // fail, which a numeric address does not notice: it is used without a lookup.
    EXPECT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server.Port().c_str()), VEXTAL_OK) << Message();
    EXPECT_EQ(Close(), VEXTAL_UNDELIVERED) << "one was dropped for room: " << Message();
    EXPECT_EQ(Message().rfind("none confirmed, 1 dropped for room: sent 10000 reports in ", 0), 0u) << Message();
    std::vector<std::string> callsigns = server.Callsigns();
    ASSERT_FALSE(callsigns.empty());
    // C0 was the oldest and made room for C10000, so C1 is now the first to go.
    EXPECT_EQ(callsigns.front(), "C1");
    if (server.Large()) {  // else the kernel may drop some of the burst
        EXPECT_EQ(callsigns.size(), 10000u);
        EXPECT_EQ(callsigns.back(), "C10000");
    }
    SetAddressLookupForTesting(nullptr);
    SetMillisecondClockForTesting(nullptr);
    SetClockForTesting(nullptr);
}

// Before the server has shown whether it acknowledges, a start window goes
// and the rest waits: to a plain listener, until the first wait is over.
TEST_F(Library, SendsFullDatagramsAtOnceAndTheRestAtUninitialize) {
    // Takes 100 reports without moving the clock, so whatever leaves early does so because a
    // datagram is full and not because a report has waited long enough.
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back("K" + std::to_string(i));
        ASSERT_EQ(Report(sent.back(), Comma({"callsign", "W1AW"})), 0) << Message();
    }
    std::vector<std::string> early = server.Receive();
    // More than this many full datagrams may be ready by now, but a server that has not
    // acknowledged anything gets no more than the first window.
    ASSERT_EQ(early.size(), Pacing::kFirstWindow);
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.sent, static_cast<int32_t>(early.size()));
    EXPECT_GT(record.buffered, 0);
    // Each report is either handed over or waiting; none may be lost or counted twice between the
    // two.
    EXPECT_EQ(record.sentB + record.buffered, 100);
    ASSERT_EQ(Close(), VEXTAL_OK);
    std::vector<std::string> late = server.Receive();
    EXPECT_EQ(Message(), "none confirmed: sent 100 reports in " + std::to_string(early.size() + late.size()) +
                             " datagrams to 127.0.0.1:" + server.PortText() + "; the server sent no acknowledgement");
    std::vector<std::string> received;
    // Walks the early and the late datagrams as one sequence. Each must keep to 1200 bytes, and
    // each but the last must be over 1000, which shows that the library kept filling a datagram
    // until the next report no longer fitted.
    for (size_t i = 0; i < early.size() + late.size(); ++i) {
        const std::string& datagram = i < early.size() ? early[i] : late[i - early.size()];
        EXPECT_LE(datagram.size(), 1200u);
        if (i + 1 < early.size() + late.size()) {
            EXPECT_GT(datagram.size(), 1000u) << "a datagram went before it was full";
        }
        json parsed = json::parse(datagram);
        for (const json& report : parsed["reports"]) received.push_back(report["callsign"]);
    }
    // Comparing the whole vectors checks at once that nothing is missing, nothing is doubled and
    // the order of reporting has been kept across the two batches.
    EXPECT_EQ(received, sent);
}

TEST_F(Library, SendsWhatHasWaited30SecondsOnAnyCall) {
    ASSERT_EQ(Report("K1ABC"), 0);
    now_seconds += 10;
    ASSERT_EQ(Report("K2ABC"), 0);
    // The oldest waiting report sets the time: K1ABC has waited 10 of its 30 seconds, so 20 are
    // left, whatever came after it.
    EXPECT_EQ(Statistics().next, 20);
    // 10 + 19 = 29 seconds, one short of due, so the tick must send nothing. The next second makes
    // it 30.
    now_seconds += 19;
    EXPECT_EQ(VextalTickle(), 0);
    EXPECT_TRUE(server.Receive().empty());
    now_seconds += 1;
    EXPECT_EQ(VextalTickle(), 0) << Message();
    // K2ABC has waited only 20 seconds, but goes along with K1ABC: once one report is due, those
    // waiting with it leave too.
    EXPECT_EQ(server.Callsigns(), (std::vector<std::string>{"K1ABC", "K2ABC"}));
    now_seconds += 5;
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.last, 5);
    // -1 stands for no time at all, here because nothing is waiting. The field for the last
    // sending starts with the same value before anything has been sent.
    EXPECT_EQ(record.next, -1);

    ASSERT_EQ(Report("K3ABC"), 0);
    now_seconds += 30;
    // The new report is taken before what is due is sent, so a single call delivers both.
    ASSERT_EQ(Report("K4ABC"), 0) << "the due report leaves, and this one with it";
    EXPECT_EQ(server.Callsigns(), (std::vector<std::string>{"K3ABC", "K4ABC"}));
}

// Takes the record through its states: nothing reported yet, two reports waiting, then everything
// sent. At the end it checks that a call with a wrong size or a null pointer writes nothing.
TEST_F(Library, FillsEveryStatisticsField) {
    StatisticsRecord record = Statistics();
    EXPECT_EQ(Text(record.serverHost), "127.0.0.1");
    EXPECT_EQ(Text(record.serverPort), server.PortText());
    EXPECT_EQ(record.connected, 1);
    EXPECT_EQ(record.last, -1);
    EXPECT_EQ(record.next, -1);
    ASSERT_EQ(Report("K1ABC", Comma({"callsign", "W1AW"}), 0x01), 0);
    ASSERT_EQ(Report("K2ABC", Comma({"callsign", "W1AW"}), 0x81), 0);
    // The duplicate raises only the count of discarded reports; the B total stays at 2 in the end,
    // from K2ABC and K3ABC.
    ASSERT_EQ(Report("K2ABC", Comma({"callsign", "W1AW"}), 0x81), 1);
    now_seconds += 2;
    record = Statistics();
    EXPECT_EQ(record.next, 28);
    now_seconds += 28;
    // 2 + 28 seconds have passed, so this call sends. K1ABC and K2ABC share W1AW's datagram and
    // K3ABC needs one for VE3XYZ, which makes two sent. The callsign field then names the station
    // of the latest report.
    ASSERT_EQ(Report("K3ABC", Comma({"callsign", "VE3XYZ"}), 0xC1), 0);
    now_seconds += 2;
    record = Statistics();
    EXPECT_EQ(record.sent, 2) << "one datagram a station";
    EXPECT_EQ(record.buffered, 0);
    EXPECT_EQ(record.discarded, 1);
    EXPECT_EQ(record.last, 2);
    EXPECT_EQ(record.next, -1);
    EXPECT_EQ(Text(record.callsign), "VE3XYZ");
    EXPECT_EQ(record.sentA, 1);
    EXPECT_EQ(record.totalA, 1);
    EXPECT_EQ(record.sentB, 2);
    EXPECT_EQ(record.totalB, 2);

    StatisticsRecord untouched;
    // A pattern the library would hardly write by itself, so that any byte it touched shows in the
    // loop below. 663 is one byte less than the record has; a size that does not match must leave
    // the caller's memory alone.
    std::memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(VextalGetStatistics(&untouched, 663), VEXTAL_BAD_ARGUMENT);
    EXPECT_NE(Message().find("must be 664 bytes, not 663"), std::string::npos) << Message();
    for (size_t i = 0; i < sizeof untouched; ++i) ASSERT_EQ(reinterpret_cast<unsigned char*>(&untouched)[i], 0xAB);
    EXPECT_EQ(VextalGetStatistics(nullptr, 664), VEXTAL_BAD_ARGUMENT);
    EXPECT_EQ(Message(), "The statistics record is a null pointer");
}

// The buffer's size is counted in units and includes the terminating NUL, so a cut message is
// still a complete text.
TEST_F(Library, MessagesAreCutToTheBufferAndAlwaysTerminated) {
    EXPECT_EQ(Report("K1ABC"), 0);
    EXPECT_EQ(Message(), "") << "a plain success has no message";
    EXPECT_LT(VextalSeenCallsign(Comma({"mode", "FT8"}).c_str(), nullptr, 1), 0);
    VextalChar small[8];
    std::fill(std::begin(small), std::end(small), VextalChar('#'));
    // Room for 5 units holds 4 of the message and the NUL, hence "Remo". The '#' at index 5 shows
    // that nothing was written past the size given, though the array itself is longer.
    EXPECT_EQ(VextalGetInformation(small, 5), VEXTAL_OK);
    EXPECT_EQ(Text(small), "Remo");
    EXPECT_EQ(small[5], '#');
    // The smallest size that is accepted: there is room for the terminator alone. With 0 there is
    // not even that, so the call is refused.
    EXPECT_EQ(VextalGetInformation(small, 1), VEXTAL_OK);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(VextalGetInformation(small, 0), VEXTAL_BAD_ARGUMENT);
    EXPECT_EQ(VextalGetInformation(nullptr, 256), VEXTAL_BAD_ARGUMENT);
    // The two refused calls before this one have not replaced the message. Asking for the message
    // leaves it as it is, even when the asking fails.
    EXPECT_EQ(Message(), "Remote information names no callsign") << "asking twice gives the same";

    // A message cut between the halves of a surrogate pair loses both.
    Units remote = Comma({"callsign", "K1ABC", "mode"});
    // "callsign" and its NUL take 9 units, so index 9 is the K and the pair goes in right after
    // it. These two units are the halves of the one character U+1F4E1.
    remote.insert(10, Units{0xD83D, 0xDCE1});  // into the callsign
    VextalSeenCallsign(remote.c_str(), nullptr, 1);
    VextalChar cut[64];
    VextalGetInformation(cut, 64);
    size_t end = std::char_traits<VextalChar>::length(cut);
    // D800 to DBFF are first halves of pairs. One standing last in the text would have lost its
    // second half to the cut.
    EXPECT_FALSE(cut[end - 1] >= 0xD800 && cut[end - 1] <= 0xDBFF);
}

// Changing the server in mid-session moves the waiting report to the new server and keeps the
// counters. localhost is a name and not a numeric address, so this runs a real lookup, which has
// to end before the close can send.
TEST_F(Library, SwitchesServersKeepingWhatWaitsAndTheCounters) {
    ASSERT_EQ(Report("K1ABC"), 0);
    ASSERT_EQ(Report("K1ABC"), 1);
    Server other;
    ASSERT_EQ(VextalInitialize(U("localhost").c_str(), other.Port().c_str()), VEXTAL_OK) << Message();
    EXPECT_EQ(Message(), "Reporting to localhost:" + other.PortText() + "; looking up its address");
    StatisticsRecord record = Statistics();
    EXPECT_EQ(Text(record.serverHost), "localhost");
    EXPECT_EQ(record.buffered, 1);
    EXPECT_EQ(record.discarded, 1);
    AwaitLookup();
    ASSERT_EQ(Close(), VEXTAL_OK) << Message();
    // K1ABC had not been due when the server changed, so nothing may have gone to the first one.
    EXPECT_TRUE(server.Receive().empty());
    EXPECT_EQ(other.Callsigns(), std::vector<std::string>{"K1ABC"});
}

// A port that is no port fails the call, and leaves the server as it was.
TEST_F(Library, RefusesPortsOutsideTheRangeKeepingTheServer) {
    // One for each way to be wrong: just below and just above the range, negative, a word, digits
    // with a letter after them, and a number too large for an int.
    const char* ports[] = {"0", "65536", "-1", "http", "1x", "999999999999"};
    // The host given is a different one each time, so the message and the report sent afterwards
    // both show that a bad port keeps the library from taking over the host as well.
    for (const char* port : ports) {
        EXPECT_EQ(VextalInitialize(U("192.0.2.1").c_str(), U(port).c_str()), VEXTAL_BAD_ARGUMENT) << port;
        EXPECT_EQ(Message(), "Port '" + std::string(port) + "' is not a number from 1 to 65535; still reporting to "
                             "127.0.0.1:" + server.PortText()) << port;
    }
    EXPECT_EQ(Report("K1ABC"), VEXTAL_OK);
    ASSERT_EQ(Close(), VEXTAL_OK) << Message();
    EXPECT_EQ(server.Callsigns(), std::vector<std::string>{"K1ABC"});
    EXPECT_EQ(VextalInitialize(U("127.0.0.1").c_str(), U("0").c_str()), VEXTAL_BAD_ARGUMENT);
    EXPECT_EQ(Message(), "Port '0' is not a number from 1 to 65535");
    EXPECT_EQ(VextalTickle(), VEXTAL_NOT_INITIALIZED) << "the first call failed: nothing was initialized";
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server.Port().c_str()), VEXTAL_OK);
}

// On UDP a send to a closed port succeeds, and the refusal only shows in a later call on the
// socket. The library therefore counts a datagram as sent at first and takes it back once the
// refusal is read.
TEST_F(Library, KeepsWhatAClosedPortRefusedAndSaysSo) {
    int port;
    {
        Server closed;
        // The number outlives the server: leaving the block closes its socket, so the system
        // answers datagrams to this port with a refusal. The tests below get their closed ports in
        // the same way.
        port = std::stoi(closed.PortText());
    }
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), U(std::to_string(port)).c_str()), VEXTAL_OK);
    ASSERT_EQ(Report("K1ABC"), 0);
    now_seconds += 30;
    EXPECT_EQ(VextalTickle(), VEXTAL_OK) << "the first datagram leaves; the refusal comes after";
    EXPECT_EQ(Statistics().sent, 1);
    ASSERT_EQ(Report("K2ABC"), 0);
    now_seconds += 30;
    // The refused report waits again with the new one, and both go again.
    EXPECT_EQ(VextalTickle(), VEXTAL_NOT_SENT_YET);
    EXPECT_EQ(Message(), "Sending to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused");
    StatisticsRecord record = Statistics();
    // Still 1 and not 2: the refused datagram was taken off the count before the new one, which
    // carries both reports, was added.
    EXPECT_EQ(record.sent, 1);
    EXPECT_EQ(record.buffered, 0);
    EXPECT_EQ(record.sentB, 2);
    // The second datagram is refused like the first, so the close counts both reports as not sent
    // and no datagram at all.
    EXPECT_EQ(Close(), VEXTAL_UNDELIVERED);
    EXPECT_EQ(Message(), "0 confirmed, 2 not sent: sent 0 reports in 0 datagrams to 127.0.0.1:" +
                             std::to_string(port) + "; the server reported: Connection refused");
}

// Four stations' datagrams due at once, to a closed port: the refusal of the
// first is told before the second goes, so none is taken for handed over.
TEST_F(Library, CountsNoneOfSeveralDueAtOnceAsSentToAClosedPort) {
    int port;
    {
        Server closed;
        port = std::stoi(closed.PortText());
    }
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), U(std::to_string(port)).c_str()), VEXTAL_OK);
    // A station of its own for each report, since reports of different stations cannot share a
    // datagram. This is what makes four datagrams due at the same moment.
    for (int n = 0; n < 4; ++n) {
        ASSERT_EQ(Report("K" + std::to_string(n) + "ABC", Comma({"callsign", "W" + std::to_string(n) + "AW"})), 0);
    }
    now_seconds += 30;
    EXPECT_EQ(VextalTickle(), VEXTAL_NOT_SENT_YET);
    EXPECT_EQ(Message(), "Sending to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused; 4 reports wait");
    StatisticsRecord record;
    // Each call tries the waiting reports again, a call for statistics included, so it meets the
    // same refusal and says so.
    EXPECT_EQ(VextalGetStatistics(&record, sizeof record), VEXTAL_NOT_SENT_YET) << "they go again, and are refused";
    EXPECT_EQ(record.sent, 0);
    EXPECT_EQ(record.buffered, 4);
    EXPECT_EQ(Close(), VEXTAL_UNDELIVERED);
    EXPECT_EQ(Message().rfind("0 confirmed, 4 not sent: sent 0 reports in 0 datagrams to ", 0), 0u) << Message();
}

// A closed port's refusal gives back the reports that were out; where they
// make the buffer overflow, the call that dropped the oldest says so.
TEST_F(Library, SaysEveryReportDroppedForRoomWhileAClosedPortRefuses) {
    int port;
    {
        Server closed;
        port = std::stoi(closed.PortText());
    }
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), U(std::to_string(port)).c_str()), VEXTAL_OK);
    // Calls the operation directly and ignores its result, because the Statistics helper would
    // fail the test each time the refusal is reported.
    auto discarded = [] {
        StatisticsRecord record;
        VextalGetStatistics(&record, sizeof record);  // says the refusal: the record is filled all the same
        return record.discarded;
    };
    int32_t said = 0;
    for (int n = 0; n < 10100; ++n) {
        int32_t before = discarded();
        int32_t result = Report("C" + std::to_string(n));
        std::string message = Message();
        // Compares the count before and after each report. Where it has not moved, the result must
        // not claim a drop; where it has, the result and the message must both name it, ahead of
        // the sending error.
        if (discarded() == before) {
            EXPECT_NE(result, VEXTAL_OLDEST_DROPPED) << n << ": " << message;
            continue;
        }
        ++said;
        ASSERT_EQ(result, VEXTAL_OLDEST_DROPPED) << n << ": " << message;
        ASSERT_EQ(message.rfind("The buffer holds 10000 reports; the oldest was discarded; Sending to 127.0.0.1:", 0),
                  0u) << message;
    }
    // As many calls announced a drop as there were reports dropped, so no call dropped two and
    // mentioned one. 10100 reports into room for 10000 make at least 100.
    EXPECT_EQ(said, discarded()) << "each call dropped one at most";
    EXPECT_GE(said, 100);
}

TEST(LibraryLifecycle, RefusesCallsBeforeInitializeAndAfterUninitialize) {
    SetClockForTesting(FakeNow);
    SetMillisecondClockForTesting(MovedMilliseconds);
    // The first round meets a library that has not been initialized yet, the second one that has
    // been closed; both must refuse in the same words.
    for (int round = 0; round < 2; ++round) {
        StatisticsRecord record;
        Units remote = Comma({"callsign", "K1ABC"});
        EXPECT_EQ(VextalSeenCallsign(remote.c_str(), nullptr, 1), VEXTAL_NOT_INITIALIZED);
        EXPECT_EQ(Message(), "The library is not initialized: call VextalInitialize first");
        EXPECT_EQ(VextalTickle(), VEXTAL_NOT_INITIALIZED);
        EXPECT_EQ(VextalGetStatistics(&record, sizeof record), VEXTAL_NOT_INITIALIZED);
        EXPECT_EQ(VextalUninitialize(), VEXTAL_NOT_INITIALIZED);
        Server server;
        ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server.Port().c_str()), VEXTAL_OK);
        // The second round reports the same callsign from the same station again, well within 300
        // seconds by the clock, and it is taken: the memory for duplicates ends with the session.
        EXPECT_EQ(VextalSeenCallsign(remote.c_str(), nullptr, 1), VEXTAL_OK) << Message();
        EXPECT_EQ(Close(), VEXTAL_OK);
        EXPECT_EQ(server.Callsigns(), std::vector<std::string>{"K1ABC"});
    }
    SetMillisecondClockForTesting(nullptr);
    SetClockForTesting(nullptr);
}

TEST_F(Library, KeepsEveryValueIntactOnTheWire) {
    // Quotes, a backslash, a tab, control characters and a letter beyond ASCII are what an encoder
    // of JSON has to treat with care. This is the value as it must read after parsing, in UTF-8;
    // the one below is the same text in units, where the last letter is 0xE9 instead of two bytes.
    std::string tricky = "a \"quoted\" \\ back\tslash \x01\x1f caf\xC3\xA9";
    Units value = U("a \"quoted\" \\ back\tslash \x01\x1f caf") + VextalChar(0xE9);
    Units remote = Comma({"callsign", "K1ABC", "note"});
    // Drops the NUL that ends the list, so that the value belonging to note can be appended by
    // hand.
    remote.pop_back();
    // After the value comes a second pair whose keyword starts with half a surrogate pair, which
    // no valid text contains. It arrives as U+FFFD, the bytes EF BF BD, followed by the x, and the
    // call still returns 0.
    remote += value + VextalChar(0) + Units{0xD800} + U("x") + VextalChar(0) + U("lone") + VextalChar(0) + VextalChar(0);
    ASSERT_EQ(VextalSeenCallsign(remote.c_str(), Comma({"callsign", "W1AW", "time", "0"}).c_str(), 0x81), 0)
        << Message();
    ASSERT_EQ(Close(), VEXTAL_OK);
    std::vector<std::string> datagrams = server.Receive();
    ASSERT_EQ(datagrams.size(), 1u);
    json datagram = json::parse(datagrams[0]);
    // A pair named time stays within the station, as the text it was given as, beside the
    // library's own fields and not in their place.
    EXPECT_EQ(datagram["station"], json({{"callsign", "W1AW"}, {"time", "0"}}));
    json report = datagram["reports"][0];
    EXPECT_EQ(report["flags"], 0x81) << "a pair cannot change the library's own fields";
    EXPECT_EQ(report["info"]["note"], tricky);
    EXPECT_EQ(report["info"]["\xEF\xBF\xBDx"], "lone");
}

// The source's own literals reach the server as the text they are.
TEST_F(Library, TakesListsWrittenAsTexts) {
    // The literal's own NUL follows the one written at its end, which makes the two in a row that
    // end the list. The last character lies beyond U+FFFF and so takes a surrogate pair on the way
    // in.
    ASSERT_EQ(VextalSeenCallsign(VEXTAL_TEXT("callsign\0K1ABC\0comment\0Gr\u00FC\u00DFe aus K\u00F6ln \U0001F4E1\0"),
                                 VEXTAL_TEXT("callsign\0W1AW\0"), FLAG_ALWAYS),
              VEXTAL_OK)
        << Message();
    ASSERT_EQ(Close(), VEXTAL_OK);
    std::vector<std::string> datagrams = server.Receive();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(json::parse(datagrams[0])["reports"][0]["info"]["comment"], "Gr\u00FC\u00DFe aus K\u00F6ln \U0001F4E1");
}

// UTF-8 in: texts as they are, lists ended by their length.
TEST_F(Library, TakesUtf8TextsAndListsOfAGivenLength) {
    ASSERT_EQ(VextalInitializeUtf8("127.0.0.1", server.PortText().c_str()), VEXTAL_OK) << Message();
    // The s suffix matters: it builds a string that keeps the NULs inside, where a plain char
    // pointer would end at the first. The last value has no NUL of its own, as the length ends the
    // list.
    std::string remote = "callsign\0DL2\u00C4\u00D6\0comment\0Gr\u00FC\u00DFe aus K\u00F6ln \u2013 \u65E5\u672C\u8A9E"s;
    std::string local = "callsign\0W1AW\0locator\0FN31\0\0"s;  // NULs at the end change nothing
    ASSERT_EQ(VextalSeenCallsignUtf8(remote.data(), remote.size(), local.data(), local.size(), FLAG_ALWAYS), VEXTAL_OK)
        << Message();
    const char* words = "callsign=K2ABC mode=FT8";  // one item, no NUL at all
    ASSERT_EQ(VextalSeenCallsignUtf8(words, std::strlen(words), local.data(), local.size(), FLAG_ALWAYS), VEXTAL_OK)
        << Message();

    std::string gap = "callsign\0K3\0\0mode\0FT8"s;
    // With a length given, a NUL does not end the list, so an empty item in the middle is a
    // mistake that can be named: callsign, K3, then the empty third. A null pointer with length 0
    // is simply no local information, while the next call's null with length 4 is a contradiction
    // and is refused.
    EXPECT_EQ(VextalSeenCallsignUtf8(gap.data(), gap.size(), nullptr, 0, FLAG_ALWAYS), VEXTAL_BAD_ARGUMENT);
    EXPECT_EQ(Message(), "Remote information: item 3 is empty (two NULs in a row): every keyword and value needs a "
                         "character");
    EXPECT_EQ(VextalSeenCallsignUtf8(words, std::strlen(words), nullptr, 4, FLAG_ALWAYS), VEXTAL_BAD_ARGUMENT);
    EXPECT_EQ(Message(), "Local information is null, with a length of 4");
    // A lone E9 byte is a letter in Latin-1, but not valid UTF-8. The report is taken with U+FFFD
    // in its place, and the result says so.
    std::string latin1 = "callsign\0K4\0note\0caf\xE9"s;
    EXPECT_EQ(VextalSeenCallsignUtf8(latin1.data(), latin1.size(), local.data(), local.size(), FLAG_ALWAYS),
              VEXTAL_DATA_MISTAKE);
    EXPECT_EQ(Message(), "Remote information is not all UTF-8: U+FFFD stands for the bytes that were not");

    ASSERT_EQ(Close(), VEXTAL_OK) << Message();
    std::vector<json> reports;
    for (const std::string& datagram : server.Receive()) {
        json parsed = json::parse(datagram);
        EXPECT_EQ(parsed["station"], json({{"callsign", "W1AW"}, {"locator", "FN31"}}));
        for (const json& report : parsed["reports"]) reports.push_back(report);
    }
    ASSERT_EQ(reports.size(), 3u) << "the refused ones are not sent";
    EXPECT_EQ(reports[0]["callsign"], "DL2\u00C4\u00D6");
    EXPECT_EQ(reports[0]["info"], json({{"comment", "Gr\u00FC\u00DFe aus K\u00F6ln \u2013 \u65E5\u672C\u8A9E"}}));
    EXPECT_EQ(reports[1]["callsign"], "K2ABC");
    EXPECT_EQ(reports[2]["info"]["note"], "caf\uFFFD");
}

// The message whole, in either encoding, and its length beforehand.
TEST_F(Library, GivesTheWholeMessageAndItsLength) {
    // The letter takes two bytes in UTF-8 and one unit in UTF-16, so the two lengths of the same
    // message must differ by exactly one.
    std::string port = "\u00E9" + std::string(400, '9');  // no port, so the message names it
    ASSERT_EQ(VextalInitializeUtf8("127.0.0.1", port.c_str()), VEXTAL_BAD_ARGUMENT);
    std::string whole = "Port '" + port + "' is not a number from 1 to 65535; still reporting to 127.0.0.1:" +
                        server.PortText();
    int32_t units = VextalGetInformationLength();
    EXPECT_EQ(units, static_cast<int32_t>(whole.size() - 1)) << "the two bytes of \u00E9 are one unit";
    // A null buffer of size 0 is the way to ask for the length, which leaves out the terminator.
    // Null with any other size is refused further down.
    EXPECT_EQ(VextalGetInformationUtf8(nullptr, 0), static_cast<int32_t>(whole.size()));
    std::string utf8(whole.size(), '#');
    // The size includes the terminator, which lands on the NUL the string itself keeps behind its
    // last character.
    EXPECT_EQ(VextalGetInformationUtf8(utf8.data(), static_cast<int32_t>(utf8.size() + 1)),
              static_cast<int32_t>(whole.size()));
    EXPECT_EQ(utf8, whole);
    std::vector<VextalChar> utf16(static_cast<size_t>(units) + 1, '#');
    EXPECT_EQ(VextalGetInformation(utf16.data(), units + 1), VEXTAL_OK);
    EXPECT_EQ(Utf16ToUtf8(utf16.data(), static_cast<size_t>(units), Utf16Invalid::Replace), whole);
    EXPECT_EQ(utf16.back(), 0);

    char cut[8];
    // The result is the full length and not the number of bytes written, so a caller sees from a
    // result of 8 or more that the text was cut.
    EXPECT_EQ(VextalGetInformationUtf8(cut, 8), static_cast<int32_t>(whole.size())) << "more than fits: it was cut";
    // "Port '" takes 6 bytes. With one kept for the NUL there is room for 7, but the next
    // character needs 2, so the seventh is left unused instead of holding half of it.
    EXPECT_STREQ(cut, "Port '") << "never inside a character";
    EXPECT_EQ(VextalGetInformationUtf8(nullptr, 8), VEXTAL_BAD_ARGUMENT);
    EXPECT_EQ(VextalGetInformationUtf8(cut, -1), VEXTAL_BAD_ARGUMENT);
    EXPECT_EQ(VextalGetInformationLength(), units) << "asking leaves the message as it is";

    // A text beyond what a message keeps: cut there, between characters.
    std::string huge(3000, 'x');
    huge += "\u00E9";
    VextalInitializeUtf8("127.0.0.1", huge.c_str());
    int32_t kept = VextalGetInformationUtf8(nullptr, 0);
    // The cut falls among the x's, long before the last letter, so what is kept is plain ASCII and
    // the lengths in bytes and in units agree.
    EXPECT_EQ(kept, 2047);
    EXPECT_EQ(VextalGetInformationLength(), kept);
}

TEST_F(Library, TakesAReportWithUnknownFlagsWithoutThem) {
    // 0x83 is 0x81 with the bit 0x2 added. That bit is removed before the report is stored or
    // compared, so the next call, with another unknown bit on the same 0x81, is a duplicate.
    ASSERT_EQ(Report("K1ABC", Comma({"callsign", "W1AW"}), 0x83), VEXTAL_UNKNOWN_FLAGS);
    EXPECT_EQ(Message(), "Flags 0x2 are not known to this library: the report was taken without them");
    EXPECT_EQ(Report("K1ABC", Comma({"callsign", "W1AW"}), 0x10000081), VEXTAL_DUPLICATE)
        << "the same report: the bits do not count";
    EXPECT_NE(Message().find("; Flags 0x10000000 are not known"), std::string::npos) << Message();
    // One call with two things to tell: 0x8000 is unknown, and the station has pairs but no
    // callsign. The result can name only one, while the message carries both.
    EXPECT_EQ(Report("K2ABC", Comma({"locator", "FN31"}), 0x8081), VEXTAL_DATA_MISTAKE) << "the mistake comes first";
    EXPECT_NE(Message().find("names no callsign"), std::string::npos) << Message();
    EXPECT_NE(Message().find("Flags 0x8000 are not known"), std::string::npos) << Message();
    ASSERT_EQ(Close(), VEXTAL_OK) << Message();
    std::vector<uint32_t> flags;
    for (const std::string& datagram : server.Receive()) {
        json parsed = json::parse(datagram);
        for (const json& report : parsed["reports"]) flags.push_back(report["flags"]);
    }
    // Two and not three, since the duplicate was discarded, and both without the unknown bits.
    EXPECT_EQ(flags, (std::vector<uint32_t>{0x81, 0x81}));
}

// The close, bounded: a plain listener is not waited for to acknowledge,
// but still gets what waited.
TEST_F(Library, ClosesWithinTheBoundItIsGiven) {
    ASSERT_EQ(Report("K1ABC"), VEXTAL_OK);
    EXPECT_EQ(VextalUninitializeWithin(-1), VEXTAL_BAD_ARGUMENT);
    EXPECT_EQ(Message(), "The close's bound must not be negative, not -1 ms");
    // A refused bound must not have started the close, so the library still takes reports.
    EXPECT_EQ(Report("K2ABC"), VEXTAL_OK) << "still open";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VextalUninitializeWithin(0), VEXTAL_OK) << Message();
    // Measured on the real clock, because the point is how long the caller is held. The moved
    // clock has not been advanced here, so an unbounded close would have taken this long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kStartMilliseconds))
        << "a server that has shown nothing is given 3 s without a bound";
    // Even a bound of 0 sends what is waiting before the library closes; the bound limits the wait
    // for answers.
    EXPECT_EQ(server.Callsigns(), (std::vector<std::string>{"K1ABC", "K2ABC"}));
    EXPECT_EQ(VextalUninitializeWithin(100), VEXTAL_NOT_INITIALIZED);
}

TEST(LibraryNames, NamesEveryResultCodeAndTheVersion) {
    // The last entries are no codes at all: one past the positive ones, one in a gap among the
    // negative ones and the smallest int. Each must give the fallback text and not a null pointer
    // or a neighbour's name.
    const std::pair<int32_t, const char*> codes[] = {
        {VEXTAL_OK, "VEXTAL_OK"}, {VEXTAL_DUPLICATE, "VEXTAL_DUPLICATE"},
        {VEXTAL_OLDEST_DROPPED, "VEXTAL_OLDEST_DROPPED"}, {VEXTAL_NOT_SENT_YET, "VEXTAL_NOT_SENT_YET"},
        {VEXTAL_DATA_MISTAKE, "VEXTAL_DATA_MISTAKE"}, {VEXTAL_UNDELIVERED, "VEXTAL_UNDELIVERED"},
        {VEXTAL_UNKNOWN_FLAGS, "VEXTAL_UNKNOWN_FLAGS"}, {VEXTAL_NOT_INITIALIZED, "VEXTAL_NOT_INITIALIZED"},
        {VEXTAL_BAD_ARGUMENT, "VEXTAL_BAD_ARGUMENT"}, {VEXTAL_TOO_LARGE, "VEXTAL_TOO_LARGE"},
        {VEXTAL_OUT_OF_MEMORY, "VEXTAL_OUT_OF_MEMORY"}, {VEXTAL_INTERNAL_ERROR, "VEXTAL_INTERNAL_ERROR"},
        {7, "unknown result code"}, {-4, "unknown result code"}, {INT32_MIN, "unknown result code"},
    };
    for (const auto& [code, name] : codes) EXPECT_STREQ(VextalResultName(code), name) << code;
    // Two decimal digits each for minor and patch, so that versions compare as numbers: 1.2.3
    // would be 10203.
    EXPECT_EQ(VextalVersion(), VEXTAL_VERSION_MAJOR * 10000 + VEXTAL_VERSION_MINOR * 100 + VEXTAL_VERSION_PATCH);
}

// Builds at run time the list form that ends by two NULs. The items must not be empty, since an
// empty one would end the list early for its reader.
Units List(const std::vector<std::string>& items) {
    Units list;
    for (const std::string& item : items) list += U(item) + VextalChar(0);
    return list + VextalChar(0);
}

TEST_F(Library, TellsReportsApartByBandModeAndDoubtsNotByCallsignsAlone) {
    using Items = std::vector<std::string>;
    // Each case is a pair of reports with the same callsign and station. The first must be taken
    // without a remark, and result is what the second gives; VEXTAL_DATA_MISTAKE there means that
    // it was taken, so it was no duplicate. Within a band the exact frequency does not count, as
    // 14074000 and 14076000 show; outside the bands the whole megahertz decides, so 13999999 goes
    // with 13500000, but 12999999 does not go with 13000000.
    struct Case {
        Items first, second;
        uint32_t firstFlags, secondFlags;
        int32_t result;
    } cases[] = {
        {{"frequency", "14074000"}, {"frequency", "7074000"}, 0x81, 0x81, VEXTAL_OK},
        {{"frequency", "14074000"}, {"frequency", "14076000"}, 0x81, 0x81, VEXTAL_DUPLICATE},
        {{"mode", "FT8"}, {"mode", "CW"}, 0x81, 0x81, VEXTAL_OK},
        {{"mode", "FT8"}, {"mode", "ft8"}, 0x81, 0x81, VEXTAL_DUPLICATE},
        {{}, {}, 0x81, 0x81, VEXTAL_DUPLICATE},
        {{"frequency", "13999999"}, {"frequency", "13500000"}, 0x81, 0x81, VEXTAL_DUPLICATE},  // outside the bands: by MHz
        {{"frequency", "12999999"}, {"frequency", "13000000"}, 0x81, 0x81, VEXTAL_OK},
        {{"frequency", "14074000"}, {"frequency", "14.074"}, 0x81, 0x81, VEXTAL_DATA_MISTAKE},
        {{"frequency", "14074000", "mode", "FT8"}, {"mode", "FT8", "frequency", "14000000"}, 0x81, 0x81,
         VEXTAL_DUPLICATE},
        // The tentative and test flags say more, or less, than the report before.
        {{}, {}, 0xC1, 0x81, VEXTAL_OK},  // firm after tentative
        {{}, {}, 0x81, 0x01, VEXTAL_OK},  // live after test
        {{}, {}, 0x01, 0x41, VEXTAL_OK},  // tentative after firm
        {{}, {}, 0xC1, 0xC1, VEXTAL_DUPLICATE},
        {{}, {}, 0x81, 0x80, VEXTAL_DUPLICATE},  // the other bits do not count
    };
    Units local = Comma({"callsign", "W1AW"});
    int n = 0;
    for (const Case& c : cases) {
        // A new callsign for each case keeps the cases from being duplicates of one another. The
        // second list is copied before either gets its own pairs, so the two differ only in what
        // the case names.
        Items first = {"callsign", "K" + std::to_string(++n)}, second = first;
        first.insert(first.end(), c.first.begin(), c.first.end());
        second.insert(second.end(), c.second.begin(), c.second.end());
        ASSERT_EQ(VextalSeenCallsign(List(first).c_str(), local.c_str(), c.firstFlags), 0) << Message();
        EXPECT_EQ(VextalSeenCallsign(List(second).c_str(), local.c_str(), c.secondFlags), c.result)
            << n << ": " << Message();
    }
    // The fields are kept apart: a newline in one cannot make it another.
    EXPECT_EQ(VextalSeenCallsign(Comma({"callsign", "C"}).c_str(), Comma({"callsign", "A\nB"}).c_str(), 0x81), 0);
    // Joined by newlines, this report and the one before would both read A, B, C on three lines.
    // That it is taken shows that the boundary between station and callsign is part of the
    // comparison.
    EXPECT_EQ(VextalSeenCallsign(Comma({"callsign", "B\nC"}).c_str(), Comma({"callsign", "A"}).c_str(), 0x81), 0)
        << Message();
}

// Follows one waiting report through three failed lookups to the fourth, which succeeds. The
// seconds are moved by hand, so the count of lookups after each step shows exactly when the
// library tries again.
TEST(LibraryConnection, TriesAFailedLookupAgainSecondsAfterItEndedAndThenSendsWhatWaited) {
    SetClockForTesting(FakeNow);
    SetAddressLookupForTesting(FlakyLookup);
    Server server;
    lookups = 0;
    failing_lookups = 3;
    looked_up = "127.0.0.1";
    EXPECT_EQ(VextalInitialize(U("collector.test").c_str(), server.Port().c_str()), VEXTAL_OK);
    AwaitLookup();
    EXPECT_EQ(lookups, 1);
    Units remote = Comma({"callsign", "K1ABC"});
    EXPECT_EQ(VextalSeenCallsign(remote.c_str(), nullptr, 0x81), VEXTAL_OK) << "taken, and it waits";
    // One second short of the pause after a failed lookup: a call now must not start another, or
    // each call would bother the resolver. The second added below completes the pause.
    now_seconds += kLookupAgainSeconds - 1;
    EXPECT_EQ(VextalTickle(), VEXTAL_OK) << "nothing is due";
    EXPECT_EQ(lookups, 1) << "not at every call";
    now_seconds += 1;
    EXPECT_EQ(VextalTickle(), VEXTAL_OK);
    AwaitLookup();
    EXPECT_EQ(lookups, 2) << "again, seconds after it ended";
    // Long enough both for the report to become due and for the next lookup to start, so the tick
    // has something to complain about while the third lookup runs or has just failed.
    now_seconds += kMaxWaitSeconds;
    EXPECT_EQ(VextalTickle(), VEXTAL_NOT_SENT_YET) << "due, and no address for it";
    // The lookup it started may have ended by the time the message is made.
    std::string server_text = "collector.test:" + server.PortText();
    EXPECT_TRUE(Message() == "Looking up the address of " + server_text + "; 1 report waits" ||
                Message() == "No connection to " + server_text + ": Name or service not known; 1 report waits")
        << Message();
    AwaitLookup();
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(VextalTickle(), VEXTAL_NOT_SENT_YET);
    EXPECT_EQ(Message(), "No connection to collector.test:" + server.PortText() +
                             ": Name or service not known; 1 report waits");
    // The three failures are used up, so this lookup finds the server. The report has been due for
    // some time and leaves without waiting for another 30 seconds.
    now_seconds += kLookupAgainSeconds;
    VextalTickle();
    AwaitLookup();
    EXPECT_EQ(lookups, 4);
    EXPECT_EQ(VextalTickle(), VEXTAL_OK) << Message();
    EXPECT_EQ(server.Callsigns(), std::vector<std::string>{"K1ABC"}) << "sent at once";
    EXPECT_EQ(Statistics().connected, 1);
    SetMillisecondClockForTesting(MovedMilliseconds);
    EXPECT_EQ(Close(), VEXTAL_OK) << Message();
    SetMillisecondClockForTesting(nullptr);
    SetAddressLookupForTesting(nullptr);
    SetClockForTesting(nullptr);
}

// A lookup that blocks until the test lets it go, finding looked_up.
std::atomic<bool> lookup_released{false};
// Atomic, unlike the counters above, because the test reads this one while the lookup is still
// blocked.
std::atomic<int> blocked_lookups{0};

int BlockingLookup(const char*, const char* port, const addrinfo* hints, addrinfo** found) {
    // Counted before the wait, so that a lookup that is still blocked is already seen. The test
    // that uses this must set lookup_released in the end, or the lookup never returns.
    ++blocked_lookups;
    while (!lookup_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return getaddrinfo(looked_up.c_str(), port, hints, found);
}

// Acknowledges everything that reaches the server until it goes, after
// delay milliseconds, but while paused.
class Acknowledger {
public:
    // The server is kept by reference and used from the thread, so it has to outlive this object.
    // Tests declare the server first, or reset this one before it.
    explicit Acknowledger(Server& server, int delay = 0);
    ~Acknowledger() {
        // The flag must be set before the join, which would otherwise wait for a loop that does
        // not end. After the destructor nothing reads the server's socket any more.
        done_ = true;
        thread_.join();
    }
    // While paused the thread neither reads nor answers: datagrams stay in the server's socket,
    // and answers already due wait as well. Both are dealt with once it goes on.
    void Pause(bool paused) { paused_ = paused; }
    int Acknowledged() const { return acknowledged_; }
    // The callsigns that arrived, each time it did.
    std::vector<std::string> Callsigns() {
        // Returns a copy made under the lock, since the thread may be appending at the same time.
        // A datagram that is sent twice adds its callsigns twice, so an exact count also shows
        // that nothing was repeated.
        std::lock_guard<std::mutex> hold(lock_);
        return callsigns_;
    }

private:
    std::atomic<bool> done_{false}, paused_{false};
    std::atomic<int> acknowledged_{0};
    std::mutex lock_;
    std::vector<std::string> callsigns_;
    // Declared last on purpose: members are initialized in this order, and the thread starts using
    // the flags, the lock and the vector as soon as it exists.
    std::thread thread_;
};

// The collector's answer acknowledging these numbers, in order, as ranges.
std::string AcknowledgementOf(const std::string& session, const std::vector<uint64_t>& sequences) {
    // Neighbouring numbers become one range: 1, 2, 3 are a single one, while 1 and 3 make two with
    // a gap at 2.
    std::vector<NumberRange> ranges = RangesOf(sequences);
    uint64_t number = 0;
    ReadSessionNumber(session, number);
    std::string text;
    WriteAnswer(text, number, ranges.data(), ranges.size(), nullptr, 0, -1);
    return text;
}

Acknowledger::Acknowledger(Server& server, int delay)
    : thread_([this, &server, delay] {
          // Answers waiting for their time. The delay is the same for all, so the queue is in
          // order of time by itself and looking at its front is enough.
          std::deque<std::pair<std::chrono::steady_clock::time_point, LoopbackReceiver::From>> due;
          while (!done_) {
              if (paused_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  continue;
              }
              // A short wait: what arrives is answered soon, not after a lull.
              for (LoopbackReceiver::From& from : server.ReceiveFrom(1)) {
                  json datagram = json::parse(from.datagram);
                  {
                      // Held just for the appending, so that a test asking for the callsigns does
                      // not wait for the network.
                      std::lock_guard<std::mutex> hold(lock_);
                      for (const json& report : datagram["reports"]) callsigns_.push_back(report["callsign"]);
                  }
                  // The parsed copy above is independent of from, which is moved away here
                  // together with the sender's address that the answer needs.
                  due.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), std::move(from));
              }
              while (!due.empty() && due.front().first <= std::chrono::steady_clock::now()) {
                  json datagram = json::parse(due.front().second.datagram);
                  server.SendTo(due.front().second,
                                AcknowledgementOf(datagram["session"], {datagram["seq"].get<uint64_t>()}));
                  // Raised after the answer has been sent, so a test that waits for a count knows
                  // that that many answers are on their way.
                  ++acknowledged_;
                  due.pop_front();
              }
          }
      }) {}

// A resolver that never answers holds no call: the reports wait, and go
// once the name resolves. The slowest call is printed.
TEST(LibraryLookup, NoCallWaitsForALookupThatDoesNotAnswer) {
    SetClockForTesting(FakeNow);
    SetAddressLookupForTesting(BlockingLookup);
    // These are globals that an earlier run of the test may have changed, so they are put back
    // before VextalInitialize starts the lookup.
    lookup_released = false;
    blocked_lookups = 0;
    Server server;
    Acknowledger acknowledger(server);
    looked_up = "127.0.0.1";
    // The slowest call of each thread.
    auto slowest = std::chrono::steady_clock::duration::zero(), slowestOther = slowest;
    // The variable for the longest call is passed in, so that each thread updates its own and no
    // lock disturbs the timing. The two are compared after the other thread has been joined.
    auto timed = [](auto& longest, auto call) {
        auto start = std::chrono::steady_clock::now();
        int32_t result = call();
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        return result;
    };
    EXPECT_EQ(timed(slowest, [&] { return VextalInitialize(U("collector.test").c_str(), server.Port().c_str()); }),
              VEXTAL_OK);
    EXPECT_EQ(Message(), "Reporting to collector.test:" + server.PortText() + "; looking up its address");
    std::atomic<bool> reporting{true};
    std::thread other([&] {  // another thread's statistics meanwhile
        while (reporting) {
            StatisticsRecord record;
            timed(slowestOther, [&] { return VextalGetStatistics(&record, sizeof record); });
        }
    });
    int32_t worst = VEXTAL_OK;
    // Beyond the buffer's bound too: no wait for room while the name is not known.
    for (int n = 0; n < 10100; ++n) {
        int32_t result = timed(slowest, [&] {
            return VextalSeenCallsign(Comma({"callsign", "K" + std::to_string(n), "note", std::string(60, 'x')}).c_str(),
                                      nullptr, 0x81);
        });
        // Keeps the largest result code seen. That it ends at VEXTAL_OLDEST_DROPPED also proves
        // that no call returned a code above it.
        worst = std::max(worst, result);
        if (n % 100 == 0) timed(slowest, [] { return VextalTickle(); });
    }
    EXPECT_EQ(worst, VEXTAL_OLDEST_DROPPED) << "full datagrams wait for the lookup, which has not failed";
    now_seconds += kMaxWaitSeconds;
    EXPECT_EQ(timed(slowest, [] { return VextalTickle(); }), VEXTAL_NOT_SENT_YET) << "what is due cannot go";
    EXPECT_EQ(Message(), "Looking up the address of collector.test:" + server.PortText() + "; 10000 reports wait");
    // The thread has to end before slowestOther is read, and it still refers to variables of this
    // function.
    reporting = false;
    other.join();
    slowest = std::max(slowest, slowestOther);
    // 10100 reports, a hundred ticks and another thread's calls have all shared the one lookup
    // that was running.
    EXPECT_EQ(blocked_lookups, 1);
    std::printf("slowest call while the lookup did not answer: %.1f ms\n",
                std::chrono::duration<double, std::milli>(slowest).count());
    EXPECT_LT(slowest, std::chrono::milliseconds(500));
    lookup_released = true;
    AwaitLookup();
    EXPECT_EQ(VextalUninitialize(), VEXTAL_UNDELIVERED) << "those dropped for room are lost: " << Message();
    // 10000 + 100 is every report taken. The exact size of the acknowledger's list then shows that
    // each surviving report arrived once.
    EXPECT_EQ(Message().rfind("10000 confirmed, 100 dropped for room: ", 0), 0u) << Message();
    EXPECT_EQ(acknowledger.Callsigns().size(), 10000u);
    SetAddressLookupForTesting(nullptr);
    SetClockForTesting(nullptr);
}

// A name of ::1 and then 127.0.0.1, with the server on 127.0.0.1 alone: the
// refusal at the first moves on to the second, and every report is confirmed.
TEST(LibraryLookup, TriesEveryAddressOfTheName) {
    SetAddressLookupForTesting(FlakyLookup);
    failing_lookups = 0;
    Server server;
    Acknowledger acknowledger(server);
    looked_up = "::1";
    std::vector<std::string> order;
    // The name's addresses are both: the library is given them as a lookup would.
    struct Both {
        static int Lookup(const char*, const char* port, const addrinfo* hints, addrinfo** found) {
            addrinfo numeric = *hints;
            // Makes getaddrinfo parse the text as an address, without asking a resolver. The hints
            // are const, so the flag goes into a copy.
            numeric.ai_flags |= AI_NUMERICHOST;
            addrinfo *six = nullptr, *four = nullptr;
            if (getaddrinfo("::1", port, &numeric, &six) != 0 || getaddrinfo("127.0.0.1", port, &numeric, &four) != 0) {
                return EAI_FAIL;
            }
            // Chains the two results into one list, ::1 first, which fixes the order in which the
            // library meets the addresses.
            six->ai_next = four;
            *found = six;
            return 0;
        }
        // The list was joined from two separate results, so it is taken apart again and each is
        // freed as getaddrinfo gave it. The next pointer has to be read before the first is freed.
        static void Release(addrinfo* found) {
            addrinfo* next = found->ai_next;
            found->ai_next = nullptr;
            freeaddrinfo(found);
            freeaddrinfo(next);
        }
    };
    // The lookup and its release go in as a pair, since a list made in a special way must also be
    // freed that way.
    SetAddressLookupForTesting(Both::Lookup, Both::Release);
    ASSERT_EQ(VextalInitialize(U("collector.test").c_str(), server.Port().c_str()), VEXTAL_OK);
    AwaitLookup();
    for (int n = 0; n < 100; ++n) {
        // Each call succeeds, although the first address refuses: moving on to the next one is not
        // the caller's concern.
        ASSERT_EQ(VextalSeenCallsign(Comma({"callsign", "K" + std::to_string(n)}).c_str(), nullptr, 0x81), VEXTAL_OK)
            << Message();
    }
    EXPECT_EQ(VextalUninitialize(), VEXTAL_OK) << Message();
    EXPECT_EQ(Message().rfind("100 confirmed: sent 100 reports in ", 0), 0u) << Message();
    EXPECT_EQ(acknowledger.Callsigns().size(), 100u);
    SetAddressLookupForTesting(nullptr);
}

// Four threads report, fail on purpose, ask for statistics and tick at once. The threads only
// count what went wrong, and the checks follow after the joins.
TEST_F(Library, TakesCallsFromManyThreadsAtOnce) {
    constexpr int kThreads = 4, kEach = 300;
    std::atomic<int> refused{0}, foreignMessages{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A station for each thread. All use the same callsigns, K0 to K299, which would be
            // duplicates of each other if the station did not tell them apart.
            Units local = Comma({"callsign", "W" + std::to_string(t)});
            Units odd = Comma({"callsign", "K1ABC", "mode"});
            for (int i = 0; i < kEach; ++i) {
                Units remote = Comma({"callsign", "K" + std::to_string(i)});
                if (VextalSeenCallsign(remote.c_str(), local.c_str(), 0x81) != 0) ++refused;
                VextalSeenCallsign(odd.c_str(), local.c_str(), 0x81);
                // The failing call comes right before, and other threads' successes may fall in
                // between. If the message were shared, one of them would have replaced it.
                if (Message().find("odd number of items") == std::string::npos) ++foreignMessages;
                StatisticsRecord record;
                VextalGetStatistics(&record, sizeof record);
                VextalTickle();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(foreignMessages, 0) << "each thread reads the message of its own call";
    ASSERT_EQ(Close(), VEXTAL_OK) << Message();
    std::multiset<std::string> received;
    size_t datagrams = 0;
    for (const std::string& datagram : server.Receive()) {
        json parsed = json::parse(datagram);
        ++datagrams;
        for (const json& report : parsed["reports"]) {
            // Station and callsign together name a report here: 4 * 300 = 1200 entries, all
            // different if the set is as large as the multiset.
            received.insert(parsed["station"]["callsign"].get<std::string>() + " " + report["callsign"].get<std::string>());
        }
    }
    EXPECT_EQ(received.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size());
    // About 18 of these reports fill a datagram.
    EXPECT_LE(datagrams, static_cast<size_t>(kThreads * (kEach / 15))) << "each station's reports share datagrams";
}

// Reports with a note, so that a dozen fill a datagram.
int32_t Padded(const std::string& callsign) {
    // Sends as an anonymous station and with flags that count under the B totals. The tests use it
    // to fill datagrams with few calls, without moving the clock.
    return VextalSeenCallsign(Comma({"callsign", callsign, "note", std::string(80, 'x')}).c_str(), nullptr, 0x81);
}

TEST_F(Library, KeepsAReportWhoseSendFailedAndSaysSoWithASuccess) {
    int port;
    {
        Server closed;
        port = std::stoi(closed.PortText());
    }
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), U(std::to_string(port)).c_str()), VEXTAL_OK);
    // Reports until the refusal comes back. The first full datagram seems to leave well, and a
    // later call learns that it was refused. n ends as the number of reports taken, the last one
    // included, as VEXTAL_NOT_SENT_YET still means that the report was kept.
    int32_t result = 0;
    int n = 0;
    while (result == 0 && n < 100) result = Padded("K" + std::to_string(n++));
    EXPECT_EQ(result, VEXTAL_NOT_SENT_YET) << Message();
    EXPECT_EQ(Message().rfind("Sending to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused; ", 0), 0u)
        << Message();
    StatisticsRecord record;
    EXPECT_EQ(VextalGetStatistics(&record, sizeof record), VEXTAL_NOT_SENT_YET) << "the full datagram cannot go";
    EXPECT_EQ(record.totalB, n);
    EXPECT_EQ(record.buffered, n) << "what the port refused waits again, with the rest";
}

TEST_F(Library, TakesBackWhatAClosedPortRefusedWhenInitializedAgain) {
    int port;
    {
        Server closed;
        port = std::stoi(closed.PortText());
    }
    Units portText = U(std::to_string(port));
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), portText.c_str()), VEXTAL_OK);
    std::vector<std::string> sent;
    // Stops at the first datagram handed over, before any call has had a chance to read its
    // refusal.
    while (Statistics().sent == 0) {
        sent.push_back("K" + std::to_string(sent.size()));
        ASSERT_EQ(Padded(sent.back()), 0) << Message();
    }
    // The refusal of that datagram is pending when a server comes up on the port.
    Server late(false, port);
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), portText.c_str()), VEXTAL_OK) << Message();
    ASSERT_EQ(Close(), VEXTAL_OK) << Message();
    EXPECT_EQ(Message().rfind("none confirmed: sent " + std::to_string(sent.size()) + " reports in ", 0), 0u)
        << Message();
    // All reports arrive in their original order, each once: those of the refused datagram have
    // gone back in front of the ones that were still waiting.
    EXPECT_EQ(late.Callsigns(), sent);
}

TEST(LibraryAddresses, WritesIpv6InBracketsAndTakesItSoToo) {
    SetClockForTesting(FakeNow);
    SetMillisecondClockForTesting(MovedMilliseconds);
    // The host may be written with or without brackets; the messages put them in either way, as
    // the port after a bare IPv6 address could not be told from it.
    for (const char* host : {"::1", "[::1]"}) {
        Server server(true);
        ASSERT_EQ(VextalInitialize(U(host).c_str(), server.Port().c_str()), VEXTAL_OK) << Message();
        EXPECT_EQ(Message(), "Reporting to [::1]:" + server.PortText());
        ASSERT_EQ(VextalSeenCallsign(Comma({"callsign", "K1ABC"}).c_str(), nullptr, 0x81), 0) << Message();
        ASSERT_EQ(Close(), VEXTAL_OK) << Message();
        EXPECT_EQ(Message(), "none confirmed: sent 1 report in 1 datagram to [::1]:" + server.PortText() +
                                 "; the server sent no acknowledgement");
        EXPECT_EQ(server.Callsigns(), std::vector<std::string>{"K1ABC"});
    }
    SetMillisecondClockForTesting(nullptr);
    SetClockForTesting(nullptr);
}

// For tests of what happens after sending: acknowledgements, repeats and pacing. It looks into the
// library's own state for the pacing, which no operation gives.
class LibraryDelivery : public Library {
protected:
    // Reports until at least count datagrams have gone.
    void Fill(size_t count) {
        // Works by full datagrams alone, as the clock stands still. While the server has
        // acknowledged nothing, count must not be above Pacing::kFirstWindow: no further datagram
        // would leave, and the loop would not reach its goal.
        for (int n = 0; Statistics().sent < static_cast<int32_t>(count); ++n) {
            ASSERT_EQ(Padded("K" + std::to_string(n)), 0) << Message();
        }
    }
    const Pacing& CurrentPacing() { return TheStateForTesting().session->delivery.CurrentPacing(); }
};

TEST_F(LibraryDelivery, SendsAgainWhatTheServerDidNotAcknowledgeOnceItAcknowledges) {
    Fill(3);
    std::vector<LoopbackReceiver::From> sent = server.ReceiveFrom(50);
    ASSERT_EQ(sent.size(), 3u);
    std::string session = json::parse(sent[0].datagram)["session"];
    // Leaves a gap at 2. The acknowledgement changes the meaning of the count of sent datagrams at
    // once, from those handed over to those confirmed, so it drops from 3 to 2.
    server.SendTo(sent[0], AcknowledgementOf(session, {1, 3}));  // all but the second
    EXPECT_EQ(VextalTickle(), 0) << Message();
    EXPECT_TRUE(server.ReceiveFrom(50).empty()) << "nothing is late yet";
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.sent, 2) << "now that the server acknowledges, sent is what it confirmed";
    // One millisecond past the first timeout, which is when the missing datagram counts as late.
    // The tick before it has shown that the gap alone does not make the library repeat anything.
    milliseconds_ahead += Pacing::kFirstTimeout + 1;
    EXPECT_EQ(VextalTickle(), 0) << Message();
    std::vector<LoopbackReceiver::From> again = server.ReceiveFrom(50);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].datagram, sent[1].datagram) << "the same datagram, number and all";
    server.SendTo(again[0], AcknowledgementOf(session, {2}));
    EXPECT_EQ(VextalTickle(), 0);
    record = Statistics();
    EXPECT_EQ(record.sent, 3);
    // Reports that were confirmed and reports still waiting together make up what the close has to
    // confirm. The waiting ones fill one more datagram, so the message says 4: the repeat of
    // number 2 is not counted again.
    int64_t confirmed = int64_t{record.sentA} + record.sentB, waiting = record.buffered;
    {
        Acknowledger acknowledger(server);
        ASSERT_EQ(VextalUninitialize(), VEXTAL_OK) << Message();
    }
    std::string all = std::to_string(confirmed + waiting);
    EXPECT_EQ(Message(), all + " confirmed: sent " + all + " reports in 4 datagrams to 127.0.0.1:" + server.PortText());
}

// A clock that stands still unless the test moves it. The moved clock runs on by itself, and a
// round trip of exactly 4 ms could not be checked with it.
int64_t still_milliseconds = 0;
int64_t StillMilliseconds() { return still_milliseconds; }

TEST_F(LibraryDelivery, TimesRoundTripsOnlyByAcknowledgementsReadAsTheyCame) {
    SetMillisecondClockForTesting(StillMilliseconds);
    still_milliseconds = 1'000'000;
    Fill(2);
    std::vector<LoopbackReceiver::From> sent = server.ReceiveFrom(50);
    ASSERT_EQ(sent.size(), 2u);
    std::string session = json::parse(sent[0].datagram)["session"];
    // Read 4 ms after the look that sent them: a 4 ms round trip.
    server.SendTo(sent[0], AcknowledgementOf(session, {1}));
    // Real time, for the datagram to cross the loopback. The library's clock does not notice it
    // and is moved separately by the next line.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    still_milliseconds += 4;
    ASSERT_EQ(VextalTickle(), 0) << Message();
    ASSERT_EQ(Statistics().sent, 1);
    EXPECT_EQ(CurrentPacing().RoundTrip(), 4);
    // The caller was away for 3 s while the next one waited unread: no trip of 3 s.
    server.SendTo(sent[0], AcknowledgementOf(session, {2}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    still_milliseconds += 3000;
    ASSERT_EQ(VextalTickle(), 0) << Message();
    // The late acknowledgement still confirms its datagram; it is just not used as a measurement,
    // as nobody can tell how long it lay unread. The round trip therefore stays at 4.
    ASSERT_EQ(Statistics().sent, 2);
    EXPECT_EQ(CurrentPacing().RoundTrip(), 4);
    // The close waits by this clock, so one that stands still could keep it from ever seeing its
    // time pass.
    SetMillisecondClockForTesting(MovedMilliseconds);
    Acknowledger acknowledger(server);
    ASSERT_EQ(VextalUninitialize(), VEXTAL_OK) << Message();
}

// A server slower than the caller: the call waits for room, and nothing is dropped.
TEST_F(LibraryDelivery, WaitsForRoomInAFullBufferWhileTheServerIsOnlySlow) {
    Acknowledger acknowledger(server, 30);
    auto slowest = std::chrono::steady_clock::duration::zero();
    // Half as many again as the buffer holds, sent as fast as the caller can, so the buffer must
    // fill up while the answers are 30 ms behind.
    for (int n = 0; n < 15000; ++n) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Padded("K" + std::to_string(n)), VEXTAL_OK) << Message();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    // At least one call took noticeably long. Without this the test could pass on a machine where
    // the buffer never filled, and would prove nothing about waiting.
    EXPECT_GE(slowest, std::chrono::milliseconds(5)) << "it waited for room";
    EXPECT_EQ(Statistics().discarded, 0) << "nothing was dropped";
    ASSERT_EQ(VextalUninitialize(), VEXTAL_OK) << Message();
    EXPECT_EQ(Message().rfind("15000 confirmed: ", 0), 0u) << Message();
}

// Once the server refuses, or has acknowledged nothing for two timeouts, a
// full buffer no longer waits: the oldest waiting report goes instead.
TEST_F(LibraryDelivery, StopsWaitingForRoomOnceTheServerIsGone) {
    struct Case {
        const char* what;
        bool closed;  // the port closes; else the server stops answering
    } cases[] = {{"refused", true}, {"silent", false}};
    for (const Case& c : cases) {
        // Hides the fixture's server within the loop, since each case needs one that it can close.
        // The pointers allow the server to go before the end of the scope.
        auto server = std::make_unique<Server>();
        ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server->Port().c_str()), VEXTAL_OK);
        auto acknowledger = std::make_unique<Acknowledger>(*server);
        // A few acknowledgements have to arrive first, so that the library knows a server that
        // answers. The pause between reports gives the thread time to do so.
        for (int n = 0; acknowledger->Acknowledged() < 5; ++n) {
            ASSERT_LE(Padded("A" + std::to_string(n)), VEXTAL_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        VextalTickle();
        int port = std::stoi(server->PortText());
        if (c.closed) {
            // The acknowledger goes first, because its thread still reads from the server.
            acknowledger.reset();
            server.reset();
        } else {
            acknowledger->Pause(true);
        }
        auto slowest = std::chrono::steady_clock::duration::zero();
        int32_t result = VEXTAL_OK;
        // 12000 is more than the buffer holds, so a drop must come if the library stops waiting
        // for room; the loop ends at the first.
        for (int n = 0; n < 12000 && result != VEXTAL_OLDEST_DROPPED; ++n) {
            auto start = std::chrono::steady_clock::now();
            result = Padded("K" + std::to_string(n));
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        }
        EXPECT_EQ(result, VEXTAL_OLDEST_DROPPED) << c.what << ": " << Message();
        // As long as a server that has not answered is given, and a slow machine's leeway.
        int64_t quiet = kStartMilliseconds, limit = quiet + 500;
        std::printf("%s at port %d: the longest wait for room %.1f ms, %lld ms without an answer\n", c.what, port,
                    std::chrono::duration<double, std::milli>(slowest).count(), static_cast<long long>(quiet));
        EXPECT_LT(slowest, std::chrono::milliseconds(limit)) << c.what;
        auto start = std::chrono::steady_clock::now();
        // The buffer is still full and the server still gone. This report must push out the oldest
        // at once, and not go through the long wait again for each call.
        EXPECT_EQ(Padded("LAST"), VEXTAL_OLDEST_DROPPED) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << c.what << ": no wait again";
        // The server back, what is left is confirmed.
        if (c.closed) {
            // The same port, as the library has not been told of any change and keeps sending
            // there.
            server = std::make_unique<Server>(false, port);
            acknowledger = std::make_unique<Acknowledger>(*server);
        } else {
            acknowledger->Pause(false);
        }
        EXPECT_EQ(VextalUninitialize(), VEXTAL_UNDELIVERED) << c.what << ": those dropped for room are lost: " << Message();
        EXPECT_NE(Message().find(" dropped for room: "), std::string::npos) << c.what << ": " << Message();
    }
    // Here server is the fixture's again. The loop has left the library closed, and this opens it
    // for TearDown.
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server.Port().c_str()), VEXTAL_OK);
}

TEST_F(LibraryDelivery, APlainListenerGetsEveryDatagramOnceWhateverTimePasses) {
    Fill(Pacing::kFirstWindow);
    // Each round moves the millisecond clock by a minute, far beyond any timeout used here. For a
    // server that acknowledges, the datagrams would be late; one that has never done so may be a
    // plain listener, which would take a repeat for new reports.
    for (int i = 0; i < 3; ++i) {
        milliseconds_ahead += 60000;
        now_seconds += 1;
        EXPECT_EQ(VextalTickle(), 0);
        Padded("L" + std::to_string(i));
    }
    int32_t sent = Statistics().sent;
    ASSERT_EQ(Close(), VEXTAL_OK) << Message();
    std::set<uint64_t> sequences;
    std::multiset<std::string> callsigns;
    for (const std::string& datagram : server.Receive()) {
        json parsed = json::parse(datagram);
        // insert tells whether the number was new, so a second datagram with the same number fails
        // right here.
        EXPECT_TRUE(sequences.insert(parsed["seq"].get<uint64_t>()).second) << "sent twice";
        for (const json& report : parsed["reports"]) callsigns.insert(report["callsign"]);
    }
    EXPECT_GE(sequences.size(), static_cast<size_t>(sent));
    // The same for the callsigns, in case a report were sent again within a datagram of another
    // number.
    EXPECT_EQ(std::set<std::string>(callsigns.begin(), callsigns.end()).size(), callsigns.size());
    EXPECT_NE(Message().find("; the server sent no acknowledgement"), std::string::npos) << Message();
}

// A range that runs past what the session sent (a party on the path sent
// datagrams of its own under the numbers to come) confirms what was sent,
// and the rest is counted as ignored.
TEST_F(LibraryDelivery, AnAnswerNamingNumbersNeverSentConfirmsThoseThatWere) {
    Fill(3);
    std::vector<LoopbackReceiver::From> sent = server.ReceiveFrom(50);
    ASSERT_EQ(sent.size(), 3u);
    std::string session = json::parse(sent[0].datagram)["session"];
    std::vector<uint64_t> many;
    // One range from 1 to 40, of which only 1 to 3 have been sent.
    for (uint64_t n = 1; n <= 40; ++n) many.push_back(n);
    server.SendTo(sent[0], AcknowledgementOf(session, many));
    EXPECT_EQ(VextalTickle(), 0) << Message();
    EXPECT_EQ(Statistics().sent, 3);
    Acknowledger acknowledger(server);
    ASSERT_EQ(VextalUninitialize(), VEXTAL_OK) << Message();
    EXPECT_NE(Message().find("; 1 answer ignored"), std::string::npos) << Message();
}

TEST_F(LibraryDelivery, ForgedAcknowledgementsChangeNothing) {
    Fill(3);
    std::vector<LoopbackReceiver::From> sent = server.ReceiveFrom(50);
    ASSERT_EQ(sent.size(), 3u);
    std::string session = json::parse(sent[0].datagram)["session"];
    // From another address, right in every other way: the system drops it.
    Server forger;
    forger.SendTo(sent[0], AcknowledgementOf(session, {1, 2, 3}));
    // From the server's address: another session, a number never sent, and noise.
    std::string other = session;
    // Changes one character to another that is certain to differ, and leaves the length and the
    // form of the session as they were.
    other[0] = other[0] == '0' ? '1' : '0';
    server.SendTo(sent[0], AcknowledgementOf(other, {1, 2, 3}));
    server.SendTo(sent[0], AcknowledgementOf(session, {99}));
    server.SendTo(sent[0], "{\"v\":2}");
    // Another report and a minute on the clock: had any of the answers counted as a sign that the
    // server acknowledges, the three datagrams would now be late and go again.
    EXPECT_EQ(Padded("K999"), 0);
    milliseconds_ahead += 60000;
    EXPECT_EQ(VextalTickle(), 0);
    for (const LoopbackReceiver::From& datagram : server.ReceiveFrom(50)) {
        EXPECT_GT(json::parse(datagram.datagram)["seq"], 3) << "nothing is sent again for what was forged";
    }
    ASSERT_EQ(Close(), VEXTAL_OK) << Message();
    EXPECT_EQ(Message().rfind("none confirmed", 0), 0u) << "the server never acknowledged: " << Message();
    // Three and not four: the answer from the other port did not reach the library, as the system
    // had dropped it before.
    EXPECT_NE(Message().find("; 3 answers ignored"), std::string::npos) << Message();
}

TEST_F(Library, KeepsNoStationThatNoWaitingReportIsFrom) {
    // Stations too large for any report, each refused, between small ones
    // whose reports wait: only the stations of those reports are kept.
    std::string big(256, 'x');
    for (int n = 0; n < 300; ++n) {
        // Four pairs of the longest value already take 1053 bytes, and the callsign comes on top,
        // so no report fits beside this station within 1200.
        Units huge = Comma({"callsign", "W" + std::to_string(n), "a", big, "b", big, "c", big, "d", big});
        EXPECT_EQ(VextalSeenCallsign(Comma({"callsign", "K1ABC"}).c_str(), huge.c_str(), 0x81), VEXTAL_TOO_LARGE);
        Units small = Comma({"callsign", "V" + std::to_string(n)});
        EXPECT_EQ(VextalSeenCallsign(Comma({"callsign", "K" + std::to_string(n)}).c_str(), small.c_str(), 0x81), 0);
    }
    const Outbox& outbox = TheStateForTesting().session->outbox;
    // Stations are held for the reports that need them, waiting or sent and unconfirmed. Had the
    // 300 refused ones been kept too, there would be about twice as many as this allows.
    EXPECT_LE(outbox.Stations(), outbox.Waiting() + outbox.OutReports() + 1) << "one a report at most, and the current one";
    // 64 bytes a station are plenty for one with only a callsign, while a few dozen of the large
    // ones, at more than 1053 bytes each, would already pass the 19200.
    EXPECT_LT(outbox.StationBytes(), 300u * 64) << "each kept in a text of its own size";
}

TEST(LibraryCounters, SaturateInsteadOfWrappingAround) {
    // A state of its own, handed to GetStatistics directly. The library's global one is not
    // touched, and no server or clock is needed.
    ReporterState state;
    state.session = std::make_unique<Session>();
    // The counters are 64 bits wide inside, while the record has 32 for each. Widening before the
    // addition keeps the test's own sum from overflowing. The record must then show the largest
    // value and not a negative one.
    state.session->duplicatesDropped = int64_t{INT32_MAX} + 5;
    StatisticsRecord record;
    ASSERT_EQ(GetStatistics(state, &record, sizeof record), VEXTAL_OK);
    EXPECT_EQ(record.discarded, INT32_MAX);
}

}  // namespace
