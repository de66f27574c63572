/*
 * Counts durations into buckets and writes numbers as Prometheus text. A histogram keeps each
 * observation in one bucket, and the running totals the format wants are summed when it is read.
 * The text grows in the order of the calls, so a family has to be started before its samples.
 * Neither type takes a lock, so threads that share one must arrange that themselves.
 */
#include "metrics.h"

#include <charconv>
#include <cstdio>

void LatencyHistogram::Observe(double seconds) {
    // Stops at the first bound that is not below the duration, so a bound belongs to its own
    // bucket: 0.0005 goes into bucket 0, 0.003 into bucket 3 (up to 0.005), and 7 runs past the
    // last bound into the extra bucket.
    size_t bucket = 0;
    while (bucket < kBuckets && seconds > kBounds[bucket]) ++bucket;
    ++within_[bucket];
    ++count_;
    sum_ += seconds;
}

uint64_t LatencyHistogram::AtMost(size_t bucket) const {
    uint64_t total = 0;
    for (size_t i = 0; i <= bucket && i <= kBuckets; ++i) total += within_[i];
    return total;
}

namespace {

void AppendNumber(std::string& out, int64_t value) {
    // An int64_t takes at most 20 characters with its sign, so the buffer suffices. to_chars
    // writes no terminator, hence the length taken from its end pointer.
    char digits[24];
    out.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// Shortest text that reads back as the same double.
void AppendNumber(std::string& out, double value) {
    char digits[32];
    out.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// In a HELP line a backslash and a line end are escaped; in a label value
// a quote as well.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quoted) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

}  // namespace

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ");
    AppendEscaped(text_, help, false);
    text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::Sample(std::string_view name, int64_t value) {
    text_.append(name).append(" ");
    AppendNumber(text_, value);
    text_ += '\n';
}

void MetricsText::Sample(std::string_view name, double value) {
    text_.append(name).append(" ");
    AppendNumber(text_, value);
    text_ += '\n';
}

void MetricsText::Sample(std::string_view name, std::string_view label, std::string_view value, int64_t number) {
    text_.append(name).append("{").append(label).append("=\"");
    AppendEscaped(text_, value, true);
    text_.append("\"} ");
    AppendNumber(text_, number);
    text_ += '\n';
}

void MetricsText::Histogram(std::string_view name, std::string_view help, const LatencyHistogram& histogram) {
    Family(name, "histogram", help);
    std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i <= LatencyHistogram::kBuckets; ++i) {
        std::string bound = "+Inf";
        if (i < LatencyHistogram::kBuckets) {
            char text[32];
            std::snprintf(text, sizeof text, "%g", LatencyHistogram::kBounds[i]);  // 0.0005, not 5e-04
            bound = text;
        }
        // Buckets are cumulative in the text: each includes those before it, so the last, +Inf,
        // equals the _count line below.
        Sample(bucket, "le", bound, static_cast<int64_t>(histogram.AtMost(i)));
    }
    Sample(std::string(name) + "_sum", histogram.Sum());
    Sample(std::string(name) + "_count", static_cast<int64_t>(histogram.Count()));
}
