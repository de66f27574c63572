// How fast datagrams go to a server that answers, and when the answers
// tell that one was lost: the window (how many may be out at once), the
// round trip as the answers measure it, and the probe time, after which a
// server that answered nothing is sent the oldest again (see
// docs/protocol.md, "The sender").
#pragma once

#include <cstddef>
#include <cstdint>

class Pacing {
public:
    static constexpr size_t kFirstWindow = 4;
    static constexpr size_t kMaxWindow = 256;
    // Milliseconds. Before a round trip is measured, the probe time is what
    // is common for a first one; after, the smoothed round trip, four of its
    // deviations (at least kGranularity) and the time the collector may
    // take to answer. Backed off, it doubles, up to kMostTimeout.
    static constexpr int64_t kFirstTimeout = 1000;
    static constexpr int64_t kMostTimeout = 8000;
    static constexpr int64_t kGranularity = 1;
    // While all that is out is held, the collector is asked again this long
    // after its last answer, doubled while none comes.
    static constexpr int64_t kHeldProbe = 1000;
    // A datagram is lost once one sent so many sendings after it was answered...
    static constexpr uint64_t kLossSendings = 3;
    // ... or one sent after it was, and 9/8 of a round trip has passed since it went.
    static constexpr int64_t kLossTimeEighths = 9;

    size_t Window() const { return window_; }
    // The smoothed round trip, in milliseconds; -1 before one was measured.
    int64_t RoundTrip() const { return smoothed_ < 0 ? -1 : (smoothed_ + 500) / 1000; }
    // How long without an answer before a probe, backed off.
    int64_t ProbeTime() const;
    // The same while all that is out is held.
    int64_t HeldProbeTime() const;
    // How long after it went a datagram overtaken by an answered one is lost.
    int64_t LossDelay() const;
    // Probe times passed unanswered since the last answer.
    int Backoffs() const { return backoffs_; }

    // A round trip measured (trip, milliseconds): the answer says the
    // collector had the datagram delay milliseconds of it (-1: not said).
    void Measured(int64_t trip, int64_t delay);
    // An answer came: the backoff ends.
    void Answered() { backoffs_ = 0; }
    // So many datagrams were confirmed: the window opens by as many.
    void Confirmed(size_t datagrams);
    // A probe time passed with no answer. The window halves when nothing at
    // all was answered since the oldest out went: a path that loses now and
    // then is not made slow, a server that takes nothing in is not flooded.
    void ProbeTimedOut(bool nothingAnswered);

private:
    size_t window_ = kFirstWindow;
    // Of the round trips, in microseconds, so that the smoothing of trips of
    // a few milliseconds loses nothing to rounding.
    int64_t smoothed_ = -1, deviation_ = 0, latest_ = 0, least_ = INT64_MAX;
    int backoffs_ = 0;
};
