// vextal-collector serve: the page, its files, the JSON API, /metrics and
// /healthz, over a store opened for reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "health_probe.h"
#include "http_server.h"
#include "store.h"
#include "store_pool.h"
#include "web_api.h"

// How long a check of the store may take before /healthz says it does not
// answer; and how long one of a question's statements may run.
constexpr auto kHealthPatience = std::chrono::milliseconds(3000);
constexpr int kReadLimitMillis = 5000;

// Answers from any of the server's threads, each request with a store of
// its own from the pool; /healthz from a check on a thread of its own, so
// that it is answered within kHealthPatience whatever the questions do.
class WebView : public HttpHandler {
public:
    // clock: seconds since the epoch. tiles: a map tile address, or empty.
    WebView(StorePool& stores, std::function<int64_t()> clock, const std::string& tiles);
    // Over one store, each request in turn.
    WebView(ReportStore& store, std::function<int64_t()> clock, const std::string& tiles);
    void Respond(const HttpRequest& request, HttpResponse& response) override;
    // Ends the health checks; false while one is stuck in the store.
    bool Stop(std::chrono::milliseconds wait) { return probe_.Stop(wait); }

private:
    void Secure(HttpResponse& response) const;
    bool ServeFile(const std::string& path, HttpResponse& response) const;
    void Metrics(HttpResponse& response);
    void Health(HttpResponse& response);
    void Api(const HttpRequest& request, HttpResponse& response);
    bool Check(std::string& why);

    std::unique_ptr<StorePool> own_;  // a pool of the one store given, if one was
    StorePool& stores_;
    HealthProbe probe_;
    std::function<int64_t()> clock_;
    SummaryCache summary_;
    std::string page_;      // index.html, the tile address in it
    std::string policy_;    // the Content-Security-Policy
};
