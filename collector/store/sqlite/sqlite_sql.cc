#include "sqlite_sql.h"

namespace sql {

// Immediate: the write lock is taken here or not at all, so a busy
// database costs a batch nothing but its wait.
const char kBegin[] = "BEGIN IMMEDIATE";
// What a read finds and what it looks up for it are of one moment.
const char kBeginReading[] = "BEGIN";
const char kCommit[] = "COMMIT";
const char kFindText[] = "SELECT id FROM texts WHERE text = ?1";
const char kAddText[] = "INSERT INTO texts (text) VALUES (?1)";
const char kFindStation[] = "SELECT id FROM stations WHERE pairs = ?1";
const char kAddStation[] = "INSERT INTO stations (callsign, pairs) VALUES (?1, ?2)";
// No row changed: the datagram was taken before, the same bytes (or
// under numbers kept without a digest). Other bytes under the numbers are
// a datagram of its own, whose digest is kept from then on.
const char kTakeNumbers[] =
    "INSERT INTO numbers (session, sender, sequence, received, digest) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT DO UPDATE SET received = excluded.received, digest = excluded.digest"
    " WHERE digest IS NOT NULL AND digest <> excluded.digest";
// ?5 is the report's flags & 192 (kDuplicateFlags); ?6 and ?7 the times
// it may duplicate (DuplicateTimesOf); ?8 a span of time that they reach.
const char kFindDuplicate[] =
    "SELECT 1 FROM idx.alike WHERE span = ?8 AND callsign = ?1 AND local = ?2 AND band = ?3 AND mode = ?4"
    " AND doubt = ?5 AND time >= ?6 AND time <= ?7 LIMIT 1";
// The index's position, read in the store's transaction: a snapshot of
// the index file taken as the database's write lock is.
const char kIndexed[] = "SELECT identity, upto, gone FROM idx.position";
// The keys of alike in the spans ?1 to ?2: the store keeps those of the
// latest in memory, to look up only what may be there.
const char kRecentKeys[] =
    "SELECT callsign, local, band, mode, doubt, span FROM idx.alike WHERE span BETWEEN ?1 AND ?2";
// What the duplicate rule compares of the reports with ids above ?1, and
// when each was received, by its run.
const char kUnindexed[] =
    "SELECT id, callsign, local, band, mode, flags & 192, time,"
    " (SELECT received FROM runs WHERE first <= reports.id ORDER BY first DESC LIMIT 1) FROM reports WHERE id > ?1";

const char kPosition[] = "SELECT identity, upto, gone FROM position";
const char kSetUpto[] = "UPDATE position SET upto = ?1";
const char kSetGone[] = "UPDATE position SET gone = ?1";
// The runs after an id, in order, and their reports: whole runs a step.
const char kNextRuns[] = "SELECT first, last, received, local FROM rows.runs WHERE first > ?1 ORDER BY first LIMIT ?2";
const char kReportsOf[] =
    "SELECT id, callsign, band, mode, flags & 192, time FROM rows.reports WHERE id BETWEEN ?1 AND ?2 ORDER BY id";
// ?1: [[kind,width,start,name,reports],...]
const char kAddTotals[] =
    "INSERT INTO totals (kind, width, start, name, reports)"
    " SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3, value ->> 4 FROM json_each(?1) WHERE true"
    " ON CONFLICT DO UPDATE SET reports = reports + excluded.reports";
const char kAddSpan[] =
    "INSERT INTO hours (hour, first, last) VALUES (?1, ?2, ?3)"
    " ON CONFLICT DO UPDATE SET first = min(first, excluded.first), last = max(last, excluded.last)";
// The width of a slice, kSliceSeconds, is 300 in these.
const char kTrimSlices[] = "DELETE FROM totals WHERE kind IN (0, 1, 2) AND width = 300 AND start < ?1";

// Each entry of a report pruning takes, by its whole key (?8: the span of
// the time, or the epoch of the id); a station's run; and the hours and
// totals of the hours before ?1, once their runs are out.
const char kDropAlike[] =
    "DELETE FROM alike WHERE span = ?8 AND callsign = ?1 AND local = ?2 AND band = ?3 AND mode = ?4 AND doubt = ?5"
    " AND time = ?6 AND id = ?7";
const char kDropHeard[] = "DELETE FROM heard WHERE epoch = ?8 AND callsign = ?1 AND id = ?7";
const char kDropStationed[] = "DELETE FROM stationed WHERE local = ?1 AND first = ?2";
const char kDropHours[] = "DELETE FROM hours WHERE hour < ?1";
const char kDropTotals[] = "DELETE FROM totals WHERE kind IN (0, 1, 2) AND width = 3600 AND start < ?1";

// The database forgets the runs to ?1, the index's gone, the oldest first,
// ?2 of them at most; and the numbers of datagrams received before ?1.
const char kPruneRuns[] = "SELECT first, last FROM runs WHERE first <= ?1 ORDER BY first LIMIT ?2";
const char kPruneReports[] = "DELETE FROM reports WHERE id BETWEEN ?1 AND ?2";
const char kPruneRun[] = "DELETE FROM runs WHERE first = ?1";
const char kPruneNumbers[] =
    "DELETE FROM numbers WHERE (session, sender, sequence) IN"
    " (SELECT session, sender, sequence FROM numbers WHERE received < ?1 ORDER BY received LIMIT ?2)";

// A report received at or after a time has an id at least the first of
// its hour; one received before a time, at most the last of its hour.
const char kLowestId[] = "SELECT min(first) FROM idx.hours WHERE hour >= ?1";
const char kHighestId[] = "SELECT max(last) FROM idx.hours WHERE hour <= ?1";
// The hours that hold reports of a band or mode (?1 its kind, ?2 its
// number), from ?3 to ?4.
const char kHoursOf[] =
    "SELECT hours.first, hours.last FROM idx.totals AS totals JOIN idx.hours AS hours ON hours.hour = totals.start"
    " WHERE totals.kind = ?1 AND totals.width = 3600 AND totals.start >= ?3 AND totals.start <= ?4"
    " AND totals.name = ?2";
// A station's runs (?1) that start from ?2 to ?3, newest first, ?4 of them.
const char kStationRuns[] =
    "SELECT first, last FROM idx.stationed WHERE local = ?1 AND first >= ?2 AND first <= ?3"
    " ORDER BY first DESC LIMIT ?4";

// The run that holds report ?1.
const char kRunOf[] =
    "SELECT runs.first, runs.last, runs.received, sender.text, stations.callsign, stations.pairs FROM runs"
    " JOIN texts AS sender ON sender.id = runs.sender JOIN stations ON stations.id = runs.station"
    " WHERE runs.first <= ?1 ORDER BY runs.first DESC LIMIT 1";
// Of a kind (?1), each row's name, reports and whether they count for
// the last hour (1) or the last day (0): the slices from ?2 on (the last
// hour), and the slices from ?3 to ?4 and the hours from ?4 on (the day).
const char kSummary[] =
    "SELECT name, reports, 1 FROM idx.totals WHERE kind = ?1 AND width = 300 AND start >= ?2"
    " UNION ALL SELECT name, reports, 0 FROM idx.totals WHERE kind = ?1 AND width = 300 AND start >= ?3 AND start < ?4"
    " UNION ALL SELECT name, reports, 0 FROM idx.totals WHERE kind = ?1 AND width = 3600 AND start >= ?4";
const char kTextOf[] = "SELECT text FROM texts WHERE id = ?1";
const char kActivity[] =
    "SELECT totals.start, texts.text, totals.reports FROM idx.totals AS totals JOIN texts ON texts.id = totals.name"
    " WHERE totals.kind = 1 AND totals.width = 3600 AND totals.start >= ?1 AND totals.start < ?2"
    " ORDER BY totals.start, texts.text";
// The bands or modes of the hours kept.
const char kNames[] =
    "SELECT DISTINCT texts.text FROM idx.totals AS totals JOIN texts ON texts.id = totals.name"
    " WHERE totals.kind = ?1 AND totals.width = 3600";
// And of the reports beyond the index (?2): their bands (?1 1) or modes.
const char kNamesBeyond[] =
    "SELECT DISTINCT texts.text FROM reports JOIN texts"
    " ON texts.id = (CASE ?1 WHEN 1 THEN reports.band ELSE reports.mode END) WHERE reports.id > ?2";

// Every report the index counts, by the bands of every hour; and beyond
// the index (?1), the runs and the reports' bands, in id order, which the
// counts add.
const char kCountTotals[] = "SELECT coalesce(sum(reports), 0) FROM idx.totals WHERE kind = 1 AND width = 3600";
const char kRunsBeyond[] = "SELECT first, last, received, local FROM runs WHERE first > ?1 ORDER BY first";
const char kBandsBeyond[] = "SELECT id, band FROM reports WHERE id > ?1 ORDER BY id";

namespace {

std::string Rows(const char* insert, size_t rows, int columns) {
    std::string sql = insert;
    for (size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? " VALUES (" : ", (";
        for (int column = 0; column < columns; ++column) {
            sql += (column == 0 ? "?" : ", ?") + std::to_string(row * static_cast<size_t>(columns) + column + 1);
        }
        sql += ")";
    }
    return sql;
}

}  // namespace

std::string AddReports(size_t rows) {
    return Rows("INSERT INTO reports (id, local, callsign, flags, time, band, mode, keys, info)", rows, 9);
}

std::string AddRuns(size_t rows) {
    return Rows("INSERT INTO runs (first, last, received, sender, station, local)", rows, 6);
}

std::string IndexAlike(size_t rows) {
    return Rows("INSERT INTO alike (span, callsign, local, band, mode, doubt, time, id)", rows, 8);
}

std::string IndexHeard(size_t rows) { return Rows("INSERT INTO heard (epoch, callsign, id)", rows, 3); }

std::string IndexStationed(size_t rows) { return Rows("INSERT INTO stationed (local, first, last)", rows, 3); }

std::string Reports(const Filters& filters, bool byHeard) {
    // Named, so that SQLite cannot choose another, and a schema without
    // it fails to prepare rather than reads every report.
    std::string sql =
        "SELECT reports.id, reports.callsign, reports.flags, reports.time, band.text, mode.text, keys.text,"
        " reports.info FROM ";
    sql += byHeard ? "idx.heard AS heard JOIN reports ON reports.id = heard.id" : "reports NOT INDEXED";
    sql +=
        " JOIN texts AS band ON band.id = reports.band JOIN texts AS mode ON mode.id = reports.mode LEFT JOIN texts AS keys ON keys.id = reports.keys";
    sql += byHeard ? " WHERE heard.epoch = ?8 AND heard.callsign = ?1 AND heard.id BETWEEN ?5 AND ?6"
                   : " WHERE reports.id BETWEEN ?5 AND ?6";
    if (filters.callsign && !byHeard) sql += " AND reports.callsign = ?1";
    if (filters.station) sql += " AND reports.local = ?2";
    if (filters.band) sql += " AND reports.band = ?3";
    if (filters.mode) sql += " AND reports.mode = ?4";
    return sql + (byHeard ? " ORDER BY heard.id DESC LIMIT ?7" : " ORDER BY reports.id DESC LIMIT ?7");
}

}  // namespace sql
