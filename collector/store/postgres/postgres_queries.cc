/*
 * Answers the collector's reads over one PostgreSQL connection, by statements that
 * PreparePostgresReads must first prepare on it, since the others run them by name. Queries of
 * reports turn the station, band and mode asked for into the numbers of their texts, pick the
 * statement that filters by just what was asked, and page down through the ids, newest first.
 * Summaries, names and activity come from the totals instead, without reading a report. Each
 * function returns false with error filled when a statement fails; finding nothing is a success.
 */
#include "postgres_queries.h"

#include <algorithm>

#include "pair_arrays.h"
#include "postgres_sql.h"
#include "sqlite_schema.h"

namespace {

// PostgreSQL's built-in type ids of text and int8.
constexpr Oid kText = 25, kInt8 = 20;

bool Fail(const PgResult& result, const char* what, std::string& error) {
    error = std::string(what) + ": " + result.Error();
    return false;
}

// One digit a filter, in the order callsign, station, band, mode: by callsign and band it is
// "query_1010".
std::string QueryName(const pgsql::Filters& filters) {
    return "query_" + std::to_string(filters.callsign) + std::to_string(filters.station) +
           std::to_string(filters.band) + std::to_string(filters.mode);
}

// The number of a text, or none.
bool Find(PgConnection& connection, const std::string& text, int64_t& number, bool& some, std::string& error) {
    PgParams params;
    params.Add(text);
    PgResult found = connection.Run("find_text", params);
    if (!found.Ok()) return Fail(found, "cannot read the texts", error);
    // A text never stored is no error: it returns true with some false, and number stays as it
    // was.
    some = found.Rows() == 1;
    if (some) number = found.Number(0, 0);
    return true;
}

// The column numbers follow the select list of pgsql::Reports; a change of one needs the other.
void Keep(const PgResult& result, int row, ReadReport& report) {
    report.id = result.Number(row, 0);
    report.received = result.Number(row, 1);
    report.sender = FromTableText(result.Text(row, 2));
    report.stationCallsign = FromTableText(result.Text(row, 3));
    report.station.assign(result.Text(row, 4));
    report.callsign = FromTableText(result.Text(row, 5));
    report.flags = static_cast<uint32_t>(result.Number(row, 6));
    report.time = result.Number(row, 7);
    report.band = FromTableText(result.Text(row, 8));
    report.mode = FromTableText(result.Text(row, 9));
    // Pairs that do not join back are given as they are: not an object,
    // they are seen to be damaged.
    if (result.Null(row, 10) || !JoinPairs(result.Text(row, 10), result.Text(row, 11), report.info)) {
        report.info.assign(result.Text(row, 11));
    }
}

// The texts' numbers a query names; none when one of them names nothing stored.
bool Names(PgConnection& connection, const ReportQuery& query, int64_t& local, int64_t& band, int64_t& mode,
           bool& some, std::string& error) {
    // Stays true when the query names nothing. Once a text is not found, the steps after it are
    // skipped and the whole is still true, so that false means only a failed read.
    some = true;
    return (query.station.empty() || Find(connection, TableText(UpperCase(query.station)), local, some, error)) &&
           (!some || query.band.empty() || Find(connection, TableText(query.band), band, some, error)) &&
           (!some || query.mode.empty() || Find(connection, TableText(UpperCase(query.mode)), mode, some, error));
}

}  // namespace

bool PreparePostgresReads(PgConnection& connection, std::string& error) {
    if (!connection.Prepare("find_text", pgsql::kFindText, error) ||
        !connection.Prepare("summary", pgsql::kSummary, error, {kInt8, kInt8, kInt8, kInt8}) ||
        !connection.Prepare("activity", pgsql::kActivity, error, {kInt8, kInt8}) ||
        !connection.Prepare("names", pgsql::kNames, error, {kInt8})) {
        error = "cannot prepare its statements: " + error;
        return false;
    }
    // The types of $1 to $9, told outright: a statement without a filter never mentions that
    // filter's parameter, and the server could not determine its type.
    const std::vector<Oid> types = {kText, kInt8, kInt8, kInt8, kInt8, kInt8, kInt8, kInt8, kInt8};
    // Every combination of the four filters: bits 5 is callsign and band.
    for (int bits = 0; bits < 16; ++bits) {
        pgsql::Filters filters{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        if (!connection.Prepare(QueryName(filters).c_str(), pgsql::Reports(filters), error, types)) {
            error = "cannot prepare its statements: " + error;
            return false;
        }
    }
    return true;
}

bool QueryPostgres(PgConnection& connection, const ReportQuery& query,
                   const std::function<bool(const StoredReport&)>& each, std::string& error) {
    // Nothing can match these; INT64_MAX would also overflow in afterId + 1 below.
    if (query.limit <= 0 || query.afterId == INT64_MAX || query.since >= query.until) return true;
    int64_t local = 0, band = 0, mode = 0;
    bool some = false;
    if (!Names(connection, query, local, band, mode, some, error)) return false;
    // A text that is not stored is in no report, so the answer is empty.
    if (!some) return true;
    pgsql::Filters filters{!query.callsign.empty(), !query.station.empty(), !query.band.empty(), !query.mode.empty()};
    std::string name = QueryName(filters);
    std::vector<ReadReport> read;
    long long left = query.limit;
    // high is the highest id still to read. A limit of 600 is read as 256, 256 and 88 rows.
    for (int64_t high = INT64_MAX; left > 0;) {
        int64_t most = std::min<long long>(left, kPostgresRowsARead);
        PgParams params;
        // All nine are given whatever the filters; those not filtered by are ignored. The
        // statement's id range includes both ends, hence afterId + 1.
        params.Add(TableText(UpperCase(query.callsign))).Add(local).Add(band).Add(mode).Add(std::max<int64_t>(query.afterId + 1, 1));
        params.Add(high).Add(query.since).Add(query.until).Add(most);
        PgResult rows = connection.Run(name.c_str(), params);
        if (!rows.Ok()) return Fail(rows, "cannot read the reports", error);
        read.resize(static_cast<size_t>(rows.Rows()));
        for (int row = 0; row < rows.Rows(); ++row) Keep(rows, row, read[static_cast<size_t>(row)]);
        // The read has ended: a reader that stalls here holds nothing.
        for (const ReadReport& report : read) {
            if (!each(report.View())) return true;
        }
        left -= static_cast<long long>(read.size());
        // Fewer rows than asked for means no more are left. An empty read ends here too, so back()
        // below always has a row.
        if (static_cast<int64_t>(read.size()) < most) break;
        high = read.back().id - 1;
    }
    return true;
}

namespace {

bool Totals(PgConnection& connection, TotalKind kind, int64_t hourSince, int64_t daySince,
            std::vector<SummaryRow>& rows, std::string& error) {
    PgParams params;
    // The first whole hour from daySince on: from 10500, slices count up to 10800 and hours from
    // there, so that no report counts twice.
    params.Add(static_cast<int64_t>(kind)).Add(hourSince).Add(daySince).Add(HourOf(daySince + 3599));
    PgResult read = connection.Run("summary", params);
    if (!read.Ok()) return Fail(read, "cannot read the totals", error);
    for (int row = 0; row < read.Rows(); ++row) {
        rows.push_back({FromTableText(read.Text(row, 0)), read.Number(row, 1), read.Number(row, 2)});
    }
    // The most in the last day first.
    std::sort(rows.begin(), rows.end(), [](const SummaryRow& a, const SummaryRow& b) {
        return a.lastDay != b.lastDay ? a.lastDay > b.lastDay : a.name < b.name;
    });
    return true;
}

}  // namespace

bool SummarizePostgres(PgConnection& connection, int64_t now, Summary& summary, std::string& error) {
    // The slice under way and those before it, to an hour and a day.
    int64_t slice = SliceOf(now);
    // With slices of 300 s, this is the slice under way and the 11 before it: 3300 s back from its
    // start.
    summary.hourSince = slice - (3600 - kSliceSeconds);
    summary.daySince = slice - (86400 - kSliceSeconds);
    return Totals(connection, TotalKind::Station, summary.hourSince, summary.daySince, summary.stations, error) &&
           Totals(connection, TotalKind::Band, summary.hourSince, summary.daySince, summary.bands, error);
}

bool NamesPostgres(PgConnection& connection, NameKind kind, std::vector<std::string>& names, std::string& error) {
    PgParams params;
    // Any kind but Band reads the modes. The names come in no set order.
    params.Add(static_cast<int64_t>(kind == NameKind::Band ? TotalKind::Band : TotalKind::Mode));
    PgResult read = connection.Run("names", params);
    if (!read.Ok()) return Fail(read, "cannot read the totals", error);
    for (int row = 0; row < read.Rows(); ++row) names.push_back(FromTableText(read.Text(row, 0)));
    return true;
}

bool ActivityPostgres(PgConnection& connection, int64_t since, int64_t until, std::vector<ActivityRow>& rows,
                      std::string& error) {
    PgParams params;
    // The hour since falls in is given whole, as is the last one starting before until: 5000 to
    // 9000 gives the hours 3600 and 7200.
    params.Add(HourOf(since)).Add(until);
    PgResult read = connection.Run("activity", params);
    if (!read.Ok()) return Fail(read, "cannot read the totals", error);
    for (int row = 0; row < read.Rows(); ++row) {
        rows.push_back({read.Number(row, 0), FromTableText(read.Text(row, 1)), read.Number(row, 2)});
    }
    return true;
}
