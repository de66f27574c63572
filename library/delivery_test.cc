// The sending policy over a network of the test's own, in a time of the
// test's own: a transport that delivers after a delay, loses what it is told
// to, refuses at closed ports, and a waiting that moves the clock to the next
// arrival. So the start of a conversation, the moves between addresses, the
// waits for room and the pacing under long or lossy round trips are seen
// exactly, in no time.
#include "delivery.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "answer.h"
#include "clock.h"
#include "session_number.h"

namespace {

using nlohmann::json;

int64_t now_milliseconds = 0;
int64_t Milliseconds() { return now_milliseconds; }
int64_t Seconds() { return 1'800'000'000 + now_milliseconds / 1000; }

// What a server at an address does with what reaches it.
enum class Kind { Acknowledging, Listening, Refusing, Silent };

// An answer on its way back: the numbers it acknowledges (those that came
// with it, and as many of the latest taken before as an answer holds), or,
// while the store is held up, what the collector holds; one that commits
// what was held says so when it comes.
struct Arrival {
    int64_t at;
    std::string session;
    bool lost;
    std::set<uint64_t> fresh, held;
    bool commits = false;
};

// The addresses and what stands at each, the way there and back, and what
// went: every datagram that reached a server, by address.
struct Network {
    std::map<std::string, Kind> kinds;
    int64_t delay = 1;                // one way, milliseconds
    double loss = 0;                  // of every datagram, either way
    std::mt19937 random{20};
    std::map<std::string, std::vector<std::string>> reached;
    std::map<std::string, size_t> transmissions;  // datagrams handed over, by address
    std::map<std::string, std::vector<size_t>> batches;  // how many each Send was given, by address
    std::map<std::string, std::deque<Arrival>> back;  // in the order they come
    std::map<std::string, std::map<uint64_t, int64_t>> taken;  // by address: numbers, and when they came
    std::map<std::string, std::set<uint64_t>> holding;
    // Until then the collector's store takes nothing: what comes is held,
    // and told so within the collector's time to answer.
    int64_t holdUntil = INT64_MIN;
    // Datagrams lost on the way there so many times, by number, whatever the share.
    std::map<uint64_t, int> lostTimes;
    std::set<int> lostAnswers;  // the acknowledgements lost whatever the share, counting from 1
    int answers = 0;
    bool background = false;  // whether the transports have a sending thread
    std::map<std::string, std::vector<size_t>> queued;  // how many each Queue was given, by address

    bool Lost() { return loss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < loss; }

    void Send(const std::string& address, Arrival arrival) {
        std::deque<Arrival>& queue = back[address];
        auto at = std::upper_bound(queue.begin(), queue.end(), arrival.at,
                                   [](int64_t when, const Arrival& other) { return when < other.at; });
        queue.insert(at, std::move(arrival));
    }

    // What arrives at once is answered in one answer for each batch the
    // collector reads; held, it is answered as held, and acknowledged when
    // the store takes it.
    void Take(const std::string& address, const json& datagram) {
        uint64_t number = datagram["seq"];
        int64_t arrives = now_milliseconds + delay;
        std::deque<Arrival>& queue = back[address];
        if (taken[address].count(number) == 0 && arrives < holdUntil) {
            bool first = holding[address].empty();
            holding[address].insert(number);
            Send(address, {arrives + kAnswerMilliseconds + delay, datagram["session"], Lost(), {}, holding[address]});
            if (first) Send(address, {holdUntil + delay, datagram["session"], Lost(), {}, {}, true});
            return;
        }
        taken[address].emplace(number, arrives);
        int64_t at = arrives + delay;
        // An answer for each receive batch of the collector's, 64 at most.
        if (queue.empty() || queue.back().at != at || queue.back().commits || !queue.back().held.empty() ||
            queue.back().fresh.size() == 64) {
            bool lost = Lost() || lostAnswers.count(++answers) > 0;
            Send(address, {at, datagram["session"], lost});
        }
        queue.back().fresh.insert(number);
    }

    // The collector that held them ends, and what it held is gone.
    void Forget(const std::string& address) {
        holding[address].clear();
        std::erase_if(back[address], [](const Arrival& arrival) { return arrival.commits || !arrival.held.empty(); });
    }

    // The answer as it leaves: what it commits is taken then.
    std::string AnswerOf(const std::string& address, Arrival& arrival) {
        std::map<uint64_t, int64_t>& all = taken[address];
        int64_t left = arrival.at - delay;
        if (arrival.commits) {
            arrival.fresh = holding[address];
            for (uint64_t number : holding[address]) all.emplace(number, left);
            holding[address].clear();
        }
        // What the collector had taken when the answer left, not what is still on its way.
        std::set<uint64_t> named = arrival.fresh;
        for (auto latest = all.rbegin(); latest != all.rend() && named.size() < 256; ++latest) {
            if (latest->second <= left) named.insert(latest->first);
        }
        if (!arrival.held.empty()) named = {};
        std::vector<NumberRange> acks = Ranges(named), held = Ranges(arrival.held);
        uint64_t session = 0;
        ReadSessionNumber(arrival.session, session);
        std::string text;
        WriteAnswer(text, session, acks.data(), acks.size(), held.data(), held.size(), 0);
        return text;
    }

    // The latest, as many as an answer holds.
    static std::vector<NumberRange> Ranges(const std::set<uint64_t>& numbers) {
        std::vector<NumberRange> ranges = RangesOf(numbers);
        if (ranges.size() > kMostAnswerRanges) ranges.erase(ranges.begin(), ranges.end() - kMostAnswerRanges);
        return ranges;
    }

    // When the next answer comes back to an address, or never.
    int64_t NextArrival(const std::string& address) const {
        auto found = back.find(address);
        if (found == back.end()) return INT64_MAX;
        for (const Arrival& arrival : found->second) {
            if (!arrival.lost) return arrival.at;
        }
        return INT64_MAX;
    }
};

Network* network = nullptr;

class FakeTransport : public Transport {
public:
    explicit FakeTransport(std::string address) : address_(std::move(address)) {}

    size_t Send(const std::string* datagrams, size_t count, SendResult& result, std::string& error) override {
        Kind kind = network->kinds[address_];
        network->batches[address_].push_back(count);
        for (size_t i = 0; i < count; ++i) {
            if (kind == Kind::Refusing && network->transmissions[address_] > 0) {
                // The closed port's answer to the one before comes now.
                result = SendResult::Refused;
                error = "Connection refused";
                return i;
            }
            ++network->transmissions[address_];
            if (network->Lost()) continue;
            if (kind == Kind::Acknowledging) {
                int& times = network->lostTimes[json::parse(datagrams[i])["seq"].get<uint64_t>()];
                if (times > 0 && times-- > 0) continue;
            }
            if (kind == Kind::Silent || kind == Kind::Refusing) continue;
            network->reached[address_].push_back(datagrams[i]);
            if (kind != Kind::Acknowledging) continue;
            network->Take(address_, json::parse(datagrams[i]));
        }
        result = SendResult::Sent;
        return count;
    }

    ptrdiff_t Receive(char* buffer, size_t size, SendResult& result, std::string& error) override {
        if (network->kinds[address_] == Kind::Refusing && network->transmissions[address_] > 0) {
            result = SendResult::Refused;
            error = "Connection refused";
            return -1;
        }
        std::deque<Arrival>& queue = network->back[address_];
        while (!queue.empty() && queue.front().at <= now_milliseconds && queue.front().lost) {
            network->AnswerOf(address_, queue.front());  // a commit whose answer is lost commits all the same
            queue.pop_front();
        }
        if (queue.empty() || queue.front().at > now_milliseconds) return 0;
        Arrival arrival = std::move(queue.front());
        queue.pop_front();
        std::string bytes = network->AnswerOf(address_, arrival);
        size_t length = std::min(size, bytes.size());
        std::copy_n(bytes.data(), length, buffer);
        return static_cast<ptrdiff_t>(length);
    }

    // The sending thread, in the test's time, gives what it is given to the
    // network at once; a refusal it meets is told by the next read.
    size_t Queue(const std::string* datagrams, size_t count) override {
        if (!network->background) return 0;
        network->queued[address_].push_back(count);
        Kind kind = network->kinds[address_];
        if (kind == Kind::Refusing) {
            network->transmissions[address_] += count;
            return count;
        }
        SendResult result;
        std::string error;
        Send(datagrams, count, result, error);
        network->batches[address_].pop_back();
        return count;
    }
    bool SendsInBackground() const override { return network->background; }

    SendResult Check(std::string&) override { return SendResult::Sent; }

    // Time passes: to the next answer, or as long as asked.
    void Wait(int64_t milliseconds) override {
        now_milliseconds = std::min(now_milliseconds + std::max<int64_t>(milliseconds, 1),
                                    std::max(now_milliseconds, network->NextArrival(address_)));
    }

private:
    std::string address_;
};

std::unique_ptr<Transport> OpenFake(const ServerAddress& address, std::string&) {
    return std::make_unique<FakeTransport>(address.text);
}

// A name whose addresses are these numeric ones, in this order.
std::vector<std::string> named_addresses;

int NamedLookup(const char*, const char* port, const addrinfo* hints, addrinfo** found) {
    addrinfo* last = nullptr;
    *found = nullptr;
    for (const std::string& address : named_addresses) {
        addrinfo numeric = *hints;
        numeric.ai_flags |= AI_NUMERICHOST;
        addrinfo* one = nullptr;
        if (getaddrinfo(address.c_str(), port, &numeric, &one) != 0) return EAI_FAIL;
        (last != nullptr ? last->ai_next : *found) = one;
        last = one;
    }
    return 0;
}

// Each was found on its own: each is freed so.
void ReleaseNamed(addrinfo* found) {
    while (found != nullptr) {
        addrinfo* next = found->ai_next;
        found->ai_next = nullptr;
        freeaddrinfo(found);
        found = next;
    }
}

// A server, the library's outbox and its policy, on the test's network and
// clock.
class Stand {
public:
    Stand() {
        network = &net;
        outbox.StartSession(0xABCDEF);
    }
    ~Stand() {
        SetAddressLookupForTesting(nullptr);
        network = nullptr;
    }

    // The server at these addresses, in order: one is numeric, more are a name's.
    void Serve(std::vector<std::pair<std::string, Kind>> addresses) {
        for (const auto& [address, kind] : addresses) net.kinds[Port(address)] = kind;
        if (addresses.size() == 1) {
            delivery.SetServer(addresses[0].first, "17760");
            return;
        }
        named_addresses.clear();
        for (const auto& [address, kind] : addresses) named_addresses.push_back(address);
        SetAddressLookupForTesting(NamedLookup, ReleaseNamed);
        delivery.SetServer("collector.test", "17760");
        while (delivery.LookingUp()) {
            SleepMilliseconds(1);
            delivery.SendDue(Look::Always);
        }
    }

    // Reports of about 150 bytes, seven a datagram.
    void Take(int count) {
        outbox.UseStation(R"({"callsign":"W1AW"})");
        for (int i = 0; i < count; ++i) {
            std::string text = R"({"callsign":"K)" + std::to_string(taken++) +
                               R"(","flags":129,"time":5,"info":{"note":")" + std::string(120, 'x') + "\"}}";
            std::copy(text.begin(), text.end(), outbox.Reserve(text.size()));
            outbox.Take(text.size(), static_cast<uint32_t>(Seconds()), false);
        }
    }

    // As an application reports: one report a call, every reports a call
    // in each millisecond of step.
    void Report(int count, int every, int64_t step) {
        for (int i = 0; i < count; ++i) {
            Take(1);
            delivery.SendDue(Look::WhenLate);
            delivery.SendWaiting(Flush::FullDatagrams);
            mostWaiting = std::max(mostWaiting, outbox.Waiting());
            if ((i + 1) % every == 0) now_milliseconds += step;
        }
    }
    // As the library's calls take reports: each waits for room while more
    // than the buffer holds, and drops the oldest waiting if it must. How
    // many were dropped.
    int Burst(int count) {
        int dropped = 0;
        for (int i = 0; i < count; ++i) {
            Take(1);
            delivery.SendDue(Look::WhenLate);
            if (delivery.Held() > kMaxBuffered) delivery.WaitForRoom();
            if (delivery.Held() > kMaxBuffered) {
                outbox.DropOldestWaiting();
                ++dropped;
            }
            delivery.SendWaiting(Flush::FullDatagrams);
        }
        return dropped;
    }
    // A server that has shown it acknowledges, with its window open.
    void Open() {
        Take(3000);
        delivery.SendWaiting(Flush::Everything);
        RunUntil(now_milliseconds + 2000);
        delivery.SendWaiting(Flush::Everything);
        RunUntil(now_milliseconds + 100);
        ASSERT_EQ(delivery.CurrentPhase(), Phase::Acknowledging);
        ASSERT_EQ(delivery.CurrentPacing().Window(), Pacing::kMaxWindow);
        ASSERT_EQ(outbox.Waiting(), 0u);
    }
    // Datagrams made and not yet sent.
    int64_t Held() const { return static_cast<int64_t>(outbox.NextSequence() - 1) - outbox.Counts().sentDatagrams; }

    // As an application would: a call every 10 ms until then.
    void RunUntil(int64_t when) {
        while (now_milliseconds < when) {
            now_milliseconds += 10;
            delivery.SendDue(Look::Always);
            delivery.SendWaiting(Flush::FullDatagrams);
        }
    }

    static std::string Port(const std::string& address) {
        return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":17760";
    }
    size_t Transmissions(const std::string& address) { return net.transmissions[Port(address)]; }
    std::multiset<std::string> Reached(const std::string& address) {
        std::multiset<std::string> callsigns;
        for (const std::string& datagram : net.reached[Port(address)]) {
            json parsed = json::parse(datagram);
            for (const json& report : parsed["reports"]) callsigns.insert(report["callsign"]);
        }
        return callsigns;
    }

    Network net;
    Outbox outbox{kMaxBuffered};
    Delivery delivery{outbox, OpenFake};
    int taken = 0;
    size_t mostWaiting = 0;  // reports, as Report found them
};

class DeliveryPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        now_milliseconds = 1'000'000;
        SetMillisecondClockForTesting(Milliseconds);
        SetClockForTesting(Seconds);
    }
    void TearDown() override {
        SetMillisecondClockForTesting(nullptr);
        SetClockForTesting(nullptr);
    }
};

TEST_F(DeliveryPolicy, AStartWindowGoesAndTheRestWaitsUntilTheServerShowsItself) {
    struct Case {
        const char* what;
        Kind kind;
        int64_t delay;  // one way
        bool shown;     // whether it acknowledged before the first timeout and its one more try had passed
    } cases[] = {
        {"quick", Kind::Acknowledging, 1, true},
        {"a first round trip of most of a second", Kind::Acknowledging, 400, true},
        {"a plain listener", Kind::Listening, 1, false},
        {"acknowledging after the wait", Kind::Acknowledging, 2000, false},
    };
    for (const Case& c : cases) {
        Stand stand;
        stand.net.delay = c.delay;
        stand.Serve({{"192.0.2.1", c.kind}});
        stand.Take(700);
        int64_t start = now_milliseconds;
        ASSERT_TRUE(stand.delivery.SendWaiting(Flush::FullDatagrams));
        EXPECT_EQ(stand.Transmissions("192.0.2.1"), Pacing::kFirstWindow) << c.what << ": a start window, the rest waits";
        // Each alone, so that a refusal is told before the next goes.
        EXPECT_EQ(stand.net.batches[Stand::Port("192.0.2.1")], std::vector<size_t>(Pacing::kFirstWindow, 1)) << c.what;
        stand.RunUntil(start + kStartMilliseconds - 10);
        if (c.shown) {
            EXPECT_EQ(stand.delivery.CurrentPhase(), Phase::Acknowledging) << c.what;
            EXPECT_GT(stand.outbox.Counts().confirmedDatagrams, static_cast<int64_t>(4 * Pacing::kFirstWindow))
                << c.what << ": the window opened";
        } else {
            EXPECT_EQ(stand.delivery.CurrentPhase(), Phase::Starting) << c.what;
            EXPECT_EQ(stand.Transmissions("192.0.2.1"), Pacing::kFirstWindow + 1) << c.what << ": one more after the first timeout";
        }
        // The rest goes; an acknowledgement that comes late still shows the server acknowledges.
        stand.RunUntil(start + kStartMilliseconds + 4 * c.delay + 100);
        EXPECT_EQ(stand.delivery.CurrentPhase(), c.kind == Kind::Listening ? Phase::Listening : Phase::Acknowledging)
            << c.what;
        stand.delivery.Finish(60000, 60000);
        EXPECT_EQ(stand.outbox.Waiting(), 0u) << c.what;
        int64_t datagrams = stand.outbox.Counts().sentDatagrams;
        const std::vector<size_t>& batches = stand.net.batches[Stand::Port("192.0.2.1")];
        size_t most = *std::max_element(batches.begin(), batches.end());
        if (c.kind == Kind::Listening) {
            EXPECT_EQ(stand.Transmissions("192.0.2.1"), static_cast<size_t>(datagrams)) << c.what << ": each once";
            EXPECT_EQ(stand.Reached("192.0.2.1").size(), 700u);
        } else {
            EXPECT_EQ(stand.outbox.Counts().confirmedLive, 700) << c.what << ": all confirmed";
        }
        // What went before the server showed itself went as to a plain listener.
        if (c.shown) {
            EXPECT_GT(most, 1u) << c.what << ": the window, as it opens, goes in one call";
            EXPECT_LE(most, kSendBatch) << c.what;
        } else {
            EXPECT_EQ(most, 1u) << c.what << ": one at a time";
        }
    }
}

TEST_F(DeliveryPolicy, ANewServerGetsWhatTheOldOneLeftUnconfirmedUnlessItWasAPlainListener) {
    struct Case {
        const char* what;
        Kind first;
        int64_t stay;       // milliseconds at the first before the move
        bool takenBack;     // whether the second gets what the first was sent
    } cases[] = {
        {"before the first showed itself", Kind::Silent, 1500, true},
        {"a plain listener, given each datagram once", Kind::Listening, kStartMilliseconds + 500, false},
    };
    for (const Case& c : cases) {
        Stand stand;
        stand.Serve({{"192.0.2.1", c.first}});
        stand.Take(20);
        ASSERT_TRUE(stand.delivery.SendWaiting(Flush::Everything));
        stand.RunUntil(now_milliseconds + c.stay);
        stand.Serve({{"192.0.2.2", Kind::Acknowledging}});
        stand.Take(5);
        ASSERT_TRUE(stand.delivery.SendWaiting(Flush::Everything));
        stand.delivery.Finish(60000, 60000);
        EXPECT_EQ(stand.Reached("192.0.2.2").size(), c.takenBack ? 25u : 5u) << c.what;
        EXPECT_EQ(stand.outbox.Counts().confirmedLive, c.takenBack ? 25 : 5) << c.what;
    }
}

TEST_F(DeliveryPolicy, TriesTheNextAddressWhenOneRefusesOrStaysSilent) {
    struct Case {
        const char* what;
        Kind first;
        int64_t most;  // milliseconds until all are confirmed at the second
    } cases[] = {{"refused", Kind::Refusing, 100}, {"silent", Kind::Silent, kStartMilliseconds + 100}};
    for (const Case& c : cases) {
        Stand stand;
        stand.Serve({{"::1", c.first}, {"127.0.0.1", Kind::Acknowledging}});
        stand.Take(300);
        int64_t start = now_milliseconds;
        stand.delivery.SendWaiting(Flush::Everything);
        stand.delivery.Finish(10000, 30000);
        EXPECT_EQ(stand.outbox.Counts().confirmedLive, 300) << c.what;
        EXPECT_LE(now_milliseconds - start, c.most) << c.what;
        EXPECT_EQ(stand.delivery.Address(), "127.0.0.1:17760") << c.what;
        EXPECT_EQ(stand.Reached("127.0.0.1").size(), 300u) << c.what << ": what went to the first goes again";
    }
}

// Long round trips are measured, not taken for losses, and a lossy one is
// kept busy: the must of a slow path, in the test's time.
TEST_F(DeliveryPolicy, KeepsALongOrLossyPathBusy) {
    struct Case {
        const char* what;
        int64_t delay;  // one way
        int reports;
        double loss;
        std::set<int> lostAnswers;
        double most;  // datagrams sent per datagram's worth of reports
        double slower;  // than the same path without loss, at most
    } cases[] = {
        {"600 ms", 300, 3000, 0, {}, 1.0, 1},
        {"600 ms, the answer of a whole round lost", 300, 3000, 0, {2}, 1.01, 1.5},
        {"600 ms, a tenth lost both ways", 300, 3000, 0.1, {}, 1.15, 2.5},
        {"20 ms", 10, 100000, 0, {}, 1.0, 1},
        {"20 ms, a tenth lost both ways", 10, 100000, 0.1, {}, 1.15, 1.5},
        {"loopback", 0, 100000, 0, {}, 1.0, 1},
        {"loopback, a tenth lost both ways", 0, 100000, 0.1, {}, 1.15, 3},
    };
    int64_t lossless = 0;
    for (const Case& c : cases) {
        Stand stand;
        stand.net.delay = c.delay;
        stand.net.loss = c.loss;
        stand.net.lostAnswers = c.lostAnswers;
        stand.Serve({{"192.0.2.1", Kind::Acknowledging}});
        int64_t start = now_milliseconds;
        stand.Report(c.reports, 100, 1);
        stand.delivery.Finish(10000, 30000);
        int64_t took = now_milliseconds - start;
        if (c.slower == 1) lossless = took;
        double sent = static_cast<double>(stand.Transmissions("192.0.2.1"));
        double datagrams = static_cast<double>(stand.outbox.Counts().sentDatagrams);
        std::printf("%s: %.3f datagrams sent for each, %lld ms\n", c.what, sent / datagrams, static_cast<long long>(took));
        EXPECT_EQ(stand.outbox.Counts().confirmedLive, c.reports) << c.what;
        EXPECT_LE(sent / datagrams, c.most) << c.what;
        EXPECT_LE(static_cast<double>(took), c.slower * static_cast<double>(lossless)) << c.what;
    }
}

// Once the server answers, what goes, new or again, goes to the transport's
// sending thread, as it is made; before, one datagram to a call, so that a
// refusal tells which did not arrive. A transport without a thread sends
// from the caller's, as many to a call as are due.
TEST_F(DeliveryPolicy, OnceTheServerAnswersDatagramsGoToTheSendingThread) {
    for (bool background : {true, false}) {
        Stand stand;
        stand.net.background = background;
        stand.Serve({{"192.0.2.1", Kind::Acknowledging}});
        stand.Take(100);
        stand.delivery.SendWaiting(Flush::Everything);
        const std::vector<size_t>& direct = stand.net.batches[Stand::Port("192.0.2.1")];
        EXPECT_EQ(direct, std::vector<size_t>(Pacing::kFirstWindow, 1)) << background << ": the start, one a call";
        stand.Open();
        stand.Report(2000, 100, 1);
        stand.delivery.Finish(10000, 30000);
        EXPECT_EQ(stand.outbox.Counts().confirmedLive, 5100) << background;
        const std::vector<size_t>& queued = stand.net.queued[Stand::Port("192.0.2.1")];
        size_t handed = 0;
        for (size_t count : queued) handed += count;
        size_t sent = 0;
        for (size_t count : direct) sent += count;
        EXPECT_EQ(sent + handed, stand.Transmissions("192.0.2.1")) << background;
        if (background) {
            EXPECT_EQ(direct.size(), Pacing::kFirstWindow) << "none from the caller's thread once it answered";
        } else {
            EXPECT_EQ(handed, 0u);
            EXPECT_GT(*std::max_element(direct.begin(), direct.end()), 1u) << "several due go to one call";
        }
    }
}

// The sending thread meets a refusal: the next read tells it, the next
// address is tried, and what the first did not confirm goes there.
TEST_F(DeliveryPolicy, ARefusalMetInTheBackgroundMovesToTheNextAddress) {
    Stand stand;
    stand.net.background = true;
    stand.Serve({{"192.0.2.1", Kind::Acknowledging}, {"192.0.2.2", Kind::Acknowledging}});
    stand.Open();
    stand.Report(200, 1000, 1);
    stand.net.kinds[Stand::Port("192.0.2.1")] = Kind::Refusing;
    stand.Take(10);
    now_milliseconds += 1;
    size_t unconfirmed = stand.outbox.OutReports() + stand.outbox.Waiting();
    stand.delivery.SendWaiting(Flush::Everything);
    stand.delivery.SendDue(Look::Always);
    EXPECT_EQ(stand.delivery.Address(), "192.0.2.2:17760");
    stand.delivery.Finish(10000, 30000);
    EXPECT_EQ(stand.outbox.Counts().confirmedLive, 3210);
    EXPECT_GE(stand.Reached("192.0.2.2").size(), unconfirmed) << "what the first did not confirm";
}

// A store held up from before the first datagram: the collector says it
// holds what comes, so the server is not taken for a plain listener, and
// nothing is sent again for it but a probe now and then. The collector may
// end meanwhile and start again: what it held goes to the new one.
TEST_F(DeliveryPolicy, AServerThatHoldsWhatItCannotYetCommitIsWaitedFor) {
    struct Case {
        const char* what;
        int64_t forgetAt;  // milliseconds from the start; 0: never
    } cases[] = {{"a store held up for 8 s", 0}, {"the collector ending at 4 s, started again", 4000}};
    for (const Case& c : cases) {
        Stand stand;
        stand.net.delay = 1;
        stand.Serve({{"192.0.2.1", Kind::Acknowledging}});
        int64_t start = now_milliseconds;
        stand.net.holdUntil = start + 8000;
        stand.Take(3000);
        stand.delivery.SendWaiting(Flush::Everything);
        stand.RunUntil(start + 3500);
        EXPECT_EQ(stand.delivery.CurrentPhase(), Phase::Acknowledging) << c.what << ": it answered, held";
        EXPECT_EQ(stand.outbox.Counts().confirmedLive, 0) << c.what << ": held is not confirmed";
        if (c.forgetAt > 0) {
            stand.RunUntil(start + c.forgetAt);
            stand.net.Forget(Stand::Port("192.0.2.1"));
        }
        stand.delivery.Finish(10000, 30000);
        EXPECT_EQ(stand.outbox.Counts().confirmedLive, 3000) << c.what;
        EXPECT_LE(now_milliseconds - start, 8000 + 1500) << c.what << ": soon after the store takes them";
        double sent = static_cast<double>(stand.Transmissions("192.0.2.1"));
        double datagrams = static_cast<double>(stand.outbox.Counts().sentDatagrams);
        std::printf("%s: %.3f datagrams sent for each, %lld ms\n", c.what, sent / datagrams,
                    static_cast<long long>(now_milliseconds - start));
        EXPECT_LE(sent / datagrams, 1.1) << c.what << ": what was held went again only as a probe, or to the new one";
        std::multiset<std::string> reached = stand.Reached("192.0.2.1");
        EXPECT_EQ(std::set<std::string>(reached.begin(), reached.end()).size(), 3000u) << c.what;
    }
}

// While the verdict on a server that has not answered is pending, a full
// buffer waits for it rather than drop; a plain listener then gets every
// report of the burst, each datagram once, no faster than it can read.
TEST_F(DeliveryPolicy, APlainListenerGetsEveryReportOfABurst) {
    Stand stand;
    stand.Serve({{"192.0.2.1", Kind::Listening}});
    int64_t start = now_milliseconds;
    EXPECT_EQ(stand.Burst(100000), 0) << "none dropped for room";
    stand.delivery.Finish(10000, 30000);
    EXPECT_EQ(stand.delivery.CurrentPhase(), Phase::Listening);
    EXPECT_EQ(stand.Transmissions("192.0.2.1"), static_cast<size_t>(stand.outbox.Counts().sentDatagrams))
        << "each datagram once";
    std::multiset<std::string> reached = stand.Reached("192.0.2.1");
    EXPECT_EQ(reached.size(), 100000u);
    EXPECT_EQ(std::set<std::string>(reached.begin(), reached.end()).size(), 100000u) << "each once";
    int64_t datagrams = stand.outbox.Counts().sentDatagrams, elapsed = now_milliseconds - start;
    EXPECT_GE(elapsed * 1000, kStartMilliseconds * 1000 + (datagrams - kListenerBurst) * kListenerMicroseconds / 2)
        << "no faster than the pace";
}

// One datagram lost again and again holds back no other: the window, not
// the order of what is out, bounds the flow.
TEST_F(DeliveryPolicy, ADatagramLostAgainAndAgainHoldsBackNoOther) {
    size_t waited[2];
    for (int lost : {0, 6}) {
        Stand stand;
        stand.net.delay = 10;
        stand.Serve({{"192.0.2.1", Kind::Acknowledging}});
        stand.Open();
        stand.net.lostTimes[stand.outbox.NextSequence() + 5] = lost;
        stand.Report(20000, 50, 1);
        stand.delivery.Finish(10000, 30000);
        waited[lost > 0] = stand.mostWaiting;
        EXPECT_EQ(stand.outbox.Counts().confirmedLive, 23000) << lost;
        EXPECT_EQ(stand.Transmissions("192.0.2.1"), static_cast<size_t>(stand.outbox.Counts().sentDatagrams + lost));
    }
    std::printf("20,000 reports at 50 a millisecond: at most %zu waited, with one datagram lost 6 times %zu\n",
                waited[0], waited[1]);
    EXPECT_LE(waited[1], waited[0] + 20) << "the flow went on beside it";
}

}  // namespace
