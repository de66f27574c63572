/*
 * Chooses by path who answers a request: the JSON API, the metrics, the health check or the files
 * built into the program. The constructor prepares the page and its security policy once, and
 * requests afterwards only read them. The API, the metrics and the health check each borrow a
 * store from the pool and give it back when their lease ends. The health check runs through a
 * probe, so the request for it holds no store itself.
 */
#include "web_view.h"

#include "escape.h"
#include "metrics.h"
#include "web_api.h"
#include "web_files.h"

namespace {

// Goes by the ending, in lower case only. The server sends nosniff with each answer, so a browser
// will not guess a better type: a script or style sheet with an ending not listed here would not
// be used.
std::string_view ContentType(std::string_view name) {
    auto endsWith = [&](std::string_view end) {
        // The size is tested first, because the subtraction would wrap around for a name shorter
        // than the ending.
        return name.size() >= end.size() && name.substr(name.size() - end.size()) == end;
    };
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    if (endsWith(".svg")) return "image/svg+xml";
    if (endsWith(".json")) return "application/json";
    if (endsWith(".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// Wants the exact name, without a leading slash. The pointer leads into the built-in table and
// stays valid; null means there is no such file.
const WebFile* FindFile(std::string_view name) {
    for (size_t i = 0; i < kWebFileCount; ++i) {
        if (kWebFiles[i].name == name) return &kWebFiles[i];
    }
    return nullptr;
}

// scheme://host[:port] of a valid tile address.
std::string Origin(const std::string& url) {
    // The search for the next slash starts after the scheme's own two: with https the mark is at 5
    // and the host at 8. With no slash after the host the whole address is returned.
    size_t host = url.find("://") + 3;
    return url.substr(0, url.find('/', host));
}

}  // namespace

WebView::WebView(ReportStore& store, std::function<int64_t()> clock, const std::string& tiles)
    : WebView(*new StorePool(store), std::move(clock), tiles) {
    // Takes over the pool made in the line above. own_ is declared before the probe and so
    // destroyed after it, which keeps the pool alive while the probe is being taken down.
    own_.reset(&stores_);
}

WebView::WebView(StorePool& stores, std::function<int64_t()> clock, const std::string& tiles)
    : stores_(stores),
      probe_([this](std::string& why) { return Check(why); }, std::chrono::milliseconds(0), kHealthPatience),
      clock_(std::move(clock)) {
    // index.html must be among the files built in: the result is used without a test for null.
    page_ = std::string(FindFile("index.html")->bytes);
    // A tile address is checked to hold nothing an attribute would need escaped.
    const std::string mark = "data-tiles=\"\"";
    size_t at = page_.find(mark);
    // Without a tile address the attribute stays empty. A page whose mark is written differently
    // is served unchanged, so the text here and in index.html must agree to the letter.
    if (at != std::string::npos && !tiles.empty()) page_.replace(at, mark.size(), "data-tiles=\"" + tiles + "\"");
    // The map loads the world's outline only when the build had it.
    const std::string world = "data-world=\"\"";
    at = page_.find(world);
    if (at != std::string::npos && FindFile("world/countries-110m.json") != nullptr) {
        page_.replace(at, world.size(), "data-world=\"yes\"");
    }
    std::string images = "'self'";
    // Only the origin goes into the policy, as the placeholders in the path would match no tile
    // actually fetched.
    if (!tiles.empty()) images += " " + Origin(tiles);
    // Only the program's own files run and style the page, and it talks to
    // no one else: data shown in it can never become markup or code.
    policy_ = "default-src 'none'; script-src 'self'; style-src 'self'; img-src " + images +
              "; connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

// Adds to the headers without looking for earlier ones, so it may run once for each response.
void WebView::Secure(HttpResponse& response) const {
    response.headers.emplace_back("Content-Security-Policy", policy_);
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
    response.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
}

// Returns false before it changes the response, so that Respond can still make it a 404.
bool WebView::ServeFile(const std::string& path, HttpResponse& response) const {
    // Drops the leading slash, since the table's names have none. The path must have at least one
    // character: substr throws on an empty one.
    std::string_view name = path == "/" ? std::string_view("index.html") : std::string_view(path).substr(1);
    const WebFile* file = FindFile(name);
    if (file == nullptr) return false;
    response.status = 200;
    response.contentType = ContentType(name);
    // Both / and /index.html get the prepared page; the bytes in the table still have empty
    // attributes.
    response.body = name == "index.html" ? page_ : std::string(file->bytes);
    // The world and its libraries change only with the program: a day.
    bool lasting = name.rfind("world/", 0) == 0 || name.rfind("lib/", 0) == 0;
    response.headers.emplace_back("Cache-Control", lasting ? "max-age=86400" : "no-cache");
    return true;
}

void WebView::Metrics(HttpResponse& response) {
    MetricsText out;
    long long reports = -1;
    std::string error;
    bool up = probe_.Ask(std::chrono::milliseconds(0)).healthy;  // before a store is held: the check takes one
    StorePool::Lease store = stores_.Borrow(error);
    // False when no store could be borrowed or the count failed. The number of reports is then
    // left out altogether, so that no false figure is recorded.
    bool counted = store && store->Count(reports, error);
    out.Family("vextal_store_up", "gauge", "1 when the store answers, 0 when it does not.");
    // Needs both: a count that worked just now and a good verdict from the probe.
    out.Sample("vextal_store_up", static_cast<int64_t>(counted && up));
    if (counted) {
        out.Family("vextal_store_reports", "gauge", "Reports stored.");
        out.Sample("vextal_store_reports", static_cast<int64_t>(reports));
    }
    out.Family("vextal_store_bytes", "gauge", "Bytes the database takes; -1 when it cannot tell.");
    out.Sample("vextal_store_bytes", store ? store->Bytes() : -1);
    response.status = 200;
    response.contentType = kMetricsContentType;
    response.body = std::move(out.text());
}

// The store answers when it reads its newest report, not merely when it
// opens. One more store than the server has threads is always left for it.
bool WebView::Check(std::string& why) {
    StorePool::Lease store = stores_.Borrow(why);
    ReportQuery newest;
    newest.limit = 1;
    // The order matters: the lease is tested before it is used, and the first step to fail leaves
    // its reason in why. The callback stops at the first report and notes nothing, so a store
    // without reports passes as long as the query itself succeeds.
    return store && store->Healthy(why) && store->Query(newest, [](const StoredReport&) { return false; }, why);
}

void WebView::Health(HttpResponse& response) {
    HealthVerdict verdict = probe_.Ask(std::chrono::milliseconds(0));
    if (verdict.healthy) {
        response.Text(200, "ok");
    } else {
        response.Text(503, "the store does not answer: " + verdict.why);
    }
}

void WebView::Api(const HttpRequest& request, HttpResponse& response) {
    const std::string& path = request.path;
    enum class Api { Reports, Summary, Activity, Filters, None };
    Api api = path == "/api/reports"    ? Api::Reports
              : path == "/api/summary"  ? Api::Summary
              : path == "/api/activity" ? Api::Activity
              : path == "/api/filters"  ? Api::Filters
                                        : Api::None;
    // Decided before a store is borrowed, so unknown paths take none from the pool.
    if (api == Api::None) return response.Text(404, "not found");
    std::string error;
    // Held until the function returns, so the store stays this request's own while the answer is
    // written.
    StorePool::Lease store = stores_.Borrow(error);
    if (!store) {
        response.status = 503;
        response.contentType = "application/json; charset=utf-8";
        response.body = "{\"error\":";
        // The store's error text is data like any other and is escaped for the page.
        AppendWebJsonString(response.body, "the store does not answer: " + error);
        response.body += "}\n";
        return;
    }
    switch (api) {
        case Api::Reports: return AnswerReports(*store, request, clock_(), response);
        // The cache belongs to the view, so summaries asked for by different requests share it.
        // The clock is read once for each request.
        case Api::Summary: return AnswerSummary(*store, request, clock_(), response, &summary_);
        case Api::Activity: return AnswerActivity(*store, request, clock_(), response);
        case Api::Filters: return AnswerFilters(*store, response);
        case Api::None: break;
    }
}

void WebView::Respond(const HttpRequest& request, HttpResponse& response) {
    // Comes first so that errors and unknown paths carry the headers too.
    Secure(response);
    const std::string& path = request.path;
    if (path.rfind("/api/", 0) == 0) {
        // Set here for the whole API, so its 400, 404 and 503 answers are not stored either.
        response.headers.emplace_back("Cache-Control", "no-store");
        Api(request, response);
    } else if (path == "/metrics") {
        Metrics(response);
    } else if (path == "/healthz") {
        Health(response);
    } else if (!ServeFile(path, response)) {
        response.Text(404, "not found");
    }
}
