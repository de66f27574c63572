/*
 * Drives the web pages and the JSON API from request to response without a socket, a database or
 * the real time. Request builds what the server would pass on, and Get sends it through a WebView
 * over a FakeStore, with the clock held at kNow. The store answers from the fields a test has set
 * and records the report queries that reach it. The tests then check both ends: status, headers
 * and parsed body on one side, and on the other the query as the store received it. Fields of the
 * store must be set before Get is called, since the answer is complete when it returns.
 */
#include "web_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <optional>

#include "user_values.h"
#include "web_view.h"

namespace {

// A store that answers from reports given to it, or fails, and keeps what
// it was asked.
class FakeStore : public ReportStore {
public:
    // The strings come before the two numbers, so the brace lists in the tests follow this order
    // and not that of StoredReport. station and info hold JSON text, not plain words.
    struct Kept {
        std::string sender, stationCallsign, station, callsign, band, mode, info;
        int64_t received, id;
    };
    std::deque<Kept> reports;  // newest first, as a store gives them
    // Makes the queries, the count and the health check fail with one shared error text, and Bytes
    // answer -1. Names does not look at it.
    bool failing = false;
    // A query is recorded before failing is looked at, so an empty list proves that no query was
    // made, not merely that none succeeded.
    std::vector<ReportQuery> queries;
    std::vector<SummaryRow> stations = {{"W1AW", 2, 5}, {"<b>", 0, 1}};
    std::vector<ActivityRow> activity;  // empty: two rows of since's hours
    // Unset and empty differ: unset hands the question to ReportStore::Names, while an empty list
    // is a definite answer that no report kept has a name of that kind.
    std::optional<std::vector<std::string>> bands, modes;  // of the reports kept; none: it cannot tell

    StoreResult Store(StoreBatch&, std::string&) override { return StoreResult::Failed; }
    bool Prune(int64_t, size_t, size_t&, std::string&) override { return false; }
    // Applies no filter but the limit: callsign, band and times are ignored. A test of filtering
    // must therefore look at the recorded query, not at the reports that come back.
    bool Query(const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
               std::string& error) override {
        queries.push_back(query);
        if (failing) return Fail(error);
        long long given = 0;
        for (const Kept& r : reports) {
            // Compares before counting up, so a limit of 3 hands over three reports and stops at
            // the fourth.
            if (given++ == query.limit) break;
            // The time of each report is set 3 seconds before it was received, so that a test can
            // tell the two apart: kNow - 10 gives 07:59:50 received and 07:59:47 as its time. A
            // false from the callback ends the reading, which still counts as a success.
            if (!each({r.received, r.sender, r.stationCallsign, r.station, r.callsign, 0x81, r.received - 3, r.band,
                       r.mode, r.info, r.id})) {
                break;
            }
        }
        return true;
    }
    bool Summarize(int64_t, Summary& summary, std::string& error) override {
        if (failing) return Fail(error);
        summary.stations = stations;
        summary.bands = {{"20m", 2, 6}};
        return true;
    }
    bool Activity(int64_t since, int64_t, std::vector<ActivityRow>& rows, std::string& error) override {
        if (failing) return Fail(error);
        rows = activity;
        // Integer division rounds since down to its hour. For kNow - 7200 the rows fall at 06:00
        // and 07:00; the second has an empty band, as of reports that name none.
        if (rows.empty()) rows = {{since / 3600 * 3600, "20m", 4}, {since / 3600 * 3600 + 3600, "", 1}};
        return true;
    }
    bool Names(NameKind kind, std::vector<std::string>& names, std::string& error) override {
        const auto& kept = kind == NameKind::Band ? bands : modes;
        // Falls back to the base class, so that its own answer for a store without such lists is
        // what the tests see.
        if (!kept) return ReportStore::Names(kind, names, error);
        names = *kept;
        return true;
    }
    bool Count(long long& count, std::string& error) override {
        if (failing) return Fail(error);
        count = static_cast<long long>(reports.size());
        return true;
    }
    // Fail returns false, so this both fills the error and gives the result when the store is
    // failing.
    bool Healthy(std::string& error) override { return !failing || Fail(error); }
    int64_t Bytes() override { return failing ? -1 : 4096; }

private:
    static bool Fail(std::string& error) {
        error = "disk I/O error";
        return false;
    }
};

// Exactly 500,000 hours after the epoch, so kNow less a whole number of hours is itself the start
// of an hour, and the expected rows need no rounding.
constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

HttpRequest Request(std::string path, std::vector<std::pair<std::string, std::string>> parameters = {}) {
    HttpRequest request;
    request.path = std::move(path);
    request.parameters = std::move(parameters);
    return request;
}

// Makes a new view for each request, so the summary cache a view holds cannot carry over. Tests
// rely on this when they change the store between two calls and expect the second answer to show
// it.
HttpResponse Get(FakeStore& store, const HttpRequest& request) {
    WebView view(store, [] { return kNow; }, "");
    HttpResponse response;
    view.Respond(request, response);
    return response;
}

// Gives the first header of that name, compared with its exact case, and an empty string when
// there is none.
std::string Header(const HttpResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return "";
}

TEST(WebApi, WritesEveryTextOfADatagramEscapedForJsonAndHtml) {
    FakeStore store;
    // The text already contains an HTML entity. It has to come back as those same five characters,
    // so neither writing nor reading may decode it.
    const std::string hostile = "<img src=x onerror=alert(1)>\"'\xE2\x80\xAE&amp;";
    // The pairs are JSON with escapes of their own, and one key has a bare angle bracket. Copying
    // that text into the answer would let the bracket through, so the search of the body below
    // also shows that the pairs are written anew.
    store.reports.push_back({"127.0.0.1:4000", "W1AW", R"({"callsign":"W1AW","note":"<\/script>"})", hostile, "20m",
                             "FT8", R"({"locator":"FN42","x<":"a&b\u2066"})", kNow - 10, 7});
    HttpResponse response = Get(store, Request("/api/reports"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(Header(response, "Cache-Control"), "no-store");
    // Nothing in the body could open markup or turn text around, wherever it is read...
    for (const char* raw : {"<", ">", "&", "\xE2\x80\xAE", "\xE2\x81\xA6"}) {
        EXPECT_EQ(response.body.find(raw), std::string::npos) << raw << " in " << response.body;
    }
    // ...and every text reads back as it came.
    auto answer = nlohmann::json::parse(response.body);
    // The comparisons from here on are made on parsed values, where the escapes are undone. The
    // search above had to run on the raw body for the same reason.
    const auto& report = answer["reports"][0];
    EXPECT_EQ(report["callsign"], hostile);
    EXPECT_EQ(report["id"], 7);
    EXPECT_EQ(report["received"], "2027-01-15T07:59:50Z");
    EXPECT_EQ(report["time"], "2027-01-15T07:59:47Z");
    EXPECT_EQ(report["flags"], 0x81);
    EXPECT_EQ(report["band"], "20m");
    EXPECT_EQ(report["mode"], "FT8");
    EXPECT_EQ(report["sender"], "127.0.0.1:4000");
    EXPECT_EQ(report["station"], (nlohmann::json{{"callsign", "W1AW"}, {"note", "</script>"}}));
    EXPECT_EQ(report["info"], (nlohmann::json{{"locator", "FN42"}, {"x<", "a&b\xE2\x81\xA6"}}));
    EXPECT_EQ(answer["more"], false);
    EXPECT_EQ(answer["damaged"], 0);
}

TEST(WebApi, AsksTheStoreWhatTheParametersSay) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> parameters;
        // In order: callsign, station, band, mode, since, until, the id to start after, and limit.
        // The limit expected is one above that of the request, 1001 for 1000, so that one row too
        // many can show that more exist. Without a parameter until is kNow + 1. A since of 2h
        // counts back from the clock, but a since left out counts back from until: with until at
        // 1d it becomes kNow - 2 * 86400. The mode is put in capitals while the callsign stays as
        // typed.
        ReportQuery expected;
    } cases[] = {
        {{}, {"", "", "", "", kNow + 1 - kDefaultSpanSeconds, kNow + 1, 0, kDefaultReportsAnAnswer + 1}},
        {{{"callsign", "k1abc"}, {"station", "W1AW"}, {"band", "20m"}, {"mode", "ft8"}, {"since", "2h"},
          {"limit", "1000"}},
         {"k1abc", "W1AW", "20m", "FT8", kNow - 7200, kNow + 1, 0, 1001}},
        {{{"since", "2027-01-15T07:00:00Z"}, {"until", "1799999000"}, {"after", "41"}, {"limit", "1"}},
         {"", "", "", "", kNow - 3600, kNow - 1000, 41, 2}},
        {{{"until", "1d"}}, {"", "", "", "", kNow - 2 * 86400, kNow - 86400, 0, kDefaultReportsAnAnswer + 1}},
        // A band in any case or as a frequency, named as the store names it.
        {{{"band", "20M"}}, {"", "", "20m", "", kNow + 1 - kDefaultSpanSeconds, kNow + 1, 0, kDefaultReportsAnAnswer + 1}},
        {{{"band", "14074000"}}, {"", "", "20m", "", kNow + 1 - kDefaultSpanSeconds, kNow + 1, 0, kDefaultReportsAnAnswer + 1}},
        {{{"band", "13mhz"}}, {"", "", "13MHz", "", kNow + 1 - kDefaultSpanSeconds, kNow + 1, 0, kDefaultReportsAnAnswer + 1}},
        {{{"band", "14.074"}}, {"", "", "14.074", "", kNow + 1 - kDefaultSpanSeconds, kNow + 1, 0, kDefaultReportsAnAnswer + 1}},
    };
    for (const Case& c : cases) {
        // A new store for each case keeps the count of queries at this request's own.
        FakeStore store;
        ASSERT_EQ(Get(store, Request("/api/reports", c.parameters)).status, 200);
        ASSERT_EQ(store.queries.size(), 1u);
        const ReportQuery& asked = store.queries[0];
        const ReportQuery& want = c.expected;
        // Compared field by field, so a failure names the field that differs.
        EXPECT_EQ(asked.callsign, want.callsign);
        EXPECT_EQ(asked.station, want.station);
        EXPECT_EQ(asked.band, want.band);
        EXPECT_EQ(asked.mode, want.mode);
        EXPECT_EQ(asked.since, want.since);
        EXPECT_EQ(asked.until, want.until);
        EXPECT_EQ(asked.afterId, want.afterId);
        EXPECT_EQ(asked.limit, want.limit);
    }
}

TEST(WebApi, RefusesParametersOutsideItsLimitsWithoutAskingTheStore) {
    struct Case {
        // The cases take both ends of a range where they can: 0 and 1001 fall just outside 1 to
        // 1000. A since of 0 is a valid time, the epoch, and is refused for the length of the span
        // instead; 1900000000 lies after the default until. A misspelt name is an error too, since
        // ignoring it would return unfiltered reports as if they had matched.
        std::string path, name, value, error;
    } cases[] = {
        {"/api/reports", "limit", "0", "limit: '0' is not a number from 1 to 1000"},
        {"/api/reports", "limit", "1001", "limit: '1001' is not a number from 1 to 1000"},
        {"/api/reports", "limit", "10x", "limit: '10x' is not a number from 1 to 1000"},
        {"/api/reports", "after", "-1", "after: '-1' is not a number from 0 to 9223372036854775807"},
        {"/api/reports", "since", "yesterday", "since: 'yesterday' is no time: give 2026-12-18T10:00:00Z, seconds, or 2h"},
        {"/api/activity", "since", "2026-11-49T00:00:00Z",
         "since: '2026-11-49T00:00:00Z' is no time: give 2026-12-18T10:00:00Z, seconds, or 2h"},
        {"/api/reports", "since", "32d", "the span from since to until is longer than 31 days"},
        {"/api/reports", "since", "0", "the span from since to until is longer than 31 days"},
        {"/api/reports", "until", "-5", "until: '-5' is no time: give 2026-12-18T10:00:00Z, seconds, or 2h"},
        {"/api/activity", "since", "1900000000", "since must come before until"},
        {"/api/activity", "until", "<script>", "until: '<script>' is no time: give 2026-12-18T10:00:00Z, seconds, or 2h"},
        {"/api/reports", "calsign", "K1ABC",
         "unknown parameter 'calsign': this takes callsign, station, band, mode, since, until, limit, after"},
        {"/api/summary", "since", "1h", "unknown parameter 'since': this takes limit, offset"},
        {"/api/activity", "<b>", "", "unknown parameter '<b>': this takes since, until"},
    };
    for (const Case& c : cases) {
        FakeStore store;
        HttpResponse response = Get(store, Request(c.path, {{c.name, c.value}}));
        EXPECT_EQ(response.status, 400) << c.value;
        EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
        // The message repeats what the client sent, so the parsed text must equal it exactly,
        // while the raw body checked next must hold no bare angle bracket.
        EXPECT_EQ(nlohmann::json::parse(response.body)["error"], c.error);
        EXPECT_EQ(response.body.find('<'), std::string::npos) << response.body;
        EXPECT_TRUE(store.queries.empty());
    }
}

TEST(WebApi, SaysWhenTheLimitCutTheAnswerAndSkipsDamagedReports) {
    FakeStore store;
    // Counts down to keep the newest first. Only report 3 has info that does not parse.
    for (int64_t id = 4; id >= 1; --id) {
        store.reports.push_back({"s", "W1AW", "{}", "K" + std::to_string(id), "", "", id == 3 ? "not json" : "{}",
                                 kNow - 10, id});
    }
    // A limit of 2 asks the store for three rows: K4, K3 and K2. K3 is dropped and counted as
    // damaged, K2 takes its place, and K1 is still to come, so more is true.
    auto answer = nlohmann::json::parse(Get(store, Request("/api/reports", {{"limit", "2"}})).body);
    ASSERT_EQ(answer["reports"].size(), 2u);
    EXPECT_EQ(answer["reports"][0]["callsign"], "K4");
    EXPECT_EQ(answer["reports"][1]["callsign"], "K2");  // K3's pairs are damaged
    EXPECT_EQ(answer["damaged"], 1);
    EXPECT_EQ(answer["more"], true);
    // Now five rows are asked for and four exist. Three can be shown, and more is false although
    // fewer came back than the limit: a damaged report is no sign of a further page.
    answer = nlohmann::json::parse(Get(store, Request("/api/reports", {{"limit", "4"}})).body);
    EXPECT_EQ(answer["reports"].size(), 3u);
    EXPECT_EQ(answer["more"], false);
}

TEST(WebApi, AnswersSummaryAndActivity) {
    FakeStore store;
    HttpResponse summary = Get(store, Request("/api/summary"));
    ASSERT_EQ(summary.status, 200);
    // Compares parsed objects, so the order of the keys does not matter, but a key missing or
    // added fails the test.
    EXPECT_EQ(nlohmann::json::parse(summary.body),
              nlohmann::json::parse(R"({"now":"2027-01-15T08:00:00Z","offset":0,"stations":[{"station":"W1AW",)"
                                    R"("lastHour":2,"lastDay":5},{"station":"<b>","lastHour":0,"lastDay":1}],)"
                                    R"("stationsCount":2,"bands":[{"band":"20m","lastHour":2,"lastDay":6}],)"
                                    R"("bandsCount":1})"));
    EXPECT_EQ(summary.body.find('<'), std::string::npos);
    // The span starts at 06:00, which the store's two default rows follow. The row without a band
    // keeps an empty string; null is kept for the sum of other bands, tested in BoundsEveryAnswer.
    HttpResponse activity = Get(store, Request("/api/activity", {{"since", "2h"}}));
    ASSERT_EQ(activity.status, 200);
    EXPECT_EQ(nlohmann::json::parse(activity.body),
              nlohmann::json::parse(R"({"since":"2027-01-15T06:00:00Z","until":"2027-01-15T08:00:01Z","hours":[)"
                                    R"({"hour":"2027-01-15T06:00:00Z","band":"20m","reports":4},)"
                                    R"({"hour":"2027-01-15T07:00:00Z","band":"","reports":1}],"otherBands":0})"));
}

// However many stations or bands are kept, an answer stays small: a page
// of rows, as many as fit, with the count of them all.
TEST(WebApi, BoundsEveryAnswer) {
    FakeStore store;
    store.stations.clear();
    // The counts fall from 50,000 to 1, so the rows are already in order of the busiest first and
    // the row at offset n is station Kn.
    for (int i = 0; i < 50000; ++i) store.stations.push_back({"K" + std::to_string(i), 1, 50000 - i});
    auto summary = nlohmann::json::parse(Get(store, Request("/api/summary")).body);
    EXPECT_EQ(summary["stations"].size(), static_cast<size_t>(kDefaultSummaryRows));
    EXPECT_EQ(summary["stationsCount"], 50000);
    EXPECT_EQ(summary["stations"][0]["station"], "K0");
    // Only ten rows are left after offset 49,990, so the page is short even though the limit would
    // allow 1000.
    summary = nlohmann::json::parse(Get(store, Request("/api/summary", {{"limit", "1000"}, {"offset", "49990"}})).body);
    EXPECT_EQ(summary["stations"].size(), 10u);
    EXPECT_EQ(summary["stations"][0]["station"], "K49990");
    EXPECT_EQ(summary["offset"], 49990);
    // Callsigns as long as a datagram allows, every byte escaped six times over.
    for (auto& row : store.stations) row.name = std::string(1100, '<');
    HttpResponse big = Get(store, Request("/api/summary", {{"limit", "1000"}}));
    // The body may pass the bound by up to 8,192 bytes, which is more than one such row takes. The
    // next check makes sure that the bound does not simply empty the list.
    EXPECT_LE(big.body.size(), kMaxSummaryBytes + 8192);
    EXPECT_GT(nlohmann::json::parse(big.body)["stations"].size(), 10u);
    EXPECT_EQ(Get(store, Request("/api/summary", {{"limit", "1001"}})).status, 400);
    // Reports of the largest pairs: the answer stops at its bound, and says there are more.
    for (int id = 1; id <= 1000; ++id) {
        // One pair whose value escapes to 6,600 bytes, so a thousand of these reports again come
        // to more than 6 MB.
        store.reports.push_back({"s", "W1AW", "{}", "K", "", "", R"({"x":")" + std::string(1100, '<') + R"("})",
                                 kNow - 10, id});
    }
    HttpResponse reports = Get(store, Request("/api/reports", {{"limit", "1000"}}));
    EXPECT_LE(reports.body.size(), kMaxReportsBytes + 8192);
    auto answer = nlohmann::json::parse(reports.body);
    EXPECT_LT(answer["reports"].size(), 1000u);
    EXPECT_EQ(answer["more"], true);
    // Bands beyond the busiest few are summed, a row an hour.
    for (int band = 0; band < 40; ++band) {
        // Two rows for each of 40 bands, from 100 reports an hour for B0 down to 61 for B39. The
        // busiest bands are therefore those with the lowest numbers.
        for (int64_t hour : {kNow - 7200, kNow - 3600}) store.activity.push_back({hour, "B" + std::to_string(band), 100 - band});
    }
    // The rows were added band by band; this puts the whole of the first hour before the second.
    // The order within an hour is left open, and the checks below do not depend on it.
    std::sort(store.activity.begin(), store.activity.end(), [](const ActivityRow& a, const ActivityRow& b) {
        return a.hour < b.hour;
    });
    auto activity = nlohmann::json::parse(Get(store, Request("/api/activity", {{"since", "3h"}})).body);
    EXPECT_EQ(activity["otherBands"], 40 - static_cast<int>(kMaxActivityBands));
    // For each of the two hours, the bands shown by name and one row for the sum of the rest.
    EXPECT_EQ(activity["hours"].size(), 2 * (kMaxActivityBands + 1));
    long long others = 0;
    for (const auto& row : activity["hours"]) {
        // A null band marks a summed row, which keeps it apart from reports whose band is empty.
        if (row["band"].is_null()) others += row["reports"].get<long long>();
    }
    long long expected = 0;
    // Each band left out adds its count once for each hour: B39 adds 2 * 61 = 122.
    for (int band = static_cast<int>(kMaxActivityBands); band < 40; ++band) expected += 2 * (100 - band);
    EXPECT_EQ(others, expected);
}

// A band or mode that no report can have is refused, naming those the
// collector knows, rather than finding nothing; one the store cannot tell
// of is asked as given.
TEST(WebApi, RefusesABandOrModeTheCollectorDoesNotKnow) {
    struct Case {
        std::string name, value;
        int status;
        // Which of the two is used depends on status: asked for 200, error for 400. The other
        // stays empty.
        std::string asked, error;  // the store's filter, or a part of the error
    } cases[] = {
        {"band", "21m", 400, "", "band '21m' is none the collector knows: give one of 2200m, 630m, 160m"},
        {"band", "20", 400, "", "(did you mean 20m?)"},
        {"band", "70", 400, "", "(did you mean 70cm?)"},
        {"band", "<b>", 400, "", "band '<b>' is none"},
        {"band", "20M", 200, "20m", ""},
        {"band", "13mhz", 200, "13MHz", ""},
        {"band", "13000000", 200, "13MHz", ""},
        {"band", "14.074 MHZ", 200, "14.074 MHz", ""},
        {"band", "15MHz", 400, "", "; or a band of reports kept beside them: 13MHz, \"14.074 MHz\""},
        {"mode", "ft8", 200, "FT8", ""},
        {"mode", "FT9", 400, "", "mode 'FT9' is none of the reports kept: give one of CW, FT8 (in any case)"},
    };
    for (const Case& c : cases) {
        FakeStore store;
        // 13MHz and 14.074 MHz are no names of the collector's own list but are accepted because
        // reports have them. That is why 13mhz is found here and 15MHz is refused. In the error
        // the name with a space is quoted, and the empty name is not offered.
        store.bands = {"20m", "13MHz", "14.074 MHz", ""};
        // Given out of order and with an empty name, so the expected error, CW before FT8 and
        // nothing else, shows that the list is sorted and the empty name dropped.
        store.modes = {"FT8", "CW", ""};
        HttpResponse response = Get(store, Request("/api/reports", {{c.name, c.value}}));
        EXPECT_EQ(response.status, c.status) << c.value << response.body;
        if (c.status == 200) {
            ASSERT_EQ(store.queries.size(), 1u);
            EXPECT_EQ(c.name == "band" ? store.queries[0].band : store.queries[0].mode, c.asked) << c.value;
        } else {
            // The store may be asked for its names to decide this, but must not be asked for
            // reports.
            EXPECT_TRUE(store.queries.empty());
            std::string error = nlohmann::json::parse(response.body)["error"];
            // Searches for a part only, as the whole message lists every band.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // Its modes are known to be none, while its bands are unset and so cannot be told. The two
    // cases must not give the same answer.
    FakeStore empty;
    empty.modes = std::vector<std::string>{};
    EXPECT_EQ(nlohmann::json::parse(Get(empty, Request("/api/reports", {{"mode", "cw"}})).body)["error"],
              "mode 'cw': no report kept has a mode yet");
    auto filters = nlohmann::json::parse(Get(empty, Request("/api/filters")).body);
    // The collector's own bands are listed even when the store cannot name those of its reports.
    EXPECT_EQ(filters["bands"].size(), 23u);
    EXPECT_EQ(filters["bands"][7], "20m");
    EXPECT_EQ(filters["known"], false);  // its bands cannot be told
}

TEST(WebApi, SaysWhenTheStoreDoesNotAnswer) {
    FakeStore store;
    store.failing = true;
    // One path for each kind of store call, as each has to pass the failure on by itself.
    for (const char* path : {"/api/reports", "/api/summary", "/api/activity"}) {
        HttpResponse response = Get(store, Request(path));
        EXPECT_EQ(response.status, 503) << path;
        EXPECT_EQ(nlohmann::json::parse(response.body)["error"], "the store does not answer: disk I/O error");
    }
    HttpResponse health = Get(store, Request("/healthz"));
    EXPECT_EQ(health.status, 503);
    // Plain text ends in a newline, which HttpResponse::Text adds.
    EXPECT_EQ(health.body, "the store does not answer: disk I/O error\n");
    HttpResponse metrics = Get(store, Request("/metrics"));
    // Metrics answer 200 even when the store is down: the failure is a value to be read, and an
    // error status would hide it.
    EXPECT_EQ(metrics.status, 200);
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    EXPECT_NE(metrics.body.find("\nvextal_store_up 0\n"), std::string::npos) << metrics.body;
    EXPECT_NE(metrics.body.find("\nvextal_store_bytes -1\n"), std::string::npos) << metrics.body;
    store.failing = false;
    // Adds three blank reports; only their number matters to the metrics.
    store.reports.resize(3);
    EXPECT_EQ(Get(store, Request("/healthz")).body, "ok\n");
    metrics = Get(store, Request("/metrics"));
    EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line : {"\nvextal_store_up 1\n", "\nvextal_store_reports 3\n", "\nvextal_store_bytes 4096\n"}) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    }
}

TEST(WebView, ServesItsOwnFilesUnderAStrictPolicy) {
    struct Case {
        std::string path;
        int status;
        // start is compared with the beginning of the body only, so the files can change further
        // down without touching this table.
        std::string contentType, start;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
        {"/app.js", 200, "text/javascript; charset=utf-8", "// The collector's page"},
        {"/style.css", 200, "text/css; charset=utf-8", ":root"},
        {"/favicon.svg", 200, "image/svg+xml", "<svg"},
        {"/../store.h", 404, "text/plain; charset=utf-8", "not found"},
        {"/api/nothing", 404, "text/plain; charset=utf-8", "not found"},
    };
    for (const Case& c : cases) {
        FakeStore store;
        HttpResponse response = Get(store, Request(c.path));
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.contentType, c.contentType) << c.path;
        EXPECT_EQ(response.body.substr(0, c.start.size()), c.start) << c.path;
        // Checked for the 404 cases as well, since the headers are set before the path is looked
        // at.
        EXPECT_EQ(Header(response, "Content-Security-Policy"),
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                  "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
        EXPECT_EQ(Header(response, "X-Frame-Options"), "DENY");
    }
}

TEST(WebView, LetsTheMapTakeTilesFromTheAddressGivenAlone) {
    FakeStore store;
    // Built directly because Get passes no tile address.
    WebView view(store, [] { return kNow; }, "https://tiles.example.org:8443/{z}/{x}/{y}.png?key=a");
    HttpResponse response;
    view.Respond(Request("/"), response);
    EXPECT_NE(response.body.find("data-tiles=\"https://tiles.example.org:8443/{z}/{x}/{y}.png?key=a\""),
              std::string::npos);
    // The semicolon in the text sought shows that the source ends after the port, with no path or
    // key from the tile address in the policy.
    EXPECT_NE(Header(response, "Content-Security-Policy").find("img-src 'self' https://tiles.example.org:8443;"),
              std::string::npos);
    struct Case {
        // A valid address is http or https, has a host without a placeholder in it, and names z, x
        // and y. Quotes and spaces are refused because the address is put unescaped into an
        // attribute of the page.
        std::string url;
        bool valid;
    } cases[] = {
        {"https://a.example/{z}/{x}/{y}.png", true},
        {"http://127.0.0.1:8080/tiles/{z}/{x}/{y}", true},
        {"https://a.example/{z}/{x}.png", false},
        {"ftp://a.example/{z}/{x}/{y}.png", false},
        {"https:///{z}/{x}/{y}", false},
        {"https://a.example/{z}/{x}/{y}\"onload=\"x", false},
        {"https://a.example/{z}/{x}/{y} data:", false},
        {"https://{s}.example/{z}/{x}/{y}", false},
        {"javascript:alert(1)//{z}{x}{y}", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidTileUrl(c.url), c.valid) << c.url;
}

}  // namespace
