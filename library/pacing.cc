#include "pacing.h"

#include <algorithm>

#include "wire.h"

namespace {

int64_t BackedOff(int64_t time, int backoffs) {
    for (int i = 0; i < backoffs && time < Pacing::kMostTimeout; ++i) time *= 2;
    return std::min(time, Pacing::kMostTimeout);
}

// Microseconds as whole milliseconds, none cut off.
int64_t Milliseconds(int64_t microseconds) { return (microseconds + 999) / 1000; }

}  // namespace

int64_t Pacing::ProbeTime() const {
    if (smoothed_ < 0) return BackedOff(kFirstTimeout, backoffs_);
    int64_t base = Milliseconds(smoothed_ + std::max(4 * deviation_, 1000 * kGranularity)) + kAnswerMilliseconds;
    return BackedOff(std::min(base, kMostTimeout), backoffs_);
}

int64_t Pacing::HeldProbeTime() const { return BackedOff(kHeldProbe, backoffs_); }

int64_t Pacing::LossDelay() const {
    if (smoothed_ < 0) return kFirstTimeout * kLossTimeEighths / 8;
    return std::max(Milliseconds(std::max(smoothed_, latest_) * kLossTimeEighths / 8), kGranularity);
}

void Pacing::Measured(int64_t trip, int64_t delay) {
    trip = std::max<int64_t>(trip, 0) * 1000;
    delay = delay > 0 ? delay * 1000 : 0;
    least_ = std::min(least_, trip);
    latest_ = trip;
    // What the collector took to answer is no part of the path, but never
    // so much of it that the trip falls below the least seen.
    int64_t adjusted = trip >= least_ + delay ? trip - delay : trip;
    if (smoothed_ < 0) {
        smoothed_ = adjusted;
        deviation_ = adjusted / 2;
        return;
    }
    deviation_ = (3 * deviation_ + std::max(smoothed_ - adjusted, adjusted - smoothed_)) / 4;
    smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

void Pacing::Confirmed(size_t datagrams) { window_ = std::min(window_ + datagrams, kMaxWindow); }

void Pacing::ProbeTimedOut(bool nothingAnswered) {
    ++backoffs_;
    if (nothingAnswered) window_ = std::max<size_t>(1, window_ / 2);
}
