// The JSON API behind the page, over any store: /api/reports,
// /api/summary, /api/activity and /api/filters (docs/collector.md). Every text that came
// in a datagram is written escaped for JSON and for HTML alike.
#pragma once

#include <cstdint>
#include <mutex>

#include "http_server.h"
#include "store.h"

// Bounds on one answer, so that no request holds the store for long.
constexpr long long kMaxReportsAnAnswer = 1000;
constexpr long long kDefaultReportsAnAnswer = 100;
constexpr int64_t kMaxSpanSeconds = 31 * 86400;
constexpr int64_t kDefaultSpanSeconds = 86400;
// Every answer's rows stop once it has grown this large, and say so.
constexpr size_t kMaxReportsBytes = 1 << 20;
constexpr size_t kMaxSummaryBytes = 192 << 10;
// Summary's lists: at most this many rows a list, from an offset.
constexpr long long kMaxSummaryRows = 1000;
constexpr long long kDefaultSummaryRows = 100;
// Activity's bands: those with the most reports in the span; the others'
// reports are summed a row an hour, of band null.
constexpr size_t kMaxActivityBands = 16;

// Each answers from the store, now being seconds since the epoch: 200 with
// JSON, 400 for parameters it does not take, 503 when the store fails.
void AnswerReports(ReportStore& store, const HttpRequest& request, int64_t now, HttpResponse& response);
// The summary, asked of the store at most once in kSummarySeconds by all
// the threads that answer: with many stations it takes the store a while
// (170 ms at 50,000), and its counts move by slices of minutes. One thread
// asks while the others wait for its answer.
constexpr int64_t kSummarySeconds = 2;
class SummaryCache {
public:
    bool Get(ReportStore& store, int64_t now, Summary& summary, std::string& error);

private:
    std::mutex mutex_;
    int64_t at_ = INT64_MIN;  // now of the summary kept; INT64_MIN: none
    Summary summary_;
};

void AnswerSummary(ReportStore& store, const HttpRequest& request, int64_t now, HttpResponse& response,
                   SummaryCache* cache = nullptr);
void AnswerActivity(ReportStore& store, const HttpRequest& request, int64_t now, HttpResponse& response);
void AnswerFilters(ReportStore& store, HttpResponse& response);
