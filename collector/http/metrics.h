// Numbers for a monitoring system to scrape, in the Prometheus text format
// (version 0.0.4): families of counters and gauges, and histograms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Durations counted into fixed buckets, as a Prometheus histogram has them.
class LatencyHistogram {
public:
    static constexpr double kBounds[] = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};
    static constexpr size_t kBuckets = std::size(kBounds);

    void Observe(double seconds);
    // Observations up to and including kBounds[bucket]; kBuckets: all.
    uint64_t AtMost(size_t bucket) const;
    uint64_t Count() const { return count_; }
    double Sum() const { return sum_; }

private:
    uint64_t within_[kBuckets + 1] = {};  // within_[i]: above kBounds[i - 1], up to kBounds[i]
    uint64_t count_ = 0;
    double sum_ = 0;
};

class MetricsText {
public:
    // Starts a family: its # HELP and # TYPE lines; its samples follow.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, int64_t value);
    void Sample(std::string_view name, double value);
    // A sample of one label, whose value is escaped as the format wants.
    void Sample(std::string_view name, std::string_view label, std::string_view value, int64_t number);
    // A whole family of type histogram.
    void Histogram(std::string_view name, std::string_view help, const LatencyHistogram& histogram);

    std::string& text() { return text_; }

private:
    std::string text_;
};
