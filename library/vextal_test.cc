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
#include <set>
#include <thread>

#include "clock.h"
#include "flight.h"
#include "loopback_receiver.h"
#include "reporter.h"
#include "transport.h"
#include "units.h"

namespace {

using nlohmann::json;

int64_t now_seconds = 1'800'000'000;
int64_t FakeNow() { return now_seconds; }

std::string Message() {
    VextalChar buffer[256];
    VextalGetInformation(buffer, 256);
    return std::string(buffer, buffer + std::char_traits<VextalChar>::length(buffer));
}

StatisticsRecord Statistics() {
    StatisticsRecord record;
    EXPECT_EQ(VextalGetStatistics(&record, sizeof record), 0) << Message();
    return record;
}

std::string Text(const VextalChar* field) {
    return std::string(field, field + std::char_traits<VextalChar>::length(field));
}

class Server : public LoopbackReceiver {
public:
    using LoopbackReceiver::LoopbackReceiver;
    Units Port() const { return U(PortText()); }

    std::vector<std::string> Receive() { return LoopbackReceiver::Receive(50); }

    // The callsigns of every report that has arrived, in order.
    std::vector<std::string> Callsigns() {
        std::vector<std::string> callsigns;
        for (const std::string& datagram : Receive()) {
            json parsed = json::parse(datagram);
            for (const json& report : parsed["reports"]) callsigns.push_back(report["callsign"]);
        }
        return callsigns;
    }
};

class Library : public ::testing::Test {
protected:
    void SetUp() override {
        SetClockForTesting(FakeNow);
        ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server.Port().c_str()), 0) << Message();
    }
    void TearDown() override {
        VextalUninitialize();
        SetClockForTesting(nullptr);
    }
    int32_t Report(std::string_view callsign, const Units& local = Comma({}), uint32_t flags = 0x81) {
        return VextalSeenCallsign(Comma({"callsign", callsign}).c_str(), local.c_str(), flags);
    }
    Server server;
};

TEST_F(Library, ReadsBothListFormsWithKeywordsInAnyCase) {
    Units local = Comma({"CallSign", "W1AW", "Locator", "FN31"});
    ASSERT_EQ(VextalSeenCallsign(Comma({"CALLSIGN", "K1ABC", "Mode", "FT8"}).c_str(), local.c_str(), 0x81), 0)
        << Message();
    Units raw = U("  callsign=K2XYZ ;mode,,FT4\tfreq = 7074000 ") + VextalChar(0);
    ASSERT_EQ(VextalSeenCallsign(raw.c_str(), local.c_str(), 0xC1), 0) << Message();
    ASSERT_EQ(VextalUninitialize(), 0) << Message();
    std::vector<std::string> datagrams = server.Receive();
    ASSERT_EQ(datagrams.size(), 1u);
    json datagram = json::parse(datagrams[0]);
    EXPECT_EQ(datagram["v"], 2);
    EXPECT_EQ(datagram["session"].get<std::string>().size(), 16u);
    EXPECT_EQ(datagram["seq"], 1);
    EXPECT_EQ(datagram["station"], json({{"callsign", "W1AW"}, {"locator", "FN31"}}));
    ASSERT_EQ(datagram["reports"].size(), 2u);
    EXPECT_EQ(datagram["reports"][0]["callsign"], "K1ABC");
    EXPECT_EQ(datagram["reports"][0]["info"], json({{"mode", "FT8"}}));
    EXPECT_EQ(datagram["reports"][0]["flags"], 0x81);
    EXPECT_EQ(datagram["reports"][0]["time"], now_seconds);
    EXPECT_EQ(datagram["reports"][1]["callsign"], "K2XYZ");
    EXPECT_EQ(datagram["reports"][1]["info"], json({{"mode", "FT4"}, {"freq", "7074000"}}));
    EXPECT_EQ(datagram["reports"][1]["flags"], 0xC1);
}

TEST_F(Library, RefusesBadListsAndBuffersNothing) {
    std::string longValue(257, 'v'), longKeyword(33, 'k'), longCallsign(21, 'C');
    Units tooMany = Comma({"callsign", "K1ABC"});
    tooMany.pop_back();
    for (int i = 0; i < 32; ++i) tooMany += Comma({"k" + std::to_string(i), "v"}).substr(0, 5 + (i >= 10));
    tooMany += VextalChar(0);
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
        EXPECT_LT(VextalSeenCallsign(c.remote.c_str(), c.local.c_str(), 0x81), 0) << c.message;
        EXPECT_NE(Message().find(c.message), std::string::npos) << Message();
    }
    EXPECT_LT(VextalSeenCallsign(nullptr, nullptr, 0x81), 0);
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.buffered, 0);
    EXPECT_EQ(record.totalA + record.totalB, 0);
}

TEST_F(Library, RefusesAReportTooLargeForADatagram) {
    std::string big(256, 'x');
    Units local = Comma({"a", big, "b", big, "c", big, "d", big});
    EXPECT_LT(VextalSeenCallsign(Comma({"callsign", "K1ABC", "e", big}).c_str(), local.c_str(), 0x81), 0);
    EXPECT_NE(Message().find("does not fit a datagram of 1200 bytes"), std::string::npos) << Message();
    EXPECT_EQ(Statistics().buffered, 0);
}

TEST_F(Library, DiscardsTheSameCallsignFromTheSameStationWithin300Seconds) {
    Units home = Comma({"callsign", "W1AW"}), away = Comma({"callsign", "W1AW/P"});
    EXPECT_EQ(Report("K1ABC", home), 0);
    now_seconds += 299;
    EXPECT_EQ(Report("k1abc", home), 1);
    EXPECT_EQ(Message(), "k1abc was reported 299 s ago; discarded as a duplicate");
    EXPECT_EQ(Report("K1ABC", away), 0) << "another station's report is no duplicate";
    now_seconds += 1;
    EXPECT_EQ(Report("K1ABC", home), 0) << Message();
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.discarded, 1);
    EXPECT_EQ(record.totalB, 3);
}

TEST(LibraryBuffer, KeepsTheNewest10000ReportsWhileNoServerIsReachable) {
    SetClockForTesting(FakeNow);
    EXPECT_LT(VextalInitialize(U("host.invalid").c_str(), nullptr), 0);
    EXPECT_NE(Message().find("'host.invalid'"), std::string::npos) << Message();
    Units none = Comma({});
    for (int i = 0; i < 10001; ++i) {
        int32_t result = VextalSeenCallsign(Comma({"callsign", "C" + std::to_string(i)}).c_str(), none.c_str(), 1);
        ASSERT_EQ(result, i < 10000 ? 3 : 2) << Message();
    }
    EXPECT_EQ(Message().rfind("The buffer holds 10000 reports; the oldest was discarded; No connection to "
                              "host.invalid:17760: ", 0), 0u) << Message();
    EXPECT_NE(Message().find("; 10000 reports wait"), std::string::npos) << Message();
    StatisticsRecord record;
    EXPECT_EQ(VextalGetStatistics(&record, sizeof record), -2) << "no report can go";
    EXPECT_EQ(record.connected, 0);
    EXPECT_EQ(record.buffered, 10000);
    EXPECT_EQ(record.discarded, 1);
    EXPECT_EQ(record.totalA, 10001);

    // The reports wait for a server that can be reached, and go there.
    Server server;
    EXPECT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server.Port().c_str()), 0) << Message();
    EXPECT_EQ(VextalUninitialize(), 0) << Message();
    EXPECT_EQ(Message().rfind("Sent 10000 reports in ", 0), 0u) << Message();
    std::vector<std::string> callsigns = server.Callsigns();
    ASSERT_FALSE(callsigns.empty());
    EXPECT_EQ(callsigns.front(), "C1");
    if (server.Large()) {  // else the kernel may drop some of the burst
        EXPECT_EQ(callsigns.size(), 10000u);
        EXPECT_EQ(callsigns.back(), "C10000");
    }
    SetClockForTesting(nullptr);
}

TEST_F(Library, SendsFullDatagramsAtOnceAndTheRestAtUninitialize) {
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back("K" + std::to_string(i));
        ASSERT_EQ(Report(sent.back(), Comma({"callsign", "W1AW"})), 0) << Message();
    }
    std::vector<std::string> early = server.Receive();
    ASSERT_FALSE(early.empty());
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.sent, static_cast<int32_t>(early.size()));
    EXPECT_GT(record.buffered, 0);
    EXPECT_EQ(record.sentB + record.buffered, 100);
    ASSERT_EQ(VextalUninitialize(), 0);
    EXPECT_EQ(Message(), "Sent 100 reports in " + std::to_string(early.size() + 1) + " datagrams to 127.0.0.1:" +
                             server.PortText() + "; none confirmed: the server sent no acknowledgement");
    std::vector<std::string> late = server.Receive();
    ASSERT_EQ(late.size(), 1u);
    std::vector<std::string> received;
    for (const std::string& datagram : early) {
        EXPECT_LE(datagram.size(), 1200u);
        EXPECT_GT(datagram.size(), 1000u) << "a datagram went before it was full";
        json parsed = json::parse(datagram);
        for (const json& report : parsed["reports"]) received.push_back(report["callsign"]);
    }
    json last = json::parse(late[0]);
    for (const json& report : last["reports"]) received.push_back(report["callsign"]);
    EXPECT_EQ(received, sent);
}

TEST_F(Library, SendsWhatHasWaited30SecondsOnAnyCall) {
    ASSERT_EQ(Report("K1ABC"), 0);
    now_seconds += 10;
    ASSERT_EQ(Report("K2ABC"), 0);
    EXPECT_EQ(Statistics().next, 20);
    now_seconds += 19;
    EXPECT_EQ(VextalTickle(), 0);
    EXPECT_TRUE(server.Receive().empty());
    now_seconds += 1;
    EXPECT_EQ(VextalTickle(), 0) << Message();
    EXPECT_EQ(server.Callsigns(), (std::vector<std::string>{"K1ABC", "K2ABC"}));
    now_seconds += 5;
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.last, 5);
    EXPECT_EQ(record.next, -1);

    ASSERT_EQ(Report("K3ABC"), 0);
    now_seconds += 30;
    ASSERT_EQ(Report("K4ABC"), 0) << "the due report leaves before this one is taken";
    EXPECT_EQ(server.Callsigns(), std::vector<std::string>{"K3ABC"});
}

TEST_F(Library, FillsEveryStatisticsField) {
    StatisticsRecord record = Statistics();
    EXPECT_EQ(Text(record.serverHost), "127.0.0.1");
    EXPECT_EQ(Text(record.serverPort), server.PortText());
    EXPECT_EQ(record.connected, 1);
    EXPECT_EQ(record.last, -1);
    EXPECT_EQ(record.next, -1);
    ASSERT_EQ(Report("K1ABC", Comma({"callsign", "W1AW"}), 0x01), 0);
    ASSERT_EQ(Report("K2ABC", Comma({"callsign", "W1AW"}), 0x81), 0);
    ASSERT_EQ(Report("K2ABC", Comma({"callsign", "W1AW"}), 0x81), 1);
    now_seconds += 30;
    ASSERT_EQ(Report("K3ABC", Comma({"callsign", "VE3XYZ"}), 0xC1), 0);
    now_seconds += 2;
    record = Statistics();
    EXPECT_EQ(record.sent, 1);
    EXPECT_EQ(record.buffered, 1);
    EXPECT_EQ(record.discarded, 1);
    EXPECT_EQ(record.last, 2);
    EXPECT_EQ(record.next, 28);
    EXPECT_EQ(Text(record.callsign), "VE3XYZ");
    EXPECT_EQ(record.sentA, 1);
    EXPECT_EQ(record.totalA, 1);
    EXPECT_EQ(record.sentB, 1);
    EXPECT_EQ(record.totalB, 2);

    StatisticsRecord untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_LT(VextalGetStatistics(&untouched, 663), 0);
    EXPECT_NE(Message().find("must be 664 bytes, not 663"), std::string::npos) << Message();
    for (size_t i = 0; i < sizeof untouched; ++i) ASSERT_EQ(reinterpret_cast<unsigned char*>(&untouched)[i], 0xAB);
    EXPECT_LT(VextalGetStatistics(nullptr, 664), 0);
}

TEST_F(Library, MessagesAreCutToTheBufferAndAlwaysTerminated) {
    EXPECT_EQ(Report("K1ABC"), 0);
    EXPECT_EQ(Message(), "") << "a plain success has no message";
    EXPECT_LT(VextalSeenCallsign(Comma({"mode", "FT8"}).c_str(), nullptr, 1), 0);
    VextalChar small[8];
    std::fill(std::begin(small), std::end(small), VextalChar('#'));
    EXPECT_EQ(VextalGetInformation(small, 5), 0);
    EXPECT_EQ(Text(small), "Remo");
    EXPECT_EQ(small[5], '#');
    EXPECT_EQ(VextalGetInformation(small, 1), 0);
    EXPECT_EQ(small[0], 0);
    EXPECT_LT(VextalGetInformation(small, 0), 0);
    EXPECT_LT(VextalGetInformation(nullptr, 256), 0);
    EXPECT_EQ(Message(), "Remote information names no callsign") << "asking twice gives the same";

    // A message cut between the halves of a surrogate pair loses both.
    Units remote = Comma({"callsign", "K1ABC", "mode"});
    remote.insert(10, Units{0xD83D, 0xDCE1});  // into the callsign
    VextalSeenCallsign(remote.c_str(), nullptr, 1);
    VextalChar cut[64];
    VextalGetInformation(cut, 64);
    std::string message = Message();
    size_t end = std::char_traits<VextalChar>::length(cut);
    EXPECT_FALSE(cut[end - 1] >= 0xD800 && cut[end - 1] <= 0xDBFF);
}

TEST_F(Library, SwitchesServersKeepingWhatWaitsAndTheCounters) {
    ASSERT_EQ(Report("K1ABC"), 0);
    ASSERT_EQ(Report("K1ABC"), 1);
    Server other;
    ASSERT_EQ(VextalInitialize(U("localhost").c_str(), other.Port().c_str()), 0) << Message();
    EXPECT_NE(Message().find("Reporting to localhost:"), std::string::npos) << Message();
    StatisticsRecord record = Statistics();
    EXPECT_EQ(Text(record.serverHost), "localhost");
    EXPECT_EQ(record.buffered, 1);
    EXPECT_EQ(record.discarded, 1);
    ASSERT_EQ(VextalUninitialize(), 0) << Message();
    EXPECT_TRUE(server.Receive().empty());
    EXPECT_EQ(other.Callsigns(), std::vector<std::string>{"K1ABC"});
}

TEST_F(Library, RefusesPortsOutsideTheRangeAndHostsThatDoNotResolve) {
    const char* ports[] = {"0", "65536", "-1", "http", "1x", "999999999999"};
    for (const char* port : ports) {
        EXPECT_EQ(VextalInitialize(U("127.0.0.1").c_str(), U(port).c_str()), -1) << port;
        EXPECT_EQ(Message(), "Port '" + std::string(port) + "' is not a number from 1 to 65535") << port;
    }
    EXPECT_LT(VextalInitialize(U("no-such-host.invalid").c_str(), U("17760").c_str()), 0);
    EXPECT_NE(Message().find("Cannot reach host 'no-such-host.invalid' port 17760: "), std::string::npos)
        << Message();
    EXPECT_EQ(Statistics().connected, 0);
    EXPECT_EQ(Report("K1ABC"), 3) << "reports are still taken";
    EXPECT_NE(Message().find("No connection to no-such-host.invalid:17760: "), std::string::npos) << Message();
    EXPECT_EQ(VextalInitialize(nullptr, nullptr), 0) << Message();
    EXPECT_EQ(Message().rfind("Reporting to localhost:17760", 0), 0u) << Message();
}

TEST_F(Library, KeepsWhatAClosedPortRefusedAndSaysSo) {
    int port;
    {
        Server closed;
        port = std::stoi(closed.PortText());
    }
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), U(std::to_string(port)).c_str()), 0);
    ASSERT_EQ(Report("K1ABC"), 0);
    now_seconds += 30;
    EXPECT_EQ(VextalTickle(), 0) << "the first datagram leaves; the refusal comes after";
    EXPECT_EQ(Statistics().sent, 1);
    ASSERT_EQ(Report("K2ABC"), 0);
    now_seconds += 30;
    EXPECT_LT(VextalTickle(), 0);
    EXPECT_EQ(Message(), "Sending to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused; 2 reports wait");
    // The refused report waits again with the new one; the next call, finding
    // them due, sends them both in one datagram.
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.sent, 1);
    EXPECT_EQ(record.buffered, 0);
    EXPECT_EQ(record.sentB, 2);
    EXPECT_LT(VextalUninitialize(), 0);
    EXPECT_EQ(Message(), "Sent 0 reports in 0 datagrams to 127.0.0.1:" + std::to_string(port) +
                             "; the server reported: Connection refused; 2 reports could not be sent");
}

TEST(LibraryLifecycle, RefusesCallsBeforeInitializeAndAfterUninitialize) {
    for (int round = 0; round < 2; ++round) {
        StatisticsRecord record;
        Units remote = Comma({"callsign", "K1ABC"});
        EXPECT_LT(VextalSeenCallsign(remote.c_str(), nullptr, 1), 0);
        EXPECT_EQ(Message(), "The library is not initialized: call VextalInitialize first");
        EXPECT_LT(VextalTickle(), 0);
        EXPECT_LT(VextalGetStatistics(&record, sizeof record), 0);
        EXPECT_LT(VextalUninitialize(), 0);
        Server server;
        ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server.Port().c_str()), 0);
        EXPECT_EQ(VextalSeenCallsign(remote.c_str(), nullptr, 1), 0) << Message();
        EXPECT_EQ(VextalUninitialize(), 0);
        EXPECT_EQ(server.Callsigns(), std::vector<std::string>{"K1ABC"});
    }
}

TEST_F(Library, KeepsEveryValueIntactOnTheWire) {
    std::string tricky = "a \"quoted\" \\ back\tslash \x01\x1f caf\xC3\xA9";
    Units value = U("a \"quoted\" \\ back\tslash \x01\x1f caf") + VextalChar(0xE9);
    Units remote = Comma({"callsign", "K1ABC", "note"});
    remote.pop_back();
    remote += value + VextalChar(0) + Units{0xD800} + U("x") + VextalChar(0) + U("lone") + VextalChar(0) + VextalChar(0);
    ASSERT_EQ(VextalSeenCallsign(remote.c_str(), Comma({"flags", "9", "time", "0"}).c_str(), 0x81), 0) << Message();
    ASSERT_EQ(VextalUninitialize(), 0);
    std::vector<std::string> datagrams = server.Receive();
    ASSERT_EQ(datagrams.size(), 1u);
    json datagram = json::parse(datagrams[0]);
    EXPECT_EQ(datagram["station"], json({{"flags", "9"}, {"time", "0"}}));
    json report = datagram["reports"][0];
    EXPECT_EQ(report["flags"], 0x81) << "a pair cannot change the library's own fields";
    EXPECT_EQ(report["info"]["note"], tricky);
    EXPECT_EQ(report["info"]["\xEF\xBF\xBDx"], "lone");
}

Units List(const std::vector<std::string>& items) {
    Units list;
    for (const std::string& item : items) list += U(item) + VextalChar(0);
    return list + VextalChar(0);
}

TEST_F(Library, TellsReportsApartByBandAndModeNotByCallsignsAlone) {
    using Items = std::vector<std::string>;
    struct Case {
        Items first, second;
        bool duplicate;
    } cases[] = {
        {{"frequency", "14074000"}, {"frequency", "7074000"}, false},
        {{"frequency", "14074000"}, {"frequency", "14076000"}, true},
        {{"mode", "FT8"}, {"mode", "CW"}, false},
        {{"mode", "FT8"}, {"mode", "ft8"}, true},
        {{}, {}, true},
        {{"frequency", "13999999"}, {"frequency", "13500000"}, true},  // outside the bands: by MHz
        {{"frequency", "12999999"}, {"frequency", "13000000"}, false},
        {{"frequency", "14074000"}, {"frequency", "14.074"}, false},
        {{"frequency", "14074000", "mode", "FT8"}, {"mode", "FT8", "frequency", "14000000"}, true},
    };
    Units local = Comma({"callsign", "W1AW"});
    int n = 0;
    for (const Case& c : cases) {
        Items first = {"callsign", "K" + std::to_string(++n)}, second = first;
        first.insert(first.end(), c.first.begin(), c.first.end());
        second.insert(second.end(), c.second.begin(), c.second.end());
        ASSERT_EQ(VextalSeenCallsign(List(first).c_str(), local.c_str(), 0x81), 0) << Message();
        EXPECT_EQ(VextalSeenCallsign(List(second).c_str(), local.c_str(), 0x81), c.duplicate ? 1 : 0)
            << n << ": " << Message();
    }
    // The fields are kept apart: a newline in one cannot make it another.
    EXPECT_EQ(VextalSeenCallsign(Comma({"callsign", "C"}).c_str(), Comma({"callsign", "A\nB"}).c_str(), 0x81), 0);
    EXPECT_EQ(VextalSeenCallsign(Comma({"callsign", "B\nC"}).c_str(), Comma({"callsign", "A"}).c_str(), 0x81), 0)
        << Message();
}

int lookups = 0, failing_lookups = 0;

int FlakyLookup(const char* host, const char* port, const addrinfo* hints, addrinfo** found) {
    ++lookups;
    if (failing_lookups > 0) {
        --failing_lookups;
        return EAI_AGAIN;
    }
    return getaddrinfo(host, port, hints, found);
}

TEST(LibraryConnection, TriesAFailedLookupAgainEveryFewSecondsAndThenSendsWhatWaited) {
    SetClockForTesting(FakeNow);
    SetAddressLookupForTesting(FlakyLookup);
    Server server;
    lookups = 0;
    failing_lookups = 2;
    EXPECT_EQ(VextalInitialize(U("127.0.0.1").c_str(), server.Port().c_str()), -2);
    Units remote = Comma({"callsign", "K1ABC"});
    EXPECT_EQ(VextalSeenCallsign(remote.c_str(), nullptr, 0x81), 3) << "taken, and it waits";
    EXPECT_EQ(Message().rfind("No connection to 127.0.0.1:" + server.PortText() + ": ", 0), 0u) << Message();
    EXPECT_NE(Message().find("; 1 report waits"), std::string::npos) << Message();
    EXPECT_LT(VextalTickle(), 0);
    EXPECT_EQ(lookups, 1) << "not at every call";
    now_seconds += 5;
    EXPECT_LT(VextalTickle(), 0);
    EXPECT_EQ(lookups, 2);
    now_seconds += 4;
    EXPECT_LT(VextalTickle(), 0);
    EXPECT_EQ(lookups, 2);
    now_seconds += 1;
    EXPECT_EQ(VextalTickle(), 0) << Message();
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(server.Callsigns(), std::vector<std::string>{"K1ABC"}) << "sent at once, due or not";
    EXPECT_EQ(Statistics().connected, 1);
    EXPECT_EQ(VextalUninitialize(), 0) << Message();
    SetAddressLookupForTesting(nullptr);
    SetClockForTesting(nullptr);
}

TEST_F(Library, TakesCallsFromManyThreadsAtOnce) {
    constexpr int kThreads = 4, kEach = 300;
    std::atomic<int> refused{0}, foreignMessages{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Units local = Comma({"callsign", "W" + std::to_string(t)});
            Units odd = Comma({"callsign", "K1ABC", "mode"});
            for (int i = 0; i < kEach; ++i) {
                Units remote = Comma({"callsign", "K" + std::to_string(i)});
                if (VextalSeenCallsign(remote.c_str(), local.c_str(), 0x81) != 0) ++refused;
                VextalSeenCallsign(odd.c_str(), local.c_str(), 0x81);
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
    ASSERT_EQ(VextalUninitialize(), 0) << Message();
    std::multiset<std::string> received;
    for (const std::string& datagram : server.Receive()) {
        json parsed = json::parse(datagram);
        for (const json& report : parsed["reports"]) {
            received.insert(parsed["station"]["callsign"].get<std::string>() + " " + report["callsign"].get<std::string>());
        }
    }
    EXPECT_EQ(received.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size());
}

// Reports with a note, so that a dozen fill a datagram.
int32_t Padded(const std::string& callsign) {
    return VextalSeenCallsign(Comma({"callsign", callsign, "note", std::string(80, 'x')}).c_str(), nullptr, 0x81);
}

TEST_F(Library, KeepsAReportWhoseSendFailedAndSaysSoWithASuccess) {
    int port;
    {
        Server closed;
        port = std::stoi(closed.PortText());
    }
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), U(std::to_string(port)).c_str()), 0);
    int32_t result = 0;
    int n = 0;
    while (result == 0 && n < 100) result = Padded("K" + std::to_string(n++));
    EXPECT_EQ(result, 3) << Message();
    EXPECT_EQ(Message().rfind("Sending to 127.0.0.1:" + std::to_string(port) + " failed: Connection refused; ", 0), 0u)
        << Message();
    StatisticsRecord record = Statistics();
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
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), portText.c_str()), 0);
    std::vector<std::string> sent;
    while (Statistics().sent == 0) {
        sent.push_back("K" + std::to_string(sent.size()));
        ASSERT_EQ(Padded(sent.back()), 0) << Message();
    }
    // The refusal of that datagram is pending when a server comes up on the port.
    Server late(false, port);
    ASSERT_EQ(VextalInitialize(U("127.0.0.1").c_str(), portText.c_str()), 0) << Message();
    ASSERT_EQ(VextalUninitialize(), 0) << Message();
    EXPECT_EQ(Message().rfind("Sent " + std::to_string(sent.size()) + " reports in ", 0), 0u) << Message();
    EXPECT_EQ(late.Callsigns(), sent);
}

TEST(LibraryAddresses, WritesIpv6InBracketsAndTakesItSoToo) {
    for (const char* host : {"::1", "[::1]"}) {
        Server server(true);
        ASSERT_EQ(VextalInitialize(U(host).c_str(), server.Port().c_str()), 0) << Message();
        EXPECT_EQ(Message(), "Reporting to [::1]:" + server.PortText());
        ASSERT_EQ(VextalSeenCallsign(Comma({"callsign", "K1ABC"}).c_str(), nullptr, 0x81), 0) << Message();
        ASSERT_EQ(VextalUninitialize(), 0) << Message();
        EXPECT_EQ(Message(), "Sent 1 report in 1 datagram to [::1]:" + server.PortText() +
                                 "; none confirmed: the server sent no acknowledgement");
        EXPECT_EQ(server.Callsigns(), std::vector<std::string>{"K1ABC"});
    }
}

// The millisecond clock runs as the system's, and tests jump it ahead.
int64_t milliseconds_ahead = 0;
int64_t MovedMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           milliseconds_ahead;
}

std::string AcknowledgementOf(const std::string& session, const std::vector<uint64_t>& sequences) {
    std::string text = R"({"v":2,"session":")" + session + R"(","acks":[)";
    for (size_t i = 0; i < sequences.size(); ++i) text += (i ? "," : "") + std::to_string(sequences[i]);
    return text + "]}";
}

// Acknowledges everything that reaches the server until it goes, but while paused.
class Acknowledger {
public:
    explicit Acknowledger(Server& server)
        : thread_([this, &server] {
              while (!done_) {
                  if (paused_) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      continue;
                  }
                  // A short wait: what arrives is answered soon, not after a lull.
                  for (const LoopbackReceiver::From& from : server.ReceiveFrom(1)) {
                      json datagram = json::parse(from.datagram);
                      server.SendTo(from, AcknowledgementOf(datagram["session"], {datagram["seq"].get<uint64_t>()}));
                      ++acknowledged_;
                  }
              }
          }) {}
    ~Acknowledger() {
        done_ = true;
        thread_.join();
    }
    void Pause(bool paused) { paused_ = paused; }
    int Acknowledged() const { return acknowledged_; }

private:
    std::atomic<bool> done_{false}, paused_{false};
    std::atomic<int> acknowledged_{0};
    std::thread thread_;
};

class Delivery : public Library {
protected:
    void SetUp() override {
        milliseconds_ahead = 0;
        SetMillisecondClockForTesting(MovedMilliseconds);
        Library::SetUp();
    }
    void TearDown() override {
        SetMillisecondClockForTesting(MovedMilliseconds);  // a test may have stopped it; the end waits by it
        Library::TearDown();
        SetMillisecondClockForTesting(nullptr);
    }
    // Reports until at least count datagrams have gone.
    void Fill(size_t count) {
        for (int n = 0; Statistics().sent < static_cast<int32_t>(count); ++n) {
            ASSERT_EQ(Padded("K" + std::to_string(n)), 0) << Message();
        }
    }
};

TEST_F(Delivery, SendsAgainWhatTheServerDidNotAcknowledgeOnceItAcknowledges) {
    Fill(3);
    std::vector<LoopbackReceiver::From> sent = server.ReceiveFrom(50);
    ASSERT_EQ(sent.size(), 3u);
    std::string session = json::parse(sent[0].datagram)["session"];
    server.SendTo(sent[0], AcknowledgementOf(session, {1, 3}));  // all but the second
    EXPECT_EQ(VextalTickle(), 0) << Message();
    EXPECT_TRUE(server.ReceiveFrom(50).empty()) << "nothing is late yet";
    StatisticsRecord record = Statistics();
    EXPECT_EQ(record.sent, 2) << "now that the server acknowledges, sent is what it confirmed";
    milliseconds_ahead += Flight::kFirstTimeout + 1;
    EXPECT_EQ(VextalTickle(), 0) << Message();
    std::vector<LoopbackReceiver::From> again = server.ReceiveFrom(50);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].datagram, sent[1].datagram) << "the same datagram, number and all";
    server.SendTo(again[0], AcknowledgementOf(session, {2}));
    EXPECT_EQ(VextalTickle(), 0);
    record = Statistics();
    EXPECT_EQ(record.sent, 3);
    int64_t confirmed = int64_t{record.sentA} + record.sentB, waiting = record.buffered;
    {
        Acknowledger acknowledger(server);
        ASSERT_EQ(VextalUninitialize(), 0) << Message();
    }
    EXPECT_EQ(Message().rfind("Sent " + std::to_string(confirmed + waiting) + " reports in 4 datagrams to 127.0.0.1:" +
                                  server.PortText() + ": " + std::to_string(confirmed + waiting) + " confirmed",
                              0),
              0u)
        << Message();
}

int64_t still_milliseconds = 0;
int64_t StillMilliseconds() { return still_milliseconds; }

TEST_F(Delivery, TimesRoundTripsOnlyByAcknowledgementsReadAsTheyCame) {
    SetMillisecondClockForTesting(StillMilliseconds);
    still_milliseconds = 1'000'000;
    Fill(2);
    std::vector<LoopbackReceiver::From> sent = server.ReceiveFrom(50);
    ASSERT_EQ(sent.size(), 2u);
    std::string session = json::parse(sent[0].datagram)["session"];
    const Flight& flight = TheStateForTesting().flight;
    // Read 4 ms after the look that sent them: a 4 ms round trip, under the floor.
    server.SendTo(sent[0], AcknowledgementOf(session, {1}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    still_milliseconds += 4;
    ASSERT_EQ(VextalTickle(), 0) << Message();
    ASSERT_EQ(Statistics().sent, 1);
    EXPECT_EQ(flight.Timeout(), Flight::kLeastTimeout);
    // The caller was away for 3 s while the next one waited unread: no trip of 3 s.
    server.SendTo(sent[0], AcknowledgementOf(session, {2}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    still_milliseconds += 3000;
    ASSERT_EQ(VextalTickle(), 0) << Message();
    ASSERT_EQ(Statistics().sent, 2);
    EXPECT_EQ(flight.Timeout(), Flight::kLeastTimeout);
    SetMillisecondClockForTesting(MovedMilliseconds);
    Acknowledger acknowledger(server);
    ASSERT_EQ(VextalUninitialize(), 0) << Message();
}

TEST_F(Delivery, WaitsForRoomInAFullBufferWhileTheServerIsOnlySlow) {
    Acknowledger acknowledger(server);
    ASSERT_EQ(Padded("K0"), 0);
    ASSERT_EQ(Padded("K1"), 0);
    for (int n = 2; acknowledger.Acknowledged() == 0 && n < 2000; ++n) {
        ASSERT_EQ(Padded("K" + std::to_string(n)), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(VextalTickle(), 0) << "the server is seen to acknowledge: " << Message();
    // The server falls behind: the buffer fills to its bound.
    acknowledger.Pause(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int n = 10000;
    while (Statistics().buffered < static_cast<int32_t>(kMaxBuffered)) ASSERT_EQ(Padded("K" + std::to_string(n++)), 0);
    // It catches up within the second the next report waits for room.
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        acknowledger.Pause(false);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Padded("LAST"), 0) << Message();
    auto waited = std::chrono::steady_clock::now() - start;
    resume.join();
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << "it waited for room";
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(Statistics().discarded, 0) << "nothing was dropped";
    ASSERT_EQ(VextalUninitialize(), 0) << Message();
    EXPECT_EQ(Message().find("never"), std::string::npos) << "all confirmed: " << Message();
}

TEST_F(Delivery, APlainListenerGetsEveryDatagramOnceWhateverTimePasses) {
    Fill(5);
    for (int i = 0; i < 3; ++i) {
        milliseconds_ahead += 60000;
        now_seconds += 1;
        EXPECT_EQ(VextalTickle(), 0);
    }
    ASSERT_EQ(VextalUninitialize(), 0) << Message();
    std::set<uint64_t> sequences;
    std::multiset<std::string> callsigns;
    for (const std::string& datagram : server.Receive()) {
        json parsed = json::parse(datagram);
        EXPECT_TRUE(sequences.insert(parsed["seq"].get<uint64_t>()).second) << "sent twice";
        for (const json& report : parsed["reports"]) callsigns.insert(report["callsign"]);
    }
    EXPECT_EQ(sequences.size(), 6u);
    EXPECT_EQ(std::set<std::string>(callsigns.begin(), callsigns.end()).size(), callsigns.size());
    EXPECT_NE(Message().find("; none confirmed: the server sent no acknowledgement"), std::string::npos) << Message();
}

TEST_F(Delivery, ForgedAcknowledgementsChangeNothing) {
    Fill(3);
    std::vector<LoopbackReceiver::From> sent = server.ReceiveFrom(50);
    ASSERT_EQ(sent.size(), 3u);
    std::string session = json::parse(sent[0].datagram)["session"];
    // From another address, right in every other way: the system drops it.
    Server forger;
    forger.SendTo(sent[0], AcknowledgementOf(session, {1, 2, 3}));
    // From the server's address: another session, a number not out, and noise.
    std::string other = session;
    other[0] = other[0] == '0' ? '1' : '0';
    server.SendTo(sent[0], AcknowledgementOf(other, {1, 2, 3}));
    server.SendTo(sent[0], AcknowledgementOf(session, {99}));
    server.SendTo(sent[0], "{\"v\":2}");
    EXPECT_EQ(Padded("K999"), 0);
    milliseconds_ahead += 60000;
    EXPECT_EQ(VextalTickle(), 0);
    EXPECT_TRUE(server.ReceiveFrom(50).empty()) << "nothing is sent again for what was forged";
    ASSERT_EQ(VextalUninitialize(), 0) << Message();
    EXPECT_NE(Message().find("none confirmed"), std::string::npos) << "the server never acknowledged: " << Message();
    EXPECT_NE(Message().find("; 3 acknowledgements ignored"), std::string::npos) << Message();
}

TEST_F(Library, KeepsNoStationThatNoWaitingReportIsFrom) {
    // Stations too large for any report, each refused, between small ones
    // whose reports wait: only the stations of those reports are kept.
    std::string big(256, 'x');
    for (int n = 0; n < 300; ++n) {
        Units huge = Comma({"callsign", "W" + std::to_string(n), "a", big, "b", big, "c", big, "d", big});
        EXPECT_EQ(VextalSeenCallsign(Comma({"callsign", "K1ABC"}).c_str(), huge.c_str(), 0x81), -3);
        Units small = Comma({"callsign", "V" + std::to_string(n)});
        EXPECT_EQ(VextalSeenCallsign(Comma({"callsign", "K" + std::to_string(n)}).c_str(), small.c_str(), 0x81), 0);
    }
    ReporterState& state = TheStateForTesting();
    EXPECT_LE(state.stations.size(), state.queue.size() + 1) << "one a report at most, and the current one";
    size_t bytes = 0;
    for (const Station& station : state.stations) bytes += station.json.capacity();
    EXPECT_LT(bytes, 300u * 64) << "each kept in a text of its own size";
    ASSERT_EQ(VextalUninitialize(), 0) << Message();
}

TEST(LibraryCounters, SaturateInsteadOfWrappingAround) {
    ReporterState state;
    state.initialized = true;
    state.discarded = int64_t{INT32_MAX} + 5;
    state.totalTest = int64_t{1} << 40;
    StatisticsRecord record;
    ASSERT_EQ(GetStatistics(state, &record, sizeof record), 0);
    EXPECT_EQ(record.discarded, INT32_MAX);
    EXPECT_EQ(record.totalB, INT32_MAX);
}

}  // namespace
