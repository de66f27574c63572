// The commands that read the database back: query and summary.
#include <simdjson.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <vector>
#include <memory>
#include <string>

#include "commands.h"
#include "escape.h"
#include "filters.h"
#include "report_line.h"
#include "open_store.h"
#include "store.h"

namespace {

std::unique_ptr<ReportStore> OpenForReading(const CollectorOptions& options) {
    std::string error;
    std::unique_ptr<ReportStore> store = OpenStore(options.database, StoreAccess::Reading, error);
    if (store == nullptr) Say("cannot open the database '%s': %s", ShownDatabase(options.database).c_str(), error.c_str());
    return store;
}

// The pairs of a JSON object that the collector stored; the views are into parser.
bool ReadPairs(simdjson::dom::parser& parser, std::string_view json, TextPairs& pairs) {
    pairs.clear();
    simdjson::dom::object object;
    if (parser.parse(json.data(), json.size()).get_object().get(object)) return false;
    for (simdjson::dom::key_value_pair member : object) {
        std::string_view value;
        if (member.value.get_string().get(value)) return false;
        pairs.push_back({member.key, value});
    }
    return true;
}

}  // namespace

int Query(const CollectorOptions& options) {
    std::unique_ptr<ReportStore> store = OpenForReading(options);
    if (store == nullptr) return 1;
    ReportQuery query;
    std::string error;
    if (!ResolveBand(*store, options.band, query.band, error) || !ResolveMode(*store, options.mode, query.mode, error)) {
        Say("%s", error.c_str());
        return 2;
    }
    query.callsign = options.callsign;
    query.station = options.station;
    query.since = options.since;
    // One more than shown tells whether the limit cut the answer.
    query.limit = options.limit < LLONG_MAX ? options.limit + 1 : options.limit;
    simdjson::dom::parser stationParser, infoParser;
    TextPairs station, info;
    UtcTimes times;
    std::string out;
    bool fine = true, cut = false;
    long long shown = 0;
    bool read = store->Query(query, [&](const StoredReport& report) {
        if (shown == options.limit) {
            cut = true;
            return false;
        }
        ++shown;
        if (!ReadPairs(stationParser, report.station, station) || !ReadPairs(infoParser, report.info, info)) {
            std::string callsign;
            AppendShown(callsign, report.callsign);
            Say("a stored report of %s is damaged", callsign.c_str());
            return true;
        }
        ReportView view{report.received, report.sender, station, report.callsign, report.flags, report.time, info};
        if (options.json) {
            AppendJsonLine(out, view, times);
        } else {
            AppendTextLine(out, view, times);
        }
        if (out.size() > 64 * 1024) fine = WriteOutput(out, false);
        return fine;
    }, error);
    if (!read) {
        Say("cannot read the database '%s': %s", ShownDatabase(options.database).c_str(), error.c_str());
        return 1;
    }
    if (!fine || !WriteOutput(out, true)) return 1;
    if (cut && options.limit == 1) Say("the newest report shown; more match: --limit N shows more");
    if (cut && options.limit != 1) Say("the newest %lld reports shown; more match: --limit N shows more", options.limit);
    if (shown == 0 && (BeyondAscii(options.callsign) || BeyondAscii(options.station))) {
        Say("no report found; callsigns are compared in any case for the letters A to Z only: give other letters "
            "as they were sent");
    }
    return 0;
}

namespace {

void AppendTable(std::string& out, const char* heading, const std::vector<SummaryRow>& rows) {
    char line[64];
    std::snprintf(line, sizeof line, "%-20s %10s %10s\n", heading, "last hour", "last day");
    out += line;
    for (const SummaryRow& row : rows) {
        std::string name;
        if (row.name.empty()) {
            name = "-";
        } else {
            AppendShown(name, row.name);
        }
        std::snprintf(line, sizeof line, " %10lld %10lld\n", row.lastHour, row.lastDay);
        out += name;
        // Padded by characters, not bytes, so that a name beyond ASCII
        // lines up too (each counted one column wide).
        size_t width = static_cast<size_t>(std::count_if(
            name.begin(), name.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        out.append(width < 20 ? 20 - width : 0, ' ');
        out += line;
    }
}

void AppendJsonRows(std::string& out, const char* key, const char* name, const std::vector<SummaryRow>& rows) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        out += i > 0 ? ",{\"" : "{\"";
        out += name;
        out += "\":";
        AppendJsonString(out, rows[i].name);
        out += ",\"lastHour\":" + std::to_string(rows[i].lastHour) + ",\"lastDay\":" + std::to_string(rows[i].lastDay) +
               "}";
    }
    out += "]";
}

}  // namespace

int Summarize(const CollectorOptions& options) {
    std::unique_ptr<ReportStore> store = OpenForReading(options);
    if (store == nullptr) return 1;
    auto now = static_cast<int64_t>(std::time(nullptr));
    Summary summary;
    std::string error;
    if (!store->Summarize(now, summary, error)) {
        Say("cannot read the database '%s': %s", ShownDatabase(options.database).c_str(), error.c_str());
        return 1;
    }
    UtcTimes times;
    std::string out;
    if (options.json) {
        out = "{\"at\":\"" + std::string(times.Text(now)) + "\",\"hourSince\":\"" +
              std::string(times.Text(summary.hourSince)) + "\",\"daySince\":\"";
        out += times.Text(summary.daySince);
        out += "\"";
        AppendJsonRows(out, "stations", "station", summary.stations);
        AppendJsonRows(out, "bands", "band", summary.bands);
        out += "}\n";
    } else {
        out = "Reports received in the last hour, since " + std::string(times.Text(summary.hourSince));
        out += ", and the last day, since " + std::string(times.Text(summary.daySince));
        out += "; now " + std::string(times.Text(now)) + "\n";
        AppendTable(out, "station", summary.stations);
        AppendTable(out, "band", summary.bands);
    }
    return WriteOutput(out, true) ? 0 : 1;
}
