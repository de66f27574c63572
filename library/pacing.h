// How fast datagrams go to a server that acknowledges: how many may be out
// unacknowledged at once (the window), and how long one waits for its
// acknowledgement before it goes again (the timeout), from the round trips
// measured.
#pragma once

#include <cstddef>
#include <cstdint>

class Pacing {
public:
    static constexpr size_t kFirstWindow = 4;
    static constexpr size_t kMaxWindow = 256;
    // Milliseconds. Before a round trip is measured, the timeout is what is
    // common for a first one; after, four deviations above the smoothed round
    // trip, but never less than kLeastMargin above it, and at most kMostTimeout
    // however often it backs off.
    static constexpr int64_t kFirstTimeout = 1000;
    static constexpr int64_t kLeastMargin = 200;
    static constexpr int64_t kMostTimeout = 8000;

    size_t Window() const { return window_; }
    // The timeout for a datagram sent now: backed off since the last
    // acknowledgement, for new datagrams as for those sent again.
    int64_t Timeout() const;
    // What the round trips alone give, without the backoff.
    int64_t Settled() const { return timeout_; }
    // The smoothed round trip; -1 before one was measured.
    int64_t RoundTrip() const { return smoothed_; }
    // How often it backed off since the last acknowledgement.
    int Backoffs() const { return backoffs_; }

    // An acknowledgement came at now. A datagram sent once, whose
    // acknowledgement was read as it came, tells its round trip (trip,
    // milliseconds); others tell nothing of it (trip < 0): which sending was
    // acknowledged is not known (Karn's rule).
    void Acknowledged(int64_t trip, int64_t now);
    // A datagram sent at sentAt was not acknowledged in time, and goes again
    // at now. The timeout doubles once for all the datagrams out at the time:
    // only one sent after the last backoff backs off again. The window
    // halves so too, but only when nothing at all was acknowledged since the
    // datagram went: a path that loses now and then (or an acknowledgement
    // of many) is not made slow, a server that takes nothing in is not flooded.
    void TimedOut(int64_t sentAt, int64_t now);

private:
    // It grows by one an acknowledgement, doubling each round trip: the
    // window is small beside what a path carries, and is kept small by its
    // most rather than by a slow growth.
    size_t window_ = kFirstWindow;
    int64_t lastAcknowledged_ = INT64_MIN;  // when the latest acknowledgement came
    int64_t smoothed_ = -1, deviation_ = 0;  // of the round trips
    int64_t timeout_ = kFirstTimeout;
    int backoffs_ = 0;
    int64_t lastBackoff_ = INT64_MIN;  // when it last backed off
};
