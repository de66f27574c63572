// What every store must do, run against each kind (store_test.h): the
// duplicate rule and its edges, datagrams taken before, a batch stored
// whole or not at all, every query filter, summary, activity, pruning, and
// the moves between versions of the schema.
#include "store_test.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int64_t kStart = 1'800'000'000;  // 2027-01-15T08:00:00Z, the start of an hour

// A report as a case writes it: the defaults, but what it changes.
struct Report {
    std::string callsign = "K1ABC";
    std::string station = "W1AW";  // its callsign; its pairs are {"callsign":station} unless pairs says
    std::string pairs;
    uint32_t flags = 0x81;
    int64_t time = kStart;
    std::string band = "20m", mode = "FT8";
    std::string info = R"({"frequency":"14074000","mode":"FT8"})";
    int64_t received = kStart;
    std::string sender = "192.0.2.1:40000";
};

std::string PairsOf(const Report& report) {
    return report.pairs.empty() ? R"({"callsign":")" + report.station + R"("})" : report.pairs;
}

// A batch of datagrams, each of reports.
class Batch {
public:
    Batch& Datagram(uint64_t session = 0, uint64_t sequence = 0, const std::string& sender = "192.0.2.1:40000",
                    int64_t received = kStart, uint64_t digest = 0) {
        batch_.AddDatagram({session, sequence, sender, received, digest});
        return *this;
    }
    Batch& With(const Report& report) {
        std::string pairs = PairsOf(report);
        batch_.AddReport({report.received, report.sender, report.station, pairs, report.callsign, report.flags,
                          report.time, report.band, report.mode, report.info});
        return *this;
    }
    StoreBatch& get() { return batch_; }

private:
    StoreBatch batch_;
};

class StoreCases : public testing::TestWithParam<StoreMakerFactory> {
protected:
    void SetUp() override {
        maker_ = GetParam()();
        std::string error;
        store_ = maker_->Writer(error);
        ASSERT_NE(store_, nullptr) << error;
    }

    StoreResult Store(Batch& batch) {
        std::string error;
        StoreResult result = store_->Store(batch.get(), error);
        if (result == StoreResult::Committed) {
            EXPECT_EQ(error, "");
        }
        return result;
    }
    void Commit(Batch& batch) { ASSERT_EQ(Store(batch), StoreResult::Committed); }
    // Stores one report in a datagram of its own; whether it was a duplicate.
    bool StoreOne(const Report& report) {
        Batch batch;
        batch.Datagram(0, 0, report.sender, report.received).With(report);
        EXPECT_EQ(Store(batch), StoreResult::Committed);
        return batch.get().Duplicate(0);
    }

    std::vector<OwnReport> Ask(const ReportQuery& query, ReportStore* store = nullptr) {
        std::vector<OwnReport> got;
        std::string error;
        bool read = (store != nullptr ? store : store_.get())->Query(query, [&](const StoredReport& report) {
            got.push_back({report.received, std::string(report.sender), std::string(report.stationCallsign),
                           std::string(report.station), std::string(report.callsign), report.flags, report.time,
                           std::string(report.band), std::string(report.mode), std::string(report.info), report.id});
            return true;
        }, error);
        EXPECT_TRUE(read) << error;
        return got;
    }
    std::vector<std::string> Callsigns(const ReportQuery& query) {
        std::vector<std::string> callsigns;
        for (const OwnReport& got : Ask(query)) callsigns.push_back(got.callsign);
        return callsigns;
    }
    std::vector<std::string> All() {
        ReportQuery query;
        query.limit = 1'000'000;
        return Callsigns(query);
    }

    std::unique_ptr<StoreMaker> maker_;
    std::unique_ptr<ReportStore> store_;
};

// The duplicate rule: a candidate beside a report stored, alike but in
// what the case changes.
TEST_P(StoreCases, TheDuplicateRuleAndItsEdges) {
    struct Case {
        const char* name;
        std::function<void(Report&)> change;
        bool duplicate;
        std::optional<int64_t> at = std::nullopt;  // the first report's time, else the usual
    };
    const Case cases[] = {
        {"the same", [](Report&) {}, true},
        {"299 s later", [](Report& r) { r.time += 299; r.received += 299; }, true},
        {"299 s earlier", [](Report& r) { r.time -= 299; }, true},
        {"300 s later", [](Report& r) { r.time += 300; r.received += 300; }, false},
        {"60 s later, received at once: a clock a little fast", [](Report& r) { r.time += 60; }, true},
        {"300 s earlier", [](Report& r) { r.time -= 300; }, false},
        {"remote callsign in lower case", [](Report& r) {
             for (char& c : r.callsign) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         }, true},
        {"station's callsign in lower case, other pairs", [](Report& r) { r.pairs = R"({"callsign":"w1aw","x":"1"})"; r.station = "w1aw"; }, true},
        {"another remote callsign", [](Report& r) { r.callsign += "D"; }, false},
        {"another station", [](Report& r) { r.station = "W2AW"; }, false},
        {"another band", [](Report& r) { r.band = "40m"; }, false},
        {"no band", [](Report& r) { r.band = ""; }, false},
        {"another mode", [](Report& r) { r.mode = "FT4"; }, false},
        {"no mode", [](Report& r) { r.mode = ""; }, false},
        {"tentative where firm", [](Report& r) { r.flags = 0x01; }, false},
        {"a test where live", [](Report& r) { r.flags = 0xC1; }, false},
        {"another flag outside the rule", [](Report& r) { r.flags = 0x80; }, true},
        {"other pairs, sender, receiving time", [](Report& r) {
             r.info = R"({"snr":"-3"})";
             r.sender = "198.51.100.7:5000";
             r.received += 3600;
         }, true},
        // A sender's time may be any 64 bits (the last ones, dated ahead:
        // below).
        {"the same, at the first second of 64 bits", [](Report&) {}, true, INT64_MIN},
        {"299 s after the first second", [](Report& r) { r.time += 299; }, true, INT64_MIN},
        {"300 s after the first second", [](Report& r) { r.time += 300; }, false, INT64_MIN},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (bool oneBatch : {false, true}) {
            // A remote callsign of the case's own, so that cases meet no other's reports.
            Report first;
            first.callsign = "K" + std::to_string(n++) + "ABC";
            if (c.at) first.time = *c.at;
            Report candidate = first;
            c.change(candidate);
            size_t before = All().size();
            bool duplicate;
            if (oneBatch) {
                Batch batch;
                batch.Datagram().With(first).With(candidate);
                Commit(batch);
                EXPECT_FALSE(batch.get().Duplicate(0)) << c.name;
                duplicate = batch.get().Duplicate(1);
            } else {
                EXPECT_FALSE(StoreOne(first)) << c.name;
                duplicate = StoreOne(candidate);
            }
            EXPECT_EQ(duplicate, c.duplicate) << c.name << (oneBatch ? ", in one batch" : ", in two batches");
            EXPECT_EQ(All().size(), before + (c.duplicate ? 1 : 2)) << c.name;
        }
    }
}

// A report dated more than kAheadSeconds after it was received stands
// outside the rule: it is stored as it came, it is no duplicate, and no
// report is one of it; whether the two meet in one batch, in two, or in
// two from writers of their own (the second reads what the first stored).
TEST_P(StoreCases, AReportDatedAheadIsNoDuplicateAndHasNone) {
    constexpr int64_t kAhead = kAheadSeconds;
    struct Case {
        const char* name;
        int64_t firstAhead, firstLater;  // the first's time past its receiving; past the candidate's
        int64_t candidateAhead;          // the candidate's time past its receiving
        bool duplicate;
    };
    const Case cases[] = {
        // A forger's, dated ahead, then the real one at that time.
        {"dated ahead, then the same at its time", kAhead + 90, 0, 0, false},
        {"dated ahead, then the same a little later", kAhead + 90, -10, 0, false},
        {"a report, then one dated ahead of the same", 0, -(kAhead + 1), kAhead + 1, false},
        {"dated ahead twice alike", kAhead + 1, 0, kAhead + 1, false},
        {"dated just within the skew, then the same", kAhead, 0, 0, true},
        {"a report, then the same just within the skew", 0, -kAhead, kAhead, true},
        {"dated to the last second of 64 bits, twice", INT64_MAX - kStart, 0, INT64_MAX - kStart, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (int way = 0; way < 3; ++way) {
            Report first;
            first.callsign = "A" + std::to_string(n++) + "HEAD";
            first.received = kStart + 1000 * n;
            first.time = c.firstAhead > INT64_MAX - first.received ? INT64_MAX : first.received + c.firstAhead;
            Report candidate = first;
            candidate.time = first.time - c.firstLater;
            candidate.received = candidate.time == INT64_MAX ? first.received : candidate.time - c.candidateAhead;
            size_t before = All().size();
            bool duplicate;
            if (way == 0) {
                Batch batch;
                batch.Datagram(0, 0, first.sender, first.received).With(first).With(candidate);
                Commit(batch);
                EXPECT_FALSE(batch.get().Duplicate(0)) << c.name;
                duplicate = batch.get().Duplicate(1);
            } else if (way == 1) {
                EXPECT_FALSE(StoreOne(first)) << c.name;
                duplicate = StoreOne(candidate);
            } else {
                std::string error;
                std::unique_ptr<ReportStore> other = maker_->Writer(error);
                ASSERT_NE(other, nullptr) << error;
                Batch batch;
                batch.Datagram(0, 0, first.sender, first.received).With(first);
                ASSERT_EQ(other->Store(batch.get(), error), StoreResult::Committed) << error;
                duplicate = StoreOne(candidate);
            }
            const char* ways[] = {"in one batch", "in two", "by two writers"};
            EXPECT_EQ(duplicate, c.duplicate) << c.name << ", " << ways[way];
            EXPECT_EQ(All().size(), before + (c.duplicate ? 1 : 2)) << c.name << ", " << ways[way];
        }
    }
}

// However many reports of one callsign are stored, a new one is told from
// them by its key alone.
TEST_P(StoreCases, ManyReportsOfOneCallsignInOneWindowKeepTheirOwnKeys) {
    Batch batch;
    batch.Datagram();
    for (int i = 0; i < 500; ++i) {
        Report report;
        report.mode = "M" + std::to_string(i);
        batch.With(report);
    }
    Commit(batch);
    for (size_t r = 0; r < batch.get().Reports(); ++r) EXPECT_FALSE(batch.get().Duplicate(r));
    Report again;
    again.mode = "M250";
    again.received = again.time += 100;
    EXPECT_TRUE(StoreOne(again));
    again.mode = "M500";
    EXPECT_FALSE(StoreOne(again));
}

// A datagram is taken before when its numbers and its bytes (their
// digest) are those of one taken: the same numbers from another sender
// are another session's, and other bytes under them a datagram of its
// own, whose digest is the one known from then on.
TEST_P(StoreCases, ADatagramTakenBeforeIsKnownBySessionSenderNumberAndDigest) {
    const std::string a = "192.0.2.1:40000", b = "192.0.2.2:40000";
    auto datagram = [&](Batch& batch, uint64_t session, uint64_t sequence, const std::string& sender,
                        const std::string& callsign, uint64_t digest) {
        Report report;
        report.callsign = callsign;
        report.sender = sender;
        batch.Datagram(session, sequence, sender, kStart, digest).With(report);
    };
    Batch first;
    datagram(first, 7, 1, a, "K1A", 100);
    datagram(first, 7, 3, a, "K3A", 300);
    Commit(first);
    EXPECT_FALSE(first.get().Repeated(0) || first.get().Repeated(1));

    struct Sent {
        uint64_t session, sequence;
        const std::string& sender;
        const char* callsign;
        uint64_t digest;
        bool repeated;
        const char* why;
    };
    const Sent second[] = {
        {7, 1, a, "K1B", 100, true, "sent again, the same bytes"},
        {7, 1, b, "K1C", 100, false, "the same numbers from another sender: another session"},
        {7, 2, a, "K1D", 200, false, "the next"},
        {7, 2, a, "K1E", 200, true, "and that again, in the same batch"},
        {7, 3, a, "K3F", 301, false, "other bytes under numbers taken: a forger's, say"},
        {7, 3, a, "K3G", 302, false, "and others again, in the same batch"},
        {7, 3, a, "K3H", 302, true, "and those again"},
        {0, 0, a, "K1I", 0, false, "without numbers: never taken for one sent again"},
        {0, 0, a, "K1J", 0, false, "the same"},
        {8, 1, a, "K1K", 100, false, "another session of the same sender"},
    };
    Batch batch;
    for (const Sent& sent : second) datagram(batch, sent.session, sent.sequence, sent.sender, sent.callsign, sent.digest);
    Commit(batch);
    for (size_t d = 0; d < std::size(second); ++d) EXPECT_EQ(batch.get().Repeated(d), second[d].repeated) << second[d].why;
    EXPECT_EQ(All(), (std::vector<std::string>{"K1K", "K1J", "K1I", "K3G", "K3F", "K1D", "K1C", "K3A", "K1A"}));

    // The digest known is the last taken under the numbers.
    Batch third;
    datagram(third, 7, 3, a, "K3L", 302);
    datagram(third, 7, 3, a, "K3M", 300);
    Commit(third);
    EXPECT_TRUE(third.get().Repeated(0)) << "the last taken";
    EXPECT_FALSE(third.get().Repeated(1)) << "the first, no longer the one known";

    // Numbers kept by a collector that kept no digests match any bytes:
    // the database gets the column once a writer opens it.
    store_.reset();
    maker_->TakeDigestsAway();
    std::string error;
    store_ = maker_->Writer(error);
    ASSERT_NE(store_, nullptr) << error;
    Batch old;
    datagram(old, 7, 1, a, "K1N", 999);
    datagram(old, 7, 4, a, "K4O", 400);
    Commit(old);
    EXPECT_TRUE(old.get().Repeated(0)) << "a number kept without a digest";
    EXPECT_FALSE(old.get().Repeated(1));
    Batch again;
    datagram(again, 7, 4, a, "K4P", 400);
    datagram(again, 7, 4, a, "K4Q", 401);
    Commit(again);
    EXPECT_TRUE(again.get().Repeated(0)) << "its digest kept once the column is back";
    EXPECT_FALSE(again.get().Repeated(1));
}

TEST_P(StoreCases, ABatchThatFailsLeavesNothingAndTheNextStoresAll) {
    maker_->FailReportsOf("KFAIL");
    Report fine, failing;
    fine.callsign = "K1NEW";
    fine.station = "W9NEW";  // texts and a station the store has not seen
    fine.band = "6m";
    failing.callsign = "KFAIL";
    Batch batch;
    batch.Datagram(5, 1).With(fine).Datagram(5, 2).With(failing);
    std::string error;
    EXPECT_EQ(store_->Store(batch.get(), error), StoreResult::Failed);
    EXPECT_NE(error, "");
    EXPECT_EQ(All(), std::vector<std::string>{});
    Summary summary;
    ASSERT_TRUE(store_->Summarize(kStart + 60, summary, error)) << error;
    EXPECT_TRUE(summary.stations.empty() && summary.bands.empty());

    // Nothing of it was taken: the same datagram is new, and what the store
    // made for it (texts, station) is made again.
    Batch again;
    again.Datagram(5, 1).With(fine);
    Commit(again);
    EXPECT_FALSE(again.get().Repeated(0));
    std::vector<OwnReport> got = Ask(ReportQuery());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stationCallsign, "W9NEW");
    EXPECT_EQ(got[0].band, "6m");
}

TEST_P(StoreCases, ABusyDatabaseIsBusySoonAndStoresOnceFree) {
    maker_->HoldWriting();
    Batch batch;
    batch.Datagram(9, 1).With(Report());
    auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_EQ(store_->Store(batch.get(), error), StoreResult::Busy) << error;
    // About a second: the collector goes on receiving meanwhile.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    maker_->LetGo();
    EXPECT_EQ(All(), std::vector<std::string>{});
    Commit(batch);
    EXPECT_FALSE(batch.get().Repeated(0));
    EXPECT_EQ(All(), std::vector<std::string>{"K1ABC"});
}

// A sender's numbers may be any of their range: none of them stands for
// "no value", so none keeps a batch from being stored.
TEST_P(StoreCases, NumbersAtTheEndsOfTheirRangesAreStoredAsAnyOther) {
    const std::string a = "192.0.2.1:40000";
    auto batch = [&](Batch& into) {
        for (uint64_t number : {uint64_t{1} << 63, UINT64_MAX}) {
            Report report;
            report.callsign = "K" + std::to_string(number % 7);
            report.sender = a;
            report.time = number == UINT64_MAX ? INT64_MAX : INT64_MIN;
            into.Datagram(number, number, a).With(report);
        }
    };
    Batch first;
    batch(first);
    Commit(first);
    Batch again;
    batch(again);
    Commit(again);
    EXPECT_TRUE(again.get().Repeated(0) && again.get().Repeated(1)) << "known by their numbers";
    std::vector<OwnReport> got = Ask(ReportQuery());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].time, INT64_MAX);
    EXPECT_EQ(got[1].time, INT64_MIN);
}

TEST_P(StoreCases, AReportComesBackAsItWasStored) {
    Report odd;
    odd.callsign = "k1Abc/P";
    odd.pairs = R"({"callsign":"W1AW","locator":"FN31","note":"a \"q\" \\ \u0001 caf\u00e9"})";
    odd.flags = 0x41;
    odd.time = kStart - 5;
    odd.band = "13MHz";
    odd.mode = "";
    odd.info = R"({"frequency":"13000000","k,":"v:","":"\u2028","note":"say \"hi\""})";
    odd.received = kStart + 2;
    odd.sender = "[2001:db8::1]:5000";
    Report plain;
    plain.callsign = "K2ABC";
    plain.info = "{}";
    Report whole;  // pairs not as the collector writes them are kept whole
    whole.callsign = "K3ABC";
    whole.info = R"({ "snr" : -3 })";
    whole.station = "";
    whole.pairs = "{}";
    for (const Report& report : {odd, plain, whole}) EXPECT_FALSE(StoreOne(report));
    std::vector<OwnReport> got = Ask(ReportQuery());
    ASSERT_EQ(got.size(), 3u);
    const Report* order[] = {&whole, &plain, &odd};
    for (size_t i = 0; i < 3; ++i) {
        const Report& want = *order[i];
        EXPECT_EQ(got[i].callsign, want.callsign);
        EXPECT_EQ(got[i].station, PairsOf(want));
        EXPECT_EQ(got[i].stationCallsign, want.station);
        EXPECT_EQ(got[i].flags, want.flags);
        EXPECT_EQ(got[i].time, want.time);
        EXPECT_EQ(got[i].band, want.band);
        EXPECT_EQ(got[i].mode, want.mode);
        EXPECT_EQ(got[i].info, want.info);
        EXPECT_EQ(got[i].received, want.received);
        EXPECT_EQ(got[i].sender, want.sender);
    }
    EXPECT_GT(got[0].id, got[1].id);
    EXPECT_GT(got[1].id, got[2].id);
}

// A sender's texts may hold a NUL or a backslash: they come back whole,
// take part in the rule and the filters, and hold up no report after them.
TEST_P(StoreCases, TextsWithNulsAndBackslashesComeBackWhole) {
    Report odd;
    odd.callsign = std::string("K1\0A\\0", 7);
    odd.station = std::string("W\0\\AW", 6);
    odd.pairs = R"({"callsign":"W\u0000\\AW"})";
    odd.mode = std::string("F\0T8", 4);
    odd.band = std::string("2\\0m", 4);
    EXPECT_FALSE(StoreOne(odd));
    EXPECT_TRUE(StoreOne(odd));  // the same again: a duplicate
    Report plain;
    plain.callsign = "K1A";  // what the NUL would end at, were it cut there
    EXPECT_FALSE(StoreOne(plain));
    ReportQuery byAll;
    byAll.callsign = odd.callsign;
    byAll.station = odd.station;
    byAll.mode = odd.mode;
    byAll.band = odd.band;
    std::vector<OwnReport> got = Ask(byAll);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].callsign, odd.callsign);
    EXPECT_EQ(got[0].stationCallsign, odd.station);
    EXPECT_EQ(got[0].mode, odd.mode);
    EXPECT_EQ(got[0].band, odd.band);
    std::string error;
    Summary summary;
    ASSERT_TRUE(store_->Summarize(kStart + 60, summary, error)) << error;
    ASSERT_EQ(summary.stations.size(), 2u);
    // One report each: by name, NUL before '1'.
    EXPECT_EQ(summary.stations[0].name + summary.stations[1].name, std::string("W\0\\AW", 6) + "W1AW");
}

// Reports of three stations over three hours, and what each filter finds
// of them, newest first.
TEST_P(StoreCases, QueriesByEveryFilter) {
    struct Stored {
        const char* callsign;
        const char* station;
        const char* band;
        const char* mode;
        int64_t received;  // seconds after kStart
    };
    const Stored stored[] = {
        {"A1", "W1AW", "20m", "FT8", 0},       {"B1", "W2AW", "40m", "FT8", 10},   {"A1", "W2AW", "20m", "FT4", 20},
        {"C1", "W1AW", "20m", "FT8", 3600},    {"A1", "W3AW", "40m", "CW", 3610},  {"B1", "W1AW", "20m", "FT8", 7200},
        {"a1", "w1aw", "6m", "FT8", 7210},     {"C1", "W3AW", "20m", "FT4", 7220},
    };
    for (const Stored& s : stored) {
        Report report;
        report.callsign = s.callsign;
        report.station = s.station;
        report.band = s.band;
        report.mode = s.mode;
        report.received = kStart + s.received;
        report.time = kStart + s.received;
        EXPECT_FALSE(StoreOne(report)) << s.callsign << " " << s.received;
    }
    std::vector<OwnReport> all = Ask(ReportQuery());
    ASSERT_EQ(all.size(), 8u);
    int64_t firstId = all.back().id;
    struct Case {
        const char* name;
        std::function<void(ReportQuery&)> ask;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"everything", [](ReportQuery&) {}, {"C1", "a1", "B1", "A1", "C1", "A1", "B1", "A1"}},
        {"a callsign in any case", [](ReportQuery& q) { q.callsign = "a1"; }, {"a1", "A1", "A1", "A1"}},
        {"a callsign never heard", [](ReportQuery& q) { q.callsign = "Z9"; }, {}},
        {"a station in any case", [](ReportQuery& q) { q.station = "w1aw"; }, {"a1", "B1", "C1", "A1"}},
        {"a station never heard", [](ReportQuery& q) { q.station = "W9AW"; }, {}},
        {"a band", [](ReportQuery& q) { q.band = "40m"; }, {"A1", "B1"}},
        {"a band never heard", [](ReportQuery& q) { q.band = "2m"; }, {}},
        {"a mode in any case", [](ReportQuery& q) { q.mode = "ft4"; }, {"C1", "A1"}},
        {"a band and a mode", [](ReportQuery& q) { q.band = "20m"; q.mode = "FT8"; }, {"B1", "C1", "A1"}},
        {"a callsign and a station", [](ReportQuery& q) { q.callsign = "A1"; q.station = "W2AW"; }, {"A1"}},
        {"a station and a band", [](ReportQuery& q) { q.station = "W3AW"; q.band = "40m"; }, {"A1"}},
        {"a callsign and a mode", [](ReportQuery& q) { q.callsign = "C1"; q.mode = "FT4"; }, {"C1"}},
        {"since, inside an hour", [](ReportQuery& q) { q.since = kStart + 3610; }, {"C1", "a1", "B1", "A1"}},
        {"until, inside an hour", [](ReportQuery& q) { q.until = kStart + 3610; }, {"C1", "A1", "B1", "A1"}},
        {"since and until", [](ReportQuery& q) { q.since = kStart + 10; q.until = kStart + 7201; },
         {"B1", "A1", "C1", "A1", "B1"}},
        {"since, after every report", [](ReportQuery& q) { q.since = kStart + 9000; }, {}},
        {"a callsign since", [](ReportQuery& q) { q.callsign = "A1"; q.since = kStart + 20; }, {"a1", "A1", "A1"}},
        {"a station until", [](ReportQuery& q) { q.station = "W2AW"; q.until = kStart + 20; }, {"B1"}},
        {"a band since", [](ReportQuery& q) { q.band = "20m"; q.since = kStart + 7200; }, {"C1", "B1"}},
        {"a mode until", [](ReportQuery& q) { q.mode = "FT8"; q.until = kStart + 3600; }, {"B1", "A1"}},
        {"the limit", [](ReportQuery& q) { q.limit = 3; }, {"C1", "a1", "B1"}},
        {"a callsign, the limit", [](ReportQuery& q) { q.callsign = "A1"; q.limit = 2; }, {"a1", "A1"}},
        {"a station, the limit", [](ReportQuery& q) { q.station = "W1AW"; q.limit = 1; }, {"a1"}},
        {"no limit left", [](ReportQuery& q) { q.limit = 0; }, {}},
    };
    for (const Case& c : cases) {
        ReportQuery query;
        c.ask(query);
        EXPECT_EQ(Callsigns(query), c.found) << c.name;
    }
    // A live feed: what came after a report seen, for any filter.
    for (int64_t after = firstId - 1; after <= firstId + 8; ++after) {
        ReportQuery query, station;
        query.afterId = after;
        station.afterId = after;
        station.station = "W1AW";
        size_t newer = static_cast<size_t>(std::max<int64_t>(0, firstId + 7 - after));
        EXPECT_EQ(Ask(query).size(), newer) << after;
        for (const OwnReport& got : Ask(station)) EXPECT_GT(got.id, after);
    }
}

TEST_P(StoreCases, AQueryReadsOnWhenItsAnswerIsLong) {
    const int kReports = 1000;
    Batch batch;
    for (int d = 0; d < kReports / 10; ++d) {
        batch.Datagram();
        for (int r = 0; r < 10; ++r) {
            Report report;
            report.callsign = "K" + std::to_string(d * 10 + r);
            report.station = d % 2 == 0 ? "W1AW" : "W2AW";
            batch.With(report);
        }
    }
    Commit(batch);
    for (const char* station : {"", "W2AW"}) {
        ReportQuery query;
        query.station = station;
        query.limit = kReports;
        std::vector<OwnReport> got = Ask(query);
        ASSERT_EQ(got.size(), *station ? 500u : 1000u) << station;
        for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i].id, got[i - 1].id - 1 - (*station && i % 10 == 0 ? 10 : 0));
    }
    // After a report in the midst of the second datagram: only those after it.
    ReportQuery everything;
    everything.limit = kReports;
    const int64_t firstId = Ask(everything).back().id;
    for (const char* station : {"", "W2AW"}) {
        ReportQuery query;
        query.station = station;
        query.afterId = firstId + 15;
        query.limit = kReports;
        std::vector<OwnReport> got = Ask(query);
        ASSERT_EQ(got.size(), *station ? 4u + 490 : 984u) << station;
        EXPECT_EQ(got.back().id, firstId + 16) << station;
    }
    // A reader that has had enough stops it.
    std::string error;
    int seen = 0;
    ASSERT_TRUE(store_->Query(ReportQuery(), [&](const StoredReport&) { return ++seen < 3; }, error));
    EXPECT_EQ(seen, 3);
}

// Counted by a store's slices (five minutes for SQLite's), and
// hourSince and daySince say from when.
TEST_P(StoreCases, SummaryCountsTheLastHourAndDayBySlices) {
    const int64_t now = kStart + 2 * 86400 + 1830;  // 30 minutes 30 seconds into an hour
    struct At {
        const char* station;
        const char* band;
        int64_t received;
    };
    std::string error;
    Summary summary;
    ASSERT_TRUE(store_->Summarize(now, summary, error)) << error;
    EXPECT_TRUE(summary.stations.empty() && summary.bands.empty());
    EXPECT_GT(summary.hourSince, now - 3600);
    EXPECT_LE(summary.hourSince, now - 3000);
    EXPECT_GT(summary.daySince, now - 86400);
    EXPECT_LE(summary.daySince, now - 86400 + 600);
    const int64_t hour = summary.hourSince, day = summary.daySince;
    const At reports[] = {
        {"W1AW", "20m", now},               // now
        {"W1AW", "20m", now - 1770},        // half an hour ago
        {"W1AW", "40m", hour},              // the first second of the last hour
        {"W2AW", "20m", hour - 1},          // the second before it: the day only
        {"W2AW", "20m", day},               // the first second of the last day
        {"W2AW", "40m", day - 1},           // the second before it: neither
        {"W3AW", "6m", now - 43200},        // half a day ago
    };
    int n = 0;
    for (const At& at : reports) {
        Report report;
        report.callsign = "K" + std::to_string(n++);
        report.station = at.station;
        report.band = at.band;
        report.received = report.time = at.received;
        EXPECT_FALSE(StoreOne(report));
    }
    summary = Summary();
    ASSERT_TRUE(store_->Summarize(now, summary, error)) << error;
    EXPECT_EQ(summary.hourSince, hour);
    EXPECT_EQ(summary.daySince, day);
    auto rows = [](const std::vector<SummaryRow>& rows) {
        std::vector<std::string> text;
        for (const SummaryRow& row : rows) {
            text.push_back(row.name + " " + std::to_string(row.lastHour) + " " + std::to_string(row.lastDay));
        }
        return text;
    };
    // The most in the last day first.
    EXPECT_EQ(rows(summary.stations), (std::vector<std::string>{"W1AW 3 3", "W2AW 0 2", "W3AW 0 1"}));
    EXPECT_EQ(rows(summary.bands), (std::vector<std::string>{"20m 2 4", "40m 1 1", "6m 0 1"}));
}

TEST_P(StoreCases, ActivityCountsEachBandByTheHour) {
    const int64_t hours[] = {0, 10, 3599, 3600, 7300, 7301};
    const char* bands[] = {"20m", "20m", "40m", "20m", "20m", "40m"};
    for (int i = 0; i < 6; ++i) {
        Report report;
        report.callsign = "K" + std::to_string(i);
        report.band = bands[i];
        report.received = report.time = kStart + hours[i];
        EXPECT_FALSE(StoreOne(report));
    }
    std::vector<ActivityRow> rows;
    std::string error;
    ASSERT_TRUE(store_->Activity(kStart + 1800, kStart + 7200, rows, error)) << error;
    std::vector<std::string> text;
    for (const ActivityRow& row : rows) {
        text.push_back(std::to_string(row.hour - kStart) + " " + row.band + " " + std::to_string(row.reports));
    }
    EXPECT_EQ(text, (std::vector<std::string>{"0 20m 2", "0 40m 1", "3600 20m 1"}));
}

// What the filters may be given: each band and mode of the reports kept
// once, for the writer and for a reader alike.
TEST_P(StoreCases, NamesTheBandsAndModesOfTheReportsKept) {
    const std::pair<const char*, const char*> kept[] = {{"20m", "FT8"}, {"40m", "CW"}, {"20m", "CW"}, {"13MHz", ""}};
    int i = 0;
    for (const auto& [band, mode] : kept) {
        Report report;
        report.callsign = "K" + std::to_string(i++);
        report.band = band;
        report.mode = mode;
        EXPECT_FALSE(StoreOne(report));
    }
    std::string error;
    std::unique_ptr<ReportStore> reader = maker_->Reader(error);
    ASSERT_NE(reader, nullptr) << error;
    for (ReportStore* store : {store_.get(), reader.get()}) {
        std::vector<std::string> bands, modes;
        ASSERT_TRUE(store->Names(NameKind::Band, bands, error)) << error;
        ASSERT_TRUE(store->Names(NameKind::Mode, modes, error)) << error;
        std::sort(bands.begin(), bands.end());
        std::sort(modes.begin(), modes.end());
        EXPECT_EQ(bands, (std::vector<std::string>{"13MHz", "20m", "40m"}));
        EXPECT_EQ(modes, (std::vector<std::string>{"", "CW", "FT8"}));
    }
}

// A question's statement that runs past the limit gives up, and the store
// answers the next one; without a limit the same question is answered.
TEST_P(StoreCases, AReadPastItsLimitGivesUp) {
    Batch batch;
    for (int i = 0; i < 20000; ++i) {
        Report report;
        report.callsign = "K" + std::to_string(i);
        report.station = "W" + std::to_string(i) + "AW";
        if (i % 10 == 0) batch.Datagram(0, 0, report.sender, report.received);
        batch.With(report);
    }
    Commit(batch);
    std::string error;
    std::unique_ptr<ReportStore> reader = maker_->Reader(error);
    ASSERT_NE(reader, nullptr) << error;
    Summary summary;
    reader->LimitReads(1);
    EXPECT_FALSE(reader->Summarize(kStart + 60, summary, error));
    EXPECT_NE(error, "");
    reader->LimitReads(0);
    summary = {};
    ASSERT_TRUE(reader->Summarize(kStart + 60, summary, error)) << error;
    EXPECT_EQ(summary.stations.size(), 20000u);
}

// By the store's width of forgetting: hours, whose reports go a few rows a
// step, or days, each a partition dropped in a step.
TEST_P(StoreCases, PruningForgetsWholeHoursAndDatagramsInSmallSteps) {
    const int64_t width = maker_->PruneSeconds();
    const bool byRows = width == 3600;
    // Four widths, 30 reports in datagrams of 3 in each, numbered.
    uint64_t sequence = 0;
    for (int hour = 0; hour < 4; ++hour) {
        Batch batch;
        for (int d = 0; d < 10; ++d) {
            int64_t received = kStart + hour * width + d * 60;
            batch.Datagram(1, ++sequence, "192.0.2.1:40000", received);
            for (int r = 0; r < 3; ++r) {
                Report report;
                report.callsign = "H" + std::to_string(hour) + "D" + std::to_string(d) + "R" + std::to_string(r);
                report.received = report.time = received;
                batch.With(report);
            }
        }
        Commit(batch);
    }
    // Before the middle of the third width: the first two go, the third stays whole.
    const int64_t before = kStart + 2 * width + width / 2;
    size_t removed = 0, steps = 0, total = 0;
    std::string error;
    do {
        ASSERT_TRUE(store_->Prune(before, 10, removed, error)) << error;
        if (byRows) {
            EXPECT_LE(removed, 10u + 2);  // a datagram's reports go together
        }
        total += removed;
    } while (removed > 0 && ++steps < 100);
    EXPECT_GT(steps, byRows ? 4u : 3u);
    std::vector<std::string> left = All();
    ASSERT_EQ(left.size(), 60u);
    EXPECT_EQ(left.back(), "H2D0R0");
    std::vector<ActivityRow> rows;
    ASSERT_TRUE(store_->Activity(kStart, kStart + 4 * width, rows, error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].hour, kStart + 2 * width);
    // Datagram numbers before then are forgotten: one sent again is new.
    Batch again;
    Report old, kept;
    old.callsign = "AGAIN1";
    kept.callsign = "AGAIN2";
    again.Datagram(1, 20, "192.0.2.1:40000").With(old).Datagram(1, 21, "192.0.2.1:40000").With(kept);
    Commit(again);
    EXPECT_FALSE(again.get().Repeated(0));
    EXPECT_TRUE(again.get().Repeated(1));
    // The 60 reports and the numbers of their 20 datagrams went.
    EXPECT_EQ(total, 60u + 20u);
}

// A week of reports, received a minute apart at a collection point that
// keeps a day, pruning as it goes: the database grows the first day, then
// stays its size.
TEST_P(StoreCases, AWeekKeptADayAtATimeLevelsOff) {
    std::vector<int64_t> sizes;
    uint64_t sequence = 0;
    std::string error;
    for (int day = 0; day < 7; ++day) {
        for (int hour = 0; hour < 24; ++hour) {
            int64_t start = kStart + day * 86400 + hour * 3600;
            Batch batch;
            for (int minute = 0; minute < 60; ++minute) {
                batch.Datagram(3, ++sequence, "192.0.2.1:40000", start + minute * 60);
                for (int r = 0; r < 10; ++r) {
                    Report report;
                    report.callsign = "K" + std::to_string(sequence % 5000) + "R" + std::to_string(r);
                    report.station = "W" + std::to_string(r) + "AW";
                    report.received = report.time = start + minute * 60;
                    batch.With(report);
                }
            }
            Commit(batch);
            size_t removed;
            do {
                ASSERT_TRUE(store_->Prune(start + 3600 - 86400, 1000, removed, error)) << error;
            } while (removed > 0);
        }
        // Measured as reopened, with its log folded back into the file.
        store_.reset();
        maker_->Settle();
        store_ = maker_->Writer(error);
        ASSERT_NE(store_, nullptr) << error;
        sizes.push_back(store_->Bytes());
    }
    std::string shown;
    for (int64_t bytes : sizes) shown += " " + std::to_string(bytes);
    std::printf("bytes at the end of each day of a week kept a day:%s\n", shown.c_str());
    // Pages freed by pruning are taken again once the indexes have room
    // spread through them: from the fourth day on, the size stays.
    ASSERT_GT(sizes[0], 0);
    for (int day = 4; day < 7; ++day) EXPECT_LE(sizes[day], sizes[3] + sizes[3] / 20) << shown;
    ReportQuery query;
    query.limit = 1'000'000;
    // A day, and at most a width of forgetting more.
    EXPECT_LE(Ask(query).size(), static_cast<size_t>(24 + maker_->PruneSeconds() / 3600) * 600);
}

TEST_P(StoreCases, AnOlderDatabaseIsUpgradedWithItsReports) {
    store_.reset();
    OwnReport first{kStart, "192.0.2.1:40000", "W1AW", R"({"callsign":"W1AW"})", "k1abc", 0x81, kStart - 2,
                    "20m", "FT8", R"({"frequency":"14074000","mode":"ft8"})"};
    OwnReport second{kStart + 3600, "192.0.2.2:40000", "", "{}", "K2ABC", 0x41, kStart + 3590, "", "", "{}"};
    if (!maker_->MakeVersion1({first, second})) GTEST_SKIP() << "this store had no version 1";
    std::string error;
    store_ = maker_->Writer(error);
    ASSERT_NE(store_, nullptr) << error;
    std::vector<OwnReport> got = Ask(ReportQuery());
    ASSERT_EQ(got.size(), 2u);
    const OwnReport* order[] = {&second, &first};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].received, order[i]->received);
        EXPECT_EQ(got[i].sender, order[i]->sender);
        EXPECT_EQ(got[i].stationCallsign, order[i]->stationCallsign);
        EXPECT_EQ(got[i].station, order[i]->station);
        EXPECT_EQ(got[i].callsign, order[i]->callsign);
        EXPECT_EQ(got[i].flags, order[i]->flags);
        EXPECT_EQ(got[i].time, order[i]->time);
        EXPECT_EQ(got[i].band, order[i]->band);
        EXPECT_EQ(got[i].mode, order[i]->mode);
        EXPECT_EQ(got[i].info, order[i]->info);
    }
    ReportQuery byCallsign;
    byCallsign.callsign = "K1ABC";
    EXPECT_EQ(Ask(byCallsign).size(), 1u);
    Summary summary;
    ASSERT_TRUE(store_->Summarize(kStart + 3600 + 60, summary, error)) << error;
    ASSERT_EQ(summary.stations.size(), 2u);
    EXPECT_EQ(summary.stations[0].lastDay + summary.stations[1].lastDay, 2);
    // The old reports take part in the duplicate rule.
    Report again;
    again.received = again.time = kStart + 100;
    EXPECT_TRUE(StoreOne(again));
}

TEST_P(StoreCases, ANewerDatabaseIsRefusedNamingBothVersions) {
    store_.reset();
    int version = maker_->Version();
    maker_->MarkVersion(version + 1);
    std::string error, newer = "version " + std::to_string(version + 1);
    EXPECT_EQ(maker_->Writer(error), nullptr);
    EXPECT_NE(error.find(newer), std::string::npos) << error;
    EXPECT_NE(error.find(" " + std::to_string(version)), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(maker_->Reader(error), nullptr);
    EXPECT_NE(error.find(newer), std::string::npos) << error;
}

TEST_P(StoreCases, TwoWritersOnOneDatabaseShareTheRules) {
    std::string error;
    std::unique_ptr<ReportStore> other = maker_->Writer(error);
    ASSERT_NE(other, nullptr) << error;
    Batch first;
    first.Datagram(4, 1).With(Report());
    Commit(first);
    Batch second;
    Report later;
    later.time += 10;
    Report other_report;
    other_report.callsign = "K9NEW";
    second.Datagram(4, 1).With(Report()).Datagram(4, 2).With(later).With(other_report);
    ASSERT_EQ(other->Store(second.get(), error), StoreResult::Committed) << error;
    EXPECT_TRUE(second.get().Repeated(0));
    EXPECT_TRUE(second.get().Duplicate(1));
    EXPECT_FALSE(second.get().Duplicate(2));
    EXPECT_EQ(All(), (std::vector<std::string>{"K9NEW", "K1ABC"}));
    std::unique_ptr<ReportStore> reader = maker_->Reader(error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(Ask(ReportQuery(), reader.get()).size(), 2u);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreCases, testing::Values(&MakeSqliteMaker),
                         [](const testing::TestParamInfo<StoreMakerFactory>&) { return std::string("Store"); });
INSTANTIATE_TEST_SUITE_P(SqliteIndexingOften, StoreCases, testing::Values(&MakeSqliteIndexingMaker),
                         [](const testing::TestParamInfo<StoreMakerFactory>&) { return std::string("Store"); });
INSTANTIATE_TEST_SUITE_P(Postgres, StoreCases, testing::Values(&MakePostgresMaker),
                         [](const testing::TestParamInfo<StoreMakerFactory>&) { return std::string("Store"); });
