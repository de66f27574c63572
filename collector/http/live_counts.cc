/*
 * Hands the collector's counts from its loop to the HTTP threads and turns them into answers.
 * Publishing replaces the kept snapshot under a lock and a reader takes a copy, so formatting and
 * the database check run without the lock, on counts that no longer change beneath them. Respond
 * adds to its copy what the database says now, then writes it as metrics or judges health from it.
 * An empty storeError is the sign of health that both paths use.
 */
#include "live_counts.h"

void LiveCounts::Publish(const CountsSnapshot& counts) {
    std::lock_guard<std::mutex> hold(mutex_);
    counts_ = counts;
}

CountsSnapshot LiveCounts::Read() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return counts_;
}

namespace {

// A family's lines must come before its sample, so the two are written together. The cast picks
// the int64_t overload of Sample: where int64_t is long, a long long argument would be ambiguous
// between int64_t and double.
void Counter(MetricsText& out, const char* name, const char* help, long long value) {
    out.Family(name, "counter", help);
    out.Sample(name, static_cast<int64_t>(value));
}

void Gauge(MetricsText& out, const char* name, const char* help, long long value) {
    out.Family(name, "gauge", help);
    out.Sample(name, static_cast<int64_t>(value));
}

}  // namespace

void WriteCountsMetrics(const CountsSnapshot& counts, MetricsText& out) {
    Counter(out, "vextal_collector_reports_total", "Reports taken: printed, and stored when there is a database.",
            counts.reports);
    Counter(out, "vextal_collector_datagrams_total", "Datagrams accepted.", counts.datagrams);
    const char* malformed = "vextal_collector_malformed_datagrams_total";
    out.Family(malformed, "counter", "Datagrams refused, by cause.");
    // Cause 0 gets no sample. A cause that has not occurred is still written, as 0.
    for (size_t cause = 1; cause < kFaults; ++cause) {
        out.Sample(malformed, "cause", FaultLabel(static_cast<Fault>(cause)), counts.malformed[cause]);
    }
    Counter(out, "vextal_collector_dropped_datagrams_total",
            "Datagrams the system dropped for want of room in the socket's buffer.", static_cast<long long>(counts.dropped));
    Counter(out, "vextal_collector_repeated_datagrams_total", "Datagrams that came again, taken once.",
            counts.repeated);
    Gauge(out, "vextal_collector_senders", "Different sender addresses seen, counted exactly up to 10000.",
          counts.senders);
    Gauge(out, "vextal_collector_senders_exact", "1 while the count of senders is exact, 0 once it stopped.",
          counts.sendersExact ? 1 : 0);
    // Without a database the families below are left out altogether, rather than shown as zeros
    // that would read as a store taking nothing.
    if (!counts.storing) return;
    Counter(out, "vextal_collector_stored_reports_total", "Reports committed to the database.", counts.stored);
    Counter(out, "vextal_collector_duplicate_reports_total", "Reports not stored as duplicates of stored ones.",
            counts.duplicates);
    Counter(out, "vextal_collector_dated_ahead_reports_total",
            "Reports stored that were dated more than 60 s after they came: outside the duplicate rule.",
            counts.ahead);
    out.Histogram("vextal_collector_commit_seconds", "Time to store and commit a batch of datagrams.", counts.commits);
    Gauge(out, "vextal_collector_database_bytes", "Bytes the database takes; -1 when it cannot tell.",
          counts.databaseBytes);
    // Respond puts a failed health check into storeError before this is written, so 0 covers that
    // as well as a failed batch.
    Gauge(out, "vextal_collector_store_up", "1 when the last batch was stored and the database answers, 0 when not.",
          counts.storeError.empty() ? 1 : 0);
}

void CountsEndpoints::Respond(const HttpRequest& request, HttpResponse& response) {
    // This copy is the request's own: a failed check noted in it below does not reach the
    // published counts, so it does not outlast this answer.
    CountsSnapshot counts = counts_.Read();
    // A database that does not answer now is as down as one that refused
    // the last batch, which may have been long ago.
    std::string why;
    if (counts.storeError.empty() && database_ != nullptr && !database_->Healthy(why)) counts.storeError = why;
    if (request.path == "/metrics") {
        MetricsText out;
        WriteCountsMetrics(counts, out);
        response.status = 200;
        response.contentType = kMetricsContentType;
        response.body = std::move(out.text());
    } else if (request.path == "/healthz") {
        if (counts.storeError.empty()) {
            response.Text(200, "ok");
        } else {
            response.Text(503, "the database does not take reports: " + counts.storeError);
        }
    } else {
        response.Text(404, "not found: this collector serves /metrics and /healthz");
    }
}
