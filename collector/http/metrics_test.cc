/*
 * Checks the metrics text and the answers built on it, without a server or a database. The first
 * tests write into a MetricsText directly; the last publishes snapshots and asks the endpoints as
 * a request would. The longer outputs are searched for single lines, so a new family does not
 * break these tests.
 */
#include "metrics.h"

#include <gtest/gtest.h>

#include "live_counts.h"

namespace {

TEST(Metrics, CountsAHistogramUpToEachBoundAsPrometheusReadsIt) {
    LatencyHistogram histogram;
    // 0.0001 and 0.0005 fall in the first bucket, as a bound is inclusive; both 0.003 fall in the
    // one up to 0.005, and 7.0 is past every bound. Added up from the left that reads 2, still 2
    // at 0.002, 4 from 0.005 on, and 5 at +Inf.
    for (double seconds : {0.0001, 0.0005, 0.003, 0.003, 7.0}) histogram.Observe(seconds);
    MetricsText out;
    out.Histogram("commit_seconds", "How long.", histogram);
    const std::string& text = out.text();
    for (const char* line : {"# HELP commit_seconds How long.\n# TYPE commit_seconds histogram\n",
                             "commit_seconds_bucket{le=\"0.0005\"} 2\n", "commit_seconds_bucket{le=\"0.002\"} 2\n",
                             "commit_seconds_bucket{le=\"0.005\"} 4\n", "commit_seconds_bucket{le=\"5\"} 4\n",
                             "commit_seconds_bucket{le=\"+Inf\"} 5\n", "commit_seconds_sum 7.0066\n",
                             "commit_seconds_count 5\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

TEST(Metrics, EscapesHelpAndLabelValues) {
    MetricsText out;
    out.Family("x_total", "counter", "a \\ b\nc");
    // The label value holds a quote, a backslash and a line end, the three characters escaped
    // there; the help text above has the two that are escaped in a HELP line.
    out.Sample("x_total", "cause", "say \"hi\"\\\n", 3);
    EXPECT_EQ(out.text(), "# HELP x_total a \\\\ b\\nc\n# TYPE x_total counter\nx_total{cause=\"say \\\"hi\\\"\\\\\\n\"} 3\n");
}

// Builds the endpoints without a DatabaseHealth, so the health seen here comes from the published
// storeError alone.
HttpResponse Ask(const LiveCounts& live, const char* path) {
    CountsEndpoints endpoints(live);
    HttpRequest request;
    request.path = path;
    HttpResponse response;
    endpoints.Respond(request, response);
    return response;
}

TEST(Metrics, ShowTheCollectorsCountsAndWhetherItStores) {
    LiveCounts live;
    CountsSnapshot counts;
    counts.reports = 10;
    counts.datagrams = 2;
    counts.malformed[static_cast<size_t>(Fault::NotJson)] = 3;
    counts.dropped = 4;
    counts.senders = 1;
    live.Publish(counts);
    HttpResponse response = Ask(live, "/metrics");
    EXPECT_EQ(response.contentType, kMetricsContentType);
    // The leading line end ties a match to the start of a line, so the same name within a HELP or
    // TYPE line does not count.
    for (const char* line : {"\nvextal_collector_reports_total 10\n", "\nvextal_collector_datagrams_total 2\n",
                             "\nvextal_collector_malformed_datagrams_total{cause=\"not_json\"} 3\n",
                             "\nvextal_collector_malformed_datagrams_total{cause=\"reports\"} 0\n",
                             "\nvextal_collector_dropped_datagrams_total 4\n", "\nvextal_collector_senders 1\n"}) {
        EXPECT_NE(response.body.find(line), std::string::npos) << line << response.body;
    }
    EXPECT_EQ(response.body.find("cause=\"none\""), std::string::npos);
    EXPECT_EQ(response.body.find("stored_reports"), std::string::npos);  // no database, nothing stored
    EXPECT_EQ(Ask(live, "/healthz").status, 200);

    // The published snapshot is a copy, so these changes show only after the second Publish.
    counts.storing = true;
    counts.stored = 9;
    counts.storeError = "database or disk is full";
    live.Publish(counts);
    response = Ask(live, "/metrics");
    // With storing set the commit histogram is written even though no batch was timed, hence its
    // count of 0.
    for (const char* line : {"\nvextal_collector_stored_reports_total 9\n", "\nvextal_collector_store_up 0\n",
                             "\nvextal_collector_commit_seconds_count 0\n"}) {
        EXPECT_NE(response.body.find(line), std::string::npos) << line << response.body;
    }
    HttpResponse health = Ask(live, "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "the database does not take reports: database or disk is full\n");
    EXPECT_EQ(Ask(live, "/api/reports").status, 404);
}

}  // namespace
