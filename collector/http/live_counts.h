// The receiving collector's counts, as its loop last published them, for
// the HTTP server's thread to show at /metrics and /healthz.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "database_health.h"
#include "decoder.h"
#include "http_server.h"
#include "metrics.h"

// What the counts line says, and what it leaves out.
struct CountsSnapshot {
    long long reports = 0, datagrams = 0, repeated = 0, stored = 0, duplicates = 0;
    long long ahead = 0;  // of those stored, dated ahead of their receiving
    long long malformed[kFaults] = {};  // by cause
    uint64_t dropped = 0;
    long long senders = 0;
    bool sendersExact = true;
    bool storing = false;        // with a database: stored, duplicates and the rest mean something
    LatencyHistogram commits;    // how long each stored batch took to commit
    int64_t databaseBytes = -1;  // -1: not known
    std::string storeError;      // why the last batch was not stored; empty when it was
};

// The loop publishes, the server's thread reads: each gets a whole snapshot.
class LiveCounts {
public:
    void Publish(const CountsSnapshot& counts);
    CountsSnapshot Read() const;

private:
    mutable std::mutex mutex_;
    CountsSnapshot counts_;
};

// /metrics and /healthz of the receiving collector: its counts, and
// what database (null without one) says of the database now.
class CountsEndpoints : public HttpHandler {
public:
    explicit CountsEndpoints(const LiveCounts& counts, const DatabaseHealth* database = nullptr)
        : counts_(counts), database_(database) {}
    void Respond(const HttpRequest& request, HttpResponse& response) override;

private:
    const LiveCounts& counts_;
    const DatabaseHealth* database_;
};

// The collector's counts as metrics.
void WriteCountsMetrics(const CountsSnapshot& counts, MetricsText& out);
