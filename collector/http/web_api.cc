/*
 * Answers the JSON endpoints from a ReportStore. An answer that takes parameters checks them first
 * and refuses bad ones with 400; it then reads the store, refuses with 503 if that fails, and
 * builds the body as one string handed to the response at the end. The filter lists are the
 * exception: they are answered even when the store fails. Text from the store or the request is
 * written through AppendWebJsonString, and the lists of reports, stations and bands stop at set
 * sizes so that an answer stays bounded.
 */
#include "web_api.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include "band.h"
#include "escape.h"
#include "filters.h"
#include "report_line.h"
#include "user_values.h"

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr size_t kMaxFilterNames = 200;

void AppendNumber(std::string& out, long long value) {
    char digits[24];
    out.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// Replaces the response's status, type and body with a JSON error. The reason may quote the
// request's own text or the store's, so it is escaped like any other.
void Refuse(HttpResponse& response, int status, std::string_view why) {
    response.status = status;
    response.contentType = kJson;
    response.body = "{\"error\":";
    AppendWebJsonString(response.body, why);
    response.body += "}\n";
}

std::string Quoted(std::string_view text) {
    std::string quoted = "'";
    AppendShown(quoted, text);
    return quoted + "'";
}

// Whether every parameter is one the answer takes, so that a misspelt
// one (calsign) is refused rather than left out of a search in silence.
bool OnlyKnownParameters(const HttpRequest& request, std::initializer_list<std::string_view> known,
                         std::string& error) {
    for (const auto& [name, value] : request.parameters) {
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        error = "unknown parameter " + Quoted(name) + ": this takes";
        // Lists what is allowed, so that for activity the message ends in "this takes since,
        // until".
        for (std::string_view each : known) error.append(each == *known.begin() ? " " : ", ").append(each);
        return false;
    }
    return true;
}

// A time as --since takes it; absent: fallback.
bool TimeParameter(const HttpRequest& request, const char* name, int64_t now, int64_t fallback, int64_t& time,
                   std::string& error) {
    const std::string* text = request.Parameter(name);
    // A parameter given without a value counts as not given: "since=" gets the default, not an
    // error.
    if (text == nullptr || text->empty()) {
        time = fallback;
        return true;
    }
    if (ParseSince(*text, now, time)) return true;
    error = std::string(name) + ": " + Quoted(*text) + " is no time: give 2026-12-18T10:00:00Z, seconds, or 2h";
    return false;
}

// [since, until): until defaults to the end of this second, since to a
// default span before it; a longer span than kMaxSpanSeconds is refused.
bool SpanParameters(const HttpRequest& request, int64_t now, int64_t& since, int64_t& until, std::string& error) {
    // The end comes first because the default of since is counted back from it. With now at
    // 1000000 and neither given, until is 1000001, which takes in the current second as the end is
    // exclusive, and since is 913601.
    if (!TimeParameter(request, "until", now, now + 1, until, error)) return false;
    int64_t before, span;  // times far from now must not overflow
    // An until near the lowest int64_t has no time a whole span before it, so the default becomes
    // the earliest time there is.
    if (__builtin_sub_overflow(until, kDefaultSpanSeconds, &before)) before = INT64_MIN;
    if (!TimeParameter(request, "since", now, before, since, error)) return false;
    if (since >= until) {
        error = "since must come before until";
        return false;
    }
    // Since is before until here, so the difference is positive, and one too large for int64_t is
    // longer than any span allowed: overflow is refused like a long span.
    if (__builtin_sub_overflow(until, since, &span) || span > kMaxSpanSeconds) {
        error = "the span from since to until is longer than " + std::to_string(kMaxSpanSeconds / 86400) + " days";
        return false;
    }
    return true;
}

bool NumberParameter(const HttpRequest& request, const char* name, long long low, long long high, long long fallback,
                     long long& number, std::string& error) {
    const std::string* text = request.Parameter(name);
    if (text == nullptr || text->empty()) {
        number = fallback;
        return true;
    }
    auto [end, failure] = std::from_chars(text->data(), text->data() + text->size(), number);
    // from_chars stops at the first character it cannot use, so "12x" yields 12 and the check on
    // end refuses it. A number too large for long long comes back as a failure.
    if (failure == std::errc() && end == text->data() + text->size() && number >= low && number <= high) return true;
    error = std::string(name) + ": " + Quoted(*text) + " is not a number from " + std::to_string(low) + " to " +
            std::to_string(high);
    return false;
}

// Absent and empty parameters come out alike, as empty text.
std::string TextParameter(const HttpRequest& request, const char* name) {
    const std::string* text = request.Parameter(name);
    return text != nullptr ? *text : std::string();
}

// The object a store keeps as JSON text, written again with every key and
// value escaped here: whatever wrote it, nothing in it reaches a page raw.
bool AppendPairs(simdjson::dom::parser& parser, std::string_view json, std::string& out) {
    simdjson::dom::object object;
    // The parsed object lives in the parser until its next parse, so it has to be written out
    // before the same parser is used again. Text that is not JSON, or is not an object at the top,
    // ends here with nothing written.
    if (parser.parse(json.data(), json.size()).get_object().get(object)) return false;
    size_t start = out.size();
    out += '{';
    bool first = true;
    for (simdjson::dom::key_value_pair member : object) {
        std::string_view value;
        // One value that is not a string spoils the whole object: out is cut back to its old
        // length, so no half-written object stays behind.
        if (member.value.get_string().get(value)) {
            out.resize(start);
            return false;
        }
        if (!first) out += ',';
        first = false;
        AppendWebJsonString(out, member.key);
        out += ':';
        AppendWebJsonString(out, value);
    }
    out += '}';
    return true;
}

// Appends a report as one JSON object to the caller's string, which must outlive the writer. The
// parser is kept from row to row so that its buffers are reused.
class ReportWriter {
public:
    explicit ReportWriter(std::string& out) : out_(out) {}
    // False when the report's stored pairs are damaged; nothing is written then.
    bool Write(const StoredReport& report);

private:
    std::string& out_;
    simdjson::dom::parser parser_;
    UtcTimes times_;
};

bool ReportWriter::Write(const StoredReport& report) {
    size_t start = out_.size();
    out_ += "{\"id\":";
    AppendNumber(out_, report.id);
    out_.append(",\"received\":\"").append(times_.Text(report.received)).append("\",\"time\":\"");
    out_.append(times_.Text(report.time)).append("\",\"sender\":");
    AppendWebJsonString(out_, report.sender);
    out_ += ",\"station\":";
    if (!AppendPairs(parser_, report.station, out_)) {
        // AppendPairs has taken back its own part; this takes back the fields before it too, which
        // the caller relies on when it removes its comma.
        out_.resize(start);
        return false;
    }
    out_ += ",\"callsign\":";
    AppendWebJsonString(out_, report.callsign);
    out_ += ",\"flags\":";
    AppendNumber(out_, report.flags);
    out_ += ",\"band\":";
    AppendWebJsonString(out_, report.band);
    out_ += ",\"mode\":";
    AppendWebJsonString(out_, report.mode);
    out_ += ",\"info\":";
    if (!AppendPairs(parser_, report.info, out_)) {
        out_.resize(start);
        return false;
    }
    out_ += '}';
    return true;
}

void Answer(HttpResponse& response, std::string body) {
    response.status = 200;
    response.contentType = kJson;
    response.body = std::move(body);
}

}  // namespace

void AnswerReports(ReportStore& store, const HttpRequest& request, int64_t now, HttpResponse& response) {
    ReportQuery query;
    long long after = 0;
    std::string error;
    // The checks run in order and stop at the first that fails, so error holds that one's reason.
    // Band and mode come last, after the checks that need no store.
    if (!OnlyKnownParameters(request, {"callsign", "station", "band", "mode", "since", "until", "limit", "after"},
                             error) ||
        !SpanParameters(request, now, query.since, query.until, error) ||
        !NumberParameter(request, "limit", 1, kMaxReportsAnAnswer, kDefaultReportsAnAnswer, query.limit, error) ||
        !NumberParameter(request, "after", 0, INT64_MAX, 0, after, error) ||
        !ResolveBand(store, TextParameter(request, "band"), query.band, error) ||
        !ResolveMode(store, TextParameter(request, "mode"), query.mode, error)) {
        return Refuse(response, 400, error);
    }
    query.afterId = after;
    query.callsign = TextParameter(request, "callsign");
    query.station = TextParameter(request, "station");
    long long wanted = query.limit;
    ++query.limit;  // one more than asked for tells whether there are more
    std::string body = "{\"reports\":[";
    ReportWriter writer(body);
    long long written = 0, damaged = 0, given = 0;
    bool full = false;
    // Returns false once there are enough rows or bytes. With limit 100 the store is asked for
    // 101: if the 101st arrives it is not written, but given reaches 101 and more becomes true;
    // with just 100 to give, given stays at 100 and more is false.
    bool read = store.Query(query, [&](const StoredReport& report) {
        ++given;
        // The size is tested before a row is written, so the answer can pass kMaxReportsBytes by
        // about one report, and full is set only when a further report was at hand.
        if (written == wanted || (full = body.size() >= kMaxReportsBytes)) return false;
        if (written > 0) body += ',';
        if (writer.Write(report)) {
            ++written;
        } else {
            // Write left the body as it found it, so the last character is the comma put there for
            // this report.
            if (written > 0) body.pop_back();
            ++damaged;
        }
        return true;
    }, error);
    if (!read) return Refuse(response, 503, "the store does not answer: " + error);
    // The store gave all it was asked for, or the answer grew full before:
    // there are more (or, past damaged ones, may be).
    bool more = given == query.limit || full;
    body.append("],\"more\":").append(more ? "true" : "false").append(",\"damaged\":");
    AppendNumber(body, damaged);
    body += "}\n";
    Answer(response, std::move(body));
}

namespace {

// A list of the summary's, its rows from offset on, as many as fit.
void AppendRows(std::string& body, const char* name, const char* key, const std::vector<SummaryRow>& list,
                long long offset, long long limit, size_t budget) {
    body.append(",\"").append(name).append("\":[");
    size_t start = body.size();
    long long shown = 0;
    // The offset is capped at the list's length before it becomes a size_t, so one past the end
    // gives an empty list: offset 150 into 120 rows starts at 120. The budget is tested before
    // each row, so the last row may go over it.
    for (size_t i = static_cast<size_t>(std::min<long long>(offset, static_cast<long long>(list.size())));
         i < list.size() && shown < limit && body.size() - start < budget; ++i, ++shown) {
        if (shown > 0) body += ',';
        body.append("{\"").append(key).append("\":");
        AppendWebJsonString(body, list[i].name);
        body += ",\"lastHour\":";
        AppendNumber(body, list[i].lastHour);
        body += ",\"lastDay\":";
        AppendNumber(body, list[i].lastDay);
        body += '}';
    }
    // Counts the whole list, not the rows shown, so a reader can tell how far the offsets go.
    body.append("],\"").append(name).append("Count\":");
    AppendNumber(body, static_cast<long long>(list.size()));
}

}  // namespace

bool SummaryCache::Get(ReportStore& store, int64_t now, Summary& summary, std::string& error) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A summary made at 100 still answers at 101 and is renewed at 102. A clock set back renews it
    // too. INT64_MIN is tested first so that the subtraction cannot overflow.
    if (at_ == INT64_MIN || now < at_ || now - at_ >= kSummarySeconds) {
        Summary fresh;
        // On failure the kept summary and its time stay as they were but are not handed out, so a
        // stale one is never passed off as current.
        if (!store.Summarize(now, fresh, error)) return false;
        summary_ = std::move(fresh);
        at_ = now;
    }
    // Copied while the lock is held, as another thread may replace the kept summary once it is
    // released.
    summary = summary_;
    return true;
}

void AnswerSummary(ReportStore& store, const HttpRequest& request, int64_t now, HttpResponse& response,
                   SummaryCache* cache) {
    long long limit, offset;
    std::string error;
    if (!OnlyKnownParameters(request, {"limit", "offset"}, error) ||
        !NumberParameter(request, "limit", 1, kMaxSummaryRows, kDefaultSummaryRows, limit, error) ||
        !NumberParameter(request, "offset", 0, INT64_MAX, 0, offset, error)) {
        return Refuse(response, 400, error);
    }
    Summary summary;
    bool read = cache != nullptr ? cache->Get(store, now, summary, error) : store.Summarize(now, summary, error);
    if (!read) return Refuse(response, 503, "the store does not answer: " + error);
    UtcTimes times;
    std::string body = "{\"now\":\"" + std::string(times.Text(now)) + "\",\"offset\":";
    AppendNumber(body, offset);
    // The most in the last day first; each list has half the room.
    AppendRows(body, "stations", "station", summary.stations, offset, limit, kMaxSummaryBytes / 2);
    AppendRows(body, "bands", "band", summary.bands, offset, limit, kMaxSummaryBytes / 2);
    body += "}\n";
    Answer(response, std::move(body));
}

namespace {

// The rows of the bands with the most reports, and a row an hour, of band
// "" with others set, for the rest.
struct ActivityCut {
    std::vector<ActivityRow> rows;
    std::vector<bool> others;
    size_t bandsOut = 0;
};

// Ranks bands by their total over the whole span, not hour by hour, so a band is either kept
// throughout or summed into the rest throughout. In the result, rows and others have the same
// length and go by the same index.
ActivityCut CutBands(std::vector<ActivityRow> rows) {
    std::unordered_map<std::string, long long> totals;
    for (const ActivityRow& row : rows) totals[row.band] += row.reports;
    ActivityCut cut;
    if (totals.size() <= kMaxActivityBands) {
        cut.rows = std::move(rows);
        cut.others.assign(cut.rows.size(), false);
        return cut;
    }
    std::vector<std::pair<long long, std::string>> ranked;
    // Totals are negated so that ascending order puts the largest first. Equal totals fall to the
    // band's name, which makes the choice the same for the same rows.
    for (auto& [band, reports] : totals) ranked.emplace_back(-reports, band);
    std::sort(ranked.begin(), ranked.end());
    std::unordered_map<std::string, bool> kept;
    for (size_t i = 0; i < ranked.size(); ++i) kept[ranked[i].second] = i < kMaxActivityBands;
    // The early return has dealt with shorter lists, so this cannot wrap: 20 bands leave 4 out.
    cut.bandsOut = ranked.size() - kMaxActivityBands;
    // Rows come oldest first: an hour's others follow its kept bands.
    for (size_t i = 0; i < rows.size();) {
        // The inner loop takes at least the row it starts on, so the outer one moves forward each
        // time. An hour's rows must be adjacent; were they split, the hour could get several rows
        // of others.
        int64_t hour = rows[i].hour;
        long long others = 0;
        for (; i < rows.size() && rows[i].hour == hour; ++i) {
            if (kept[rows[i].band]) {
                cut.rows.push_back(std::move(rows[i]));
                cut.others.push_back(false);
            } else {
                others += rows[i].reports;
            }
        }
        if (others > 0) {
            cut.rows.push_back({hour, "", others});
            cut.others.push_back(true);
        }
    }
    return cut;
}

}  // namespace

void AnswerActivity(ReportStore& store, const HttpRequest& request, int64_t now, HttpResponse& response) {
    int64_t since, until;
    std::string error;
    if (!OnlyKnownParameters(request, {"since", "until"}, error) || !SpanParameters(request, now, since, until, error)) {
        return Refuse(response, 400, error);
    }
    std::vector<ActivityRow> rows;
    if (!store.Activity(since, until, rows, error)) return Refuse(response, 503, "the store does not answer: " + error);
    ActivityCut cut = CutBands(std::move(rows));
    UtcTimes times;
    std::string body = "{\"since\":\"";
    body.append(times.Text(since)).append("\",\"until\":\"").append(times.Text(until)).append("\",\"hours\":[");
    for (size_t i = 0; i < cut.rows.size(); ++i) {
        if (i > 0) body += ',';
        body.append("{\"hour\":\"").append(times.Text(cut.rows[i].hour)).append("\",\"band\":");
        // Null marks the summed rest and keeps it apart from a band that is itself empty, which is
        // written as an empty string.
        if (cut.others[i]) {
            body += "null";
        } else {
            AppendWebJsonString(body, cut.rows[i].band);
        }
        body += ",\"reports\":";
        AppendNumber(body, cut.rows[i].reports);
        body += '}';
    }
    body += "],\"otherBands\":";
    AppendNumber(body, static_cast<long long>(cut.bandsOut));
    body += "}\n";
    Answer(response, std::move(body));
}

void AnswerFilters(ReportStore& store, HttpResponse& response) {
    std::vector<std::string> bands, modes;
    std::string error;
    // A failure is not refused here: the table's bands are still worth giving, and known tells the
    // reader that the stored names could not all be read. If the bands fail, the modes are not
    // asked for.
    bool known = store.Names(NameKind::Band, bands, error) && store.Names(NameKind::Mode, modes, error);
    std::string body = "{\"bands\":[";
    bool first = true;
    // Shares first with the code below, which must set it to true again before each list, or that
    // list would open with a comma.
    auto add = [&](std::string_view name) {
        if (!first) body += ',';
        first = false;
        AppendWebJsonString(body, name);
    };
    for (const char* band : AmateurBands()) add(band);
    // Bands of reports beside the table's, and modes, a bounded list each.
    auto sorted = [](std::vector<std::string> names) {
        names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
        std::sort(names.begin(), names.end());
        // Cut after sorting, so that the first names in order remain, whatever order the store
        // gave them in.
        if (names.size() > kMaxFilterNames) names.resize(kMaxFilterNames);
        return names;
    };
    body += "],\"storedBands\":[";
    first = true;
    for (const std::string& band : sorted(bands)) add(band);
    body += "],\"modes\":[";
    first = true;
    for (const std::string& mode : sorted(modes)) add(mode);
    body.append("],\"known\":").append(known ? "true" : "false").append("}\n");
    Answer(response, std::move(body));
}
