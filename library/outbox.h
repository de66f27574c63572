// The outgoing reports: every report taken and not yet done with, the local
// stations they are from, the datagrams out that hold some of them, and the
// counts of what was taken, sent, confirmed and dropped. The sending policy
// (delivery.h) and the rules of the calls (reporter.h) change them only
// through the operations below.
//
// The invariant, kept here alone: a report taken is, until it is done with,
// either waiting, in its station's list of waiting reports, or out, in
// exactly one datagram out. A station's waiting reports are in the order
// they were taken, all taken after its reports out; a datagram out holds
// reports of one station in the order they were taken, and the datagrams out
// are in the order they were made, and so of their numbers, the oldest never
// one acknowledged (acknowledged ones between others stay until Compact). A
// station met again is the same station, whatever came between. Every station's counts and bytes, and the
// totals, are those of the reports they count. A report is done with once its
// datagram is acknowledged or handed over, or when it is dropped; the queue's
// front is never one done with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "answer.h"
#include "datagram.h"
#include "report_queue.h"

// The reports the buffer holds at most: those not yet sent, and, but to a
// plain listener, those not yet confirmed.
constexpr size_t kMaxBuffered = 10000;

// Which waiting reports may make a datagram: only those that no later
// report could join, or all of them.
enum class Flush { FullDatagrams, Everything };

// Wider than the statistics' fields, which show them saturated.
struct OutboxCounts {
    int64_t takenLive = 0, takenTest = 0;
    // Sent: handed to the network the first time. Confirmed: acknowledged.
    int64_t sentDatagrams = 0, sentLive = 0, sentTest = 0;
    int64_t confirmedDatagrams = 0, confirmedLive = 0, confirmedTest = 0;
    int64_t dropped = 0;  // the oldest waiting report, for room
};

struct OutDatagram {
    uint64_t sequence;
    uint32_t connection;     // the sending policy's number for where it first went
    uint16_t transmissions;  // 0 while made and not yet sent
    bool acknowledged;
    bool held;               // the server said it has it, not yet committed
    int64_t sentAt;          // milliseconds, of its last transmission
    uint64_t sending;        // the sending policy's number for its last transmission
    uint32_t station;
    uint32_t count;
    uint64_t reports[kMaxReportsPerDatagram];  // serials, in the order taken
};

// What an acknowledgement found: a datagram out confirmed now, one confirmed
// already, or none of those out (never sent, or done with).
struct Acknowledged {
    enum { Confirmed, Again, NotOut } what;
    uint16_t transmissions;  // of the one confirmed
    int64_t sentAt;
};

// A datagram handed over unconfirmed, kept by its number and counts, so
// that an acknowledgement that comes after all still confirms it.
struct HandedOver {
    uint64_t sequence;
    uint32_t live, test;
    bool confirmed;
};

class Outbox {
public:
    // Datagrams out at once, acknowledged ones between them included: twice
    // the most a window lets be unacknowledged, so that Compact makes room
    // long before one lost again and again could hold back new ones.
    static constexpr size_t kMaxOut = 512;
    // Datagrams handed over whose acknowledgement, if it comes, still counts.
    static constexpr size_t kHandedOverKept = 4096;

    // Beyond spread reports from the oldest not done with to the newest, the
    // oldest waiting one goes next, its datagram full or not: so that one
    // report cannot hold the queue's memory while other stations' pass.
    explicit Outbox(size_t spread);

    // The session's number, written in every datagram; fixed once set.
    void StartSession(uint64_t session) { session_ = session; }
    uint64_t Session() const { return session_; }
    // The number of the next datagram made; those below it were made.
    uint64_t NextSequence() const { return nextSequence_; }

    // Makes json the current station, whose reports are taken next. May
    // throw; whatever it changes, no count or report shows.
    void UseStation(std::string json);
    const std::string& CurrentStation() const { return StationOf(current_).json; }
    // The bytes a datagram leaves for a report beside the current station.
    size_t Room() const;

    // Taking a report of the current station: Reserve may throw, and then
    // nothing changed; Take keeps the length bytes written there.
    char* Reserve(size_t length);
    void Take(size_t length, uint32_t time, bool test) noexcept;

    size_t Waiting() const { return waiting_; }
    size_t OutReports() const { return outReports_; }  // in datagrams out and not acknowledged
    size_t Out() const { return outCount_; }
    const OutDatagram& OutAt(size_t index) const { return out_[Ring(index)]; }
    size_t Unacknowledged() const { return unacknowledged_; }  // datagrams out, sent and not acknowledged
    // Whether Make(FullDatagrams) has a datagram to make.
    bool HasFull() const { return fullStations_ > 0 || Spread(); }
    // When the oldest waiting report was taken; -1 when none waits.
    int64_t OldestWaitingTime() const;
    const OutboxCounts& Counts() const { return counts_; }
    // The stations kept, and what their texts take.
    size_t Stations() const { return stations_.size(); }
    size_t StationBytes() const;

    // The next datagram, of the station of the oldest waiting report, or,
    // with FullDatagrams, of one whose waiting reports fill a datagram: its
    // bytes, and it goes out (made, not sent). False when there is none.
    // There must be room for one more out.
    bool Make(Flush how, uint32_t connection, std::string& bytes);
    // The datagram out at index, not acknowledged, went (again) at now, as
    // the policy's sending; its bytes.
    void Mark(size_t index, int64_t now, uint64_t sending = 0) noexcept;
    void Assemble(size_t index, std::string& bytes) const;
    // The newest datagram out is no longer out: its reports wait again,
    // first of their station, and count as unsent.
    void TakeBackNewest() noexcept;
    // The index of the datagram out with this number, or Out() when none is.
    size_t Find(uint64_t sequence) const noexcept;
    // The datagram out at index, sent, is acknowledged: done with, confirmed.
    // Only indexes below it may change (the acknowledged oldest leave).
    Acknowledged AcknowledgeAt(size_t index) noexcept;
    Acknowledged Acknowledge(uint64_t sequence) noexcept;
    void SetHeld(size_t index, bool held) noexcept;
    // The oldest datagram out is given up as handed over: done with,
    // unconfirmed, unless an acknowledgement of it comes after all.
    void HandOverOldest() noexcept;
    // Confirms the datagrams handed over and still known whose numbers the
    // ranges (ascending) hold: how many it did.
    size_t ConfirmHandedOver(const NumberRange* ranges, size_t count) noexcept;
    size_t HandedOverUnconfirmed() const { return handedOverUnconfirmed_; }
    // The acknowledged datagrams between others leave, the order kept, so
    // that what is out takes no more room than what is unacknowledged.
    void Compact() noexcept;
    void DropOldestWaiting() noexcept;

private:
    struct Station {
        uint32_t number;
        std::string json;
        uint64_t head = 0, tail = 0;  // its waiting reports, first and last, by serial; 0 for none
        size_t waiting = 0, waitingBytes = 0;
        size_t live = 0;  // its reports not yet done with, waiting or out
        bool full = false;
    };
    enum : uint8_t { kWaiting, kOut, kDone };

    size_t Ring(size_t index) const { return (firstOut_ + index) % kMaxOut; }
    Station& StationOf(uint32_t number) { return stations_[number - stations_.front().number]; }
    const Station& StationOf(uint32_t number) const { return stations_[number - stations_.front().number]; }
    bool Spread() const { return waiting_ > 0 && queue_.size() > spread_; }
    bool IsFull(const Station& station) const;
    void UpdateFull(Station& station) noexcept;
    Station* Choose(Flush how);
    void Count(const OutDatagram& datagram, int64_t& live, int64_t& test) const noexcept;
    void Done(uint64_t serial) noexcept;
    void PopOut() noexcept;
    void KeepHandedOver(const OutDatagram& datagram) noexcept;
    void ForgetStations() noexcept;

    ReportQueue queue_;
    size_t spread_;
    std::deque<Station> stations_;  // of the reports not done with, and the current one, by number
    // The stations by their text, which the deque keeps in place: found at
    // once however many there are. One missing (after an allocation
    // failed) costs only a station of its own for the same text.
    std::unordered_map<std::string_view, uint32_t> numbers_;
    uint32_t nextStation_ = 0;
    uint32_t current_ = 0;   // the number of the station whose reports are taken
    uint32_t lastFull_ = 0;  // the station that filled a datagram last, looked at first
    size_t waiting_ = 0, fullStations_ = 0;
    mutable uint64_t oldest_ = 1;  // no report before it waits
    std::unique_ptr<OutDatagram[]> out_;  // a ring of kMaxOut
    size_t firstOut_ = 0, outCount_ = 0, outReports_ = 0, unacknowledged_ = 0;
    std::unique_ptr<HandedOver[]> handedOver_;  // a ring of kHandedOverKept, by number; made when first needed
    size_t firstHandedOver_ = 0, handedOverCount_ = 0, handedOverUnconfirmed_ = 0;
    uint64_t session_ = 0, nextSequence_ = 1;
    size_t sequenceDigits_ = 1;  // of nextSequence_, which every report taken asks for
    OutboxCounts counts_;
};
