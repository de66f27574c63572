#include "flight.h"

#include <algorithm>

void Flight::Push(uint64_t sequence, uint32_t reports, int64_t now) {
    ring_[(first_ + count_) % kMaxDatagrams] = {sequence, reports, now, 1, false};
    ++count_;
    reports_ += reports;
}

void Flight::PopFront() {
    InFlight& front = ring_[first_];
    reports_ -= front.reports;
    if (front.acknowledged) {
        --acknowledged_;
        acknowledgedReports_ -= front.reports;
    }
    first_ = (first_ + 1) % kMaxDatagrams;
    --count_;
}

void Flight::PopBack() {
    InFlight& back = (*this)[count_ - 1];
    reports_ -= back.reports;
    if (back.acknowledged) {
        --acknowledged_;
        acknowledgedReports_ -= back.reports;
    }
    --count_;
}

void Flight::Clear() {
    while (count_ > 0) PopFront();
}

int Flight::Find(uint64_t sequence) const {
    for (size_t i = 0; i < count_; ++i) {
        if ((*this)[i].sequence == sequence) return static_cast<int>(i);
    }
    return -1;
}

bool Flight::Acknowledge(size_t index, int64_t now, bool timed) {
    InFlight& datagram = (*this)[index];
    if (datagram.acknowledged) return false;
    datagram.acknowledged = true;
    ++acknowledged_;
    acknowledgedReports_ += datagram.reports;
    // Only a datagram sent once tells the round trip: of one sent again,
    // which sending is acknowledged cannot be known.
    if (timed && datagram.transmissions == 1) {
        int64_t trip = std::max<int64_t>(0, now - datagram.sentAt);
        if (smoothed_ < 0) {
            smoothed_ = trip;
            variation_ = trip / 2;
        } else {
            variation_ = (3 * variation_ + std::max(smoothed_ - trip, trip - smoothed_)) / 4;
            smoothed_ = (7 * smoothed_ + trip) / 8;
        }
        timeout_ = std::clamp(smoothed_ + 4 * variation_, kLeastTimeout, kMostTimeout);
    }
    // Doubling each round trip while small, then one more each window's worth.
    if (window_ < 2 * kFirstWindow * 2) {
        window_ = std::min(window_ + 1, kMaxWindow);
    } else if (++grown_ >= window_) {
        grown_ = 0;
        window_ = std::min(window_ + 1, kMaxWindow);
    }
    return true;
}

int64_t Flight::Deadline(size_t index) const {
    const InFlight& datagram = (*this)[index];
    int64_t wait = timeout_;
    for (int i = 1; i < datagram.transmissions && wait < kMostTimeout; ++i) wait *= 2;
    return datagram.sentAt + std::min(wait, kMostTimeout);
}

void Flight::Retransmitted(size_t index, int64_t now) {
    InFlight& datagram = (*this)[index];
    ++datagram.transmissions;
    datagram.sentAt = now;
    // A loss halves the window, once for the datagrams out at one time.
    if (now - lastShrink_ >= timeout_) {
        window_ = std::max<size_t>(1, window_ / 2);
        grown_ = 0;
        lastShrink_ = now;
    }
}
