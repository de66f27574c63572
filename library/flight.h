// The datagrams sent and not yet acknowledged, oldest first, with what
// confirmed delivery needs of them: the round trips measured, the timeout
// that follows from them, and the window of how many may be out at once.
// Their reports stay at the front of the queue, in the same order, until
// the oldest datagram is acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>

struct InFlight {
    uint64_t sequence;
    uint32_t reports;    // its records, next in the queue after those of the ones before it
    int64_t sentAt;      // milliseconds, of its last transmission
    int transmissions;
    bool acknowledged;
};

class Flight {
public:
    // Room for the datagrams out: the window's most when the server
    // acknowledges, and before that those sent while no acknowledgement has
    // been looked for yet.
    static constexpr size_t kMaxDatagrams = 256;
    static constexpr size_t kMaxWindow = 64;
    static constexpr size_t kFirstWindow = 4;
    static constexpr int64_t kFirstTimeout = 500;   // milliseconds, before a round trip is measured
    static constexpr int64_t kLeastTimeout = 100;   // the floor, however quick the server
    static constexpr int64_t kMostTimeout = 8000;   // the ceiling of the backoff

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    InFlight& operator[](size_t index) { return ring_[(first_ + index) % kMaxDatagrams]; }
    const InFlight& operator[](size_t index) const { return ring_[(first_ + index) % kMaxDatagrams]; }

    size_t Reports() const { return reports_; }
    size_t AcknowledgedReports() const { return acknowledgedReports_; }
    size_t Unacknowledged() const { return count_ - acknowledged_; }
    // How many unacknowledged datagrams may be out: it grows with every
    // acknowledgement and halves when one times out.
    size_t Window() const { return window_; }
    int64_t Timeout() const { return timeout_; }

    // A datagram just sent for the first time; the ring must have room.
    void Push(uint64_t sequence, uint32_t reports, int64_t now);
    void PopFront();
    void PopBack();  // the one sent last, taken back
    void Clear();

    // Where the datagram of sequence is, or -1 when none is out.
    int Find(uint64_t sequence) const;

    // An acknowledgement of the datagram at index, read at now: false when
    // it had one already. Untimed, it was read so long after the last look
    // for one that when it came is not known, and it tells no round trip.
    bool Acknowledge(size_t index, int64_t now, bool timed);

    // When the datagram at index, unacknowledged, is due to go again.
    int64_t Deadline(size_t index) const;
    void Retransmitted(size_t index, int64_t now);

private:
    InFlight ring_[kMaxDatagrams];
    size_t first_ = 0, count_ = 0, acknowledged_ = 0;
    size_t reports_ = 0, acknowledgedReports_ = 0;
    size_t window_ = kFirstWindow;
    size_t grown_ = 0;  // acknowledgements toward the next step of the window, once it is past its start
    int64_t smoothed_ = -1, variation_ = 0;  // of the round trips, milliseconds
    int64_t timeout_ = kFirstTimeout;
    int64_t lastShrink_ = INT64_MIN / 2;  // long before anything
};
