// The outbox against a plain model of it, through every operation in random
// order: each datagram made holds the oldest waiting reports of one station
// that fit, in order; what is taken back waits again first; every report is
// waiting, out in one datagram, or done with, and the counts say so.
#include "outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct ModelReport {
    std::string callsign;
    int station;
    bool test;
    size_t bytes;
};

struct ModelDatagram {
    uint64_t sequence;
    std::vector<std::string> callsigns;
    int station;
    bool sent = false, acknowledged = false, held = false;
};

std::string StationText(int station) { return R"({"callsign":"S)" + std::to_string(station) + R"("})"; }

std::string ReportText(const std::string& callsign, size_t padding) {
    return R"({"callsign":")" + callsign + R"(","flags":129,"time":5,"info":{"note":")" + std::string(padding, 'x') +
           R"("}})";
}

class Model {
public:
    explicit Model(Outbox& outbox) : outbox_(outbox) {}

    void Use(int station) {
        outbox_.UseStation(StationText(station));
        current_ = station;
    }

    void Take(std::mt19937& random) {
        std::string callsign = "K" + std::to_string(serial_++);
        std::string text = ReportText(callsign, random() % 200);
        bool test = random() % 2 == 0;
        std::copy(text.begin(), text.end(), outbox_.Reserve(text.size()));
        outbox_.Take(text.size(), 5, test);
        waiting_.push_back({callsign, current_, test, text.size()});
        (test ? takenTest_ : takenLive_)++;
    }

    // A datagram made must be the oldest waiting of its station, as many as fit.
    void Make(Flush how) {
        std::string bytes;
        size_t before = outbox_.Out();
        if (!outbox_.Make(how, 1, bytes)) {
            if (how == Flush::Everything) {
                EXPECT_TRUE(waiting_.empty()) << "nothing made while reports wait";
            }
            return;
        }
        ASSERT_LE(bytes.size(), kMaxDatagramBytes);
        json parsed = json::parse(bytes);
        int station = std::stoi(parsed["station"]["callsign"].get<std::string>().substr(1));
        if (how == Flush::Everything) {
            EXPECT_EQ(station, waiting_.front().station) << "the oldest waiting goes first";
        }
        ModelDatagram datagram{parsed["seq"].get<uint64_t>(), {}, station};
        for (const json& report : parsed["reports"]) datagram.callsigns.push_back(report["callsign"]);
        std::vector<std::string> expected;
        for (const ModelReport& report : waiting_) {
            if (report.station == station && expected.size() < datagram.callsigns.size()) {
                expected.push_back(report.callsign);
            }
        }
        EXPECT_EQ(datagram.callsigns, expected) << "the station's oldest waiting, in order";
        // As many as fit: the next of the station would not have.
        for (const ModelReport& report : waiting_) {
            if (report.station != station ||
                std::find(expected.begin(), expected.end(), report.callsign) != expected.end()) {
                continue;
            }
            EXPECT_GT(bytes.size() + 1 + report.bytes, kMaxDatagramBytes)
                << "a datagram left room for the next of its station";
            break;
        }
        for (const std::string& callsign : expected) {
            auto at = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const ModelReport& report) { return report.callsign == callsign; });
            out_[callsign] = *at;
            waiting_.erase(at);
        }
        EXPECT_EQ(outbox_.Out(), before + 1);
        datagrams_.push_back(datagram);
    }

    void Mark(std::mt19937& random) {
        if (datagrams_.empty()) return;
        size_t index = random() % datagrams_.size();
        if (datagrams_[index].acknowledged) return;  // done with: it goes no more
        if (!datagrams_[index].sent) {
            for (const std::string& callsign : datagrams_[index].callsigns) {
                (out_[callsign].test ? sentTest_ : sentLive_)++;
            }
            ++sentDatagrams_;
        }
        datagrams_[index].sent = true;
        outbox_.Mark(index, 1000);
        std::string bytes;
        outbox_.Assemble(index, bytes);
        EXPECT_EQ(json::parse(bytes)["seq"], datagrams_[index].sequence) << "the same datagram again";
    }

    void Acknowledge(std::mt19937& random) {
        if (datagrams_.empty()) return;
        ModelDatagram& datagram = datagrams_[random() % datagrams_.size()];
        Acknowledged found = outbox_.Acknowledge(datagram.sequence);
        if (!datagram.sent) {
            EXPECT_EQ(found.what, Acknowledged::NotOut) << "a datagram not sent is not acknowledged";
            return;
        }
        EXPECT_EQ(found.what, datagram.acknowledged ? Acknowledged::Again : Acknowledged::Confirmed);
        if (!datagram.acknowledged) Finish(datagram, true);
        datagram.acknowledged = true;
        datagram.held = false;
        while (!datagrams_.empty() && datagrams_.front().acknowledged) datagrams_.pop_front();
    }

    void Hold(std::mt19937& random) {
        if (datagrams_.empty()) return;
        size_t index = random() % datagrams_.size();
        if (!datagrams_[index].sent || datagrams_[index].acknowledged) return;
        datagrams_[index].held = !datagrams_[index].held;
        outbox_.SetHeld(index, datagrams_[index].held);
    }

    // The acknowledged ones between others leave; the rest keep their order.
    void Compact() {
        std::erase_if(datagrams_, [](const ModelDatagram& datagram) { return datagram.acknowledged; });
        outbox_.Compact();
    }

    // An acknowledgement of some of those handed over, late: each counts once.
    void ConfirmLate(std::mt19937& random) {
        if (handedOver_.empty()) return;
        std::vector<NumberRange> ranges;
        std::set<uint64_t> chosen;
        for (int i = 0; i < 3; ++i) chosen.insert(handedOver_[random() % handedOver_.size()].sequence);
        for (uint64_t sequence : chosen) ranges.push_back({sequence, sequence});
        size_t confirmed = outbox_.ConfirmHandedOver(ranges.data(), ranges.size());
        size_t expected = 0;
        for (HandedOverModel& kept : handedOver_) {
            if (chosen.count(kept.sequence) == 0 || kept.confirmed) continue;
            kept.confirmed = true;
            ++expected;
            confirmedLive_ += kept.live;
            confirmedTest_ += kept.test;
        }
        EXPECT_EQ(confirmed, expected);
    }

    // The newest goes back: its reports wait again, before the rest of their station's.
    void TakeBack() {
        if (datagrams_.empty()) return;
        ModelDatagram datagram = datagrams_.back();
        datagrams_.pop_back();
        outbox_.TakeBackNewest();
        if (datagram.acknowledged) return;
        if (datagram.sent) {
            --sentDatagrams_;
            for (const std::string& callsign : datagram.callsigns) (out_[callsign].test ? sentTest_ : sentLive_)--;
        }
        // Back where they were in the order taken: before every waiting report
        // of the station, after those of others taken before them.
        auto number = [](const std::string& callsign) { return std::stoi(callsign.substr(1)); };
        for (const std::string& callsign : datagram.callsigns) {
            auto at = std::find_if(waiting_.begin(), waiting_.end(), [&](const ModelReport& report) {
                return number(report.callsign) > number(callsign);
            });
            waiting_.insert(at, out_[callsign]);
            out_.erase(callsign);
        }
    }

    void HandOver() {
        if (datagrams_.empty() || !datagrams_.front().sent) return;
        if (!datagrams_.front().acknowledged) {
            HandedOverModel kept{datagrams_.front().sequence};
            for (const std::string& callsign : datagrams_.front().callsigns) (out_[callsign].test ? kept.test : kept.live)++;
            handedOver_.push_back(kept);
            if (handedOver_.size() > Outbox::kHandedOverKept) handedOver_.pop_front();
            Finish(datagrams_.front(), false);
        }
        datagrams_.pop_front();
        while (!datagrams_.empty() && datagrams_.front().acknowledged) datagrams_.pop_front();
        outbox_.HandOverOldest();
    }

    void Drop() {
        if (waiting_.empty()) return;
        waiting_.pop_front();
        ++dropped_;
        outbox_.DropOldestWaiting();
    }

    void Check() {
        ASSERT_EQ(outbox_.Waiting(), waiting_.size());
        ASSERT_EQ(outbox_.OutReports(), out_.size());
        ASSERT_EQ(outbox_.Out(), datagrams_.size());
        size_t unacknowledged = 0;
        for (size_t i = 0; i < datagrams_.size(); ++i) {
            unacknowledged += datagrams_[i].sent && !datagrams_[i].acknowledged;
            ASSERT_EQ(outbox_.OutAt(i).sequence, datagrams_[i].sequence);
            ASSERT_EQ(outbox_.OutAt(i).held, datagrams_[i].held);
            ASSERT_EQ(outbox_.Find(datagrams_[i].sequence), i);
        }
        ASSERT_EQ(outbox_.Find(outbox_.NextSequence()), outbox_.Out()) << "none out is found";
        ASSERT_EQ(outbox_.Unacknowledged(), unacknowledged);
        const OutboxCounts& counts = outbox_.Counts();
        ASSERT_EQ(counts.takenLive, takenLive_);
        ASSERT_EQ(counts.takenTest, takenTest_);
        ASSERT_EQ(counts.sentDatagrams, sentDatagrams_);
        ASSERT_EQ(counts.sentLive, sentLive_);
        ASSERT_EQ(counts.sentTest, sentTest_);
        ASSERT_EQ(counts.confirmedLive, confirmedLive_);
        ASSERT_EQ(counts.confirmedTest, confirmedTest_);
        ASSERT_EQ(counts.dropped, dropped_);
        ASSERT_EQ(outbox_.OldestWaitingTime(), waiting_.empty() ? -1 : 5);
    }

private:
    void Finish(const ModelDatagram& datagram, bool confirmed) {
        for (const std::string& callsign : datagram.callsigns) {
            if (confirmed) (out_[callsign].test ? confirmedTest_ : confirmedLive_)++;
            out_.erase(callsign);
        }
    }

    struct HandedOverModel {
        uint64_t sequence;
        int64_t live = 0, test = 0;
        bool confirmed = false;
    };

    Outbox& outbox_;
    std::deque<HandedOverModel> handedOver_;
    int current_ = -1;
    int serial_ = 0;
    std::deque<ModelReport> waiting_;
    std::map<std::string, ModelReport> out_;
    std::deque<ModelDatagram> datagrams_;
    int64_t takenLive_ = 0, takenTest_ = 0, sentDatagrams_ = 0, sentLive_ = 0, sentTest_ = 0;
    int64_t confirmedLive_ = 0, confirmedTest_ = 0, dropped_ = 0;
};

TEST(Outbox, KeepsEveryReportWaitingOutOrDoneThroughEveryOperation) {
    Outbox outbox(kMaxBuffered);
    outbox.StartSession(0x1234);
    Model model(outbox);
    std::mt19937 random(15);
    model.Use(0);
    for (int round = 0; round < 30000; ++round) {
        int action = static_cast<int>(random() % 100);
        if (action < 5) {
            model.Use(static_cast<int>(random() % 3));
        } else if (action < 50) {
            model.Take(random);
        } else if (action < 60 && outbox.Out() < Outbox::kMaxOut) {
            model.Make(random() % 2 == 0 ? Flush::FullDatagrams : Flush::Everything);
        } else if (action < 75) {
            model.Mark(random);
        } else if (action < 85) {
            model.Acknowledge(random);
        } else if (action < 87) {
            model.Hold(random);
        } else if (action < 91) {
            model.TakeBack();
        } else if (action < 94) {
            model.HandOver();
        } else if (action < 95) {
            model.Compact();
        } else if (action < 96) {
            model.ConfirmLate(random);
        } else {
            model.Drop();
        }
        ASSERT_NO_FATAL_FAILURE(model.Check()) << "round " << round << ", action " << action;
    }
}

// Reports of two stations in turn share datagrams as if they came in blocks.
TEST(Outbox, MakesDatagramsOfOneStationWhateverComesBetween) {
    Outbox outbox(kMaxBuffered);
    std::string text = ReportText("K1ABC", 40);
    for (int n = 0; n < 100; ++n) {
        outbox.UseStation(StationText(n % 2));
        std::copy(text.begin(), text.end(), outbox.Reserve(text.size()));
        outbox.Take(text.size(), 5, false);
    }
    std::string bytes;
    std::vector<size_t> sizes;
    while (outbox.Make(Flush::FullDatagrams, 1, bytes)) sizes.push_back(json::parse(bytes)["reports"].size());
    ASSERT_GE(sizes.size(), 4u) << "both stations have full datagrams";
    for (size_t size : sizes) EXPECT_GE(size, (kMaxDatagramBytes - 150) / (text.size() + 1));
    while (outbox.Make(Flush::Everything, 1, bytes)) sizes.push_back(json::parse(bytes)["reports"].size());
    EXPECT_LE(sizes.size(), 100u / ((kMaxDatagramBytes - 150) / (text.size() + 1)) + 2);
    EXPECT_EQ(outbox.Waiting(), 0u);
}

// A report held while others pass cannot hold the queue's memory: once the
// queue spans more than it may, the oldest waiting goes, its datagram full or not.
TEST(Outbox, SendsTheOldestWaitingOnceTheQueueSpansTooMany) {
    Outbox outbox(50);
    std::string text = ReportText("K1ABC", 40);
    auto take = [&](int station) {
        outbox.UseStation(StationText(station));
        std::copy(text.begin(), text.end(), outbox.Reserve(text.size()));
        outbox.Take(text.size(), 5, false);
    };
    take(0);
    std::string bytes;
    for (int n = 0; n < 49; ++n) {
        take(1);
        while (outbox.Make(Flush::FullDatagrams, 1, bytes)) {
            EXPECT_EQ(json::parse(bytes)["station"]["callsign"], "S1");
            outbox.Mark(outbox.Out() - 1, 0);
            outbox.Acknowledge(outbox.OutAt(outbox.Out() - 1).sequence);
        }
    }
    take(1);
    ASSERT_TRUE(outbox.Make(Flush::FullDatagrams, 1, bytes));
    EXPECT_EQ(json::parse(bytes)["station"]["callsign"], "S0") << "the one report of S0 goes alone";
    EXPECT_EQ(json::parse(bytes)["reports"].size(), 1u);
}

// The station's room: a station that leaves none takes no report.
TEST(Outbox, LeavesNoRoomBesideAStationThatFillsADatagram) {
    Outbox outbox(kMaxBuffered);
    outbox.UseStation("{}");
    EXPECT_EQ(outbox.Room(), kMaxDatagramBytes - EmptyDatagramBytes("{}"));
    outbox.UseStation(std::string(kMaxDatagramBytes, 'x'));
    EXPECT_EQ(outbox.Room(), 0u);
}

}  // namespace
