#include "postgres_sql.h"

namespace pgsql {

// The keys of the duplicate rule a batch's reports have, locked for its
// transaction in one order, so that two collectors storing the same
// report one after the other each see the other's, and none waits for
// another that waits for it. The keys' order is kept by the sorted
// subquery that the aggregate reads.
const char kLockKeys[] =
    "SELECT count(pg_advisory_xact_lock(hash)) FROM"
    " (SELECT DISTINCT hashtextextended(key, 0) AS hash FROM unnest($1::text[]) AS key ORDER BY 1) AS keys";
// Texts and stations, found, else added in their sorted order (for the
// same reason); a row another adds at once is waited for, and then found.
const char kFindTexts[] = "SELECT id, text FROM texts WHERE text = ANY($1::text[])";
const char kAddTexts[] =
    "INSERT INTO texts (text) SELECT text FROM unnest($1::text[]) WITH ORDINALITY AS t(text, i) ORDER BY i"
    " ON CONFLICT DO NOTHING";
const char kFindStations[] = "SELECT id, pairs FROM stations WHERE pairs = ANY($1::text[])";
const char kAddStations[] =
    "INSERT INTO stations (callsign, pairs) SELECT callsign, pairs"
    " FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS s(callsign, pairs, i) ORDER BY i ON CONFLICT DO NOTHING";
// Those given back are new; the others were taken before, by any
// collector, the same bytes (or under numbers kept without a digest).
// Other bytes under the numbers are a datagram of its own, whose digest is
// kept from then on. Each numbers once a statement.
const char kTakeNumbers[] =
    "INSERT INTO numbers (session, sender, sequence, received, digest)"
    " SELECT session, sender, sequence, received, digest"
    " FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::int8[], $5::int8[]) WITH ORDINALITY AS n(session, sender,"
    " sequence, received, digest, i) ORDER BY i ON CONFLICT (session, sender, sequence) DO UPDATE"
    " SET received = excluded.received, digest = excluded.digest"
    " WHERE numbers.digest IS NOT NULL AND numbers.digest <> excluded.digest RETURNING session, sender, sequence";
// The candidates (their ordinals, from 1) that duplicate a stored report:
// flags are the report's & 192 (kDuplicateFlags), low and high the times
// it may duplicate (DuplicateTimesOf). A report dated more than 60 s
// (kAheadSeconds) after it was received is no one's duplicate.
const char kFindDuplicates[] =
    "SELECT c.i FROM unnest($1::text[], $2::int8[], $3::int8[], $4::int8[], $5::int8[], $6::int8[], $7::int8[])"
    " WITH ORDINALITY AS c(callsign, local, band, mode, flags, low, high, i)"
    " WHERE EXISTS (SELECT FROM reports AS r WHERE upper(r.callsign COLLATE \"C\") = c.callsign AND"
    " r.local = c.local AND r.band = c.band AND r.mode = c.mode AND (r.flags & 192) = c.flags AND"
    " r.time >= c.low AND r.time <= c.high AND r.time <= r.received + 60)";
const char kAddReports[] =
    "INSERT INTO reports (received, sender, station, local, callsign, flags, time, band, mode, keys, info)"
    " SELECT received, sender, station, local, callsign, flags, time, band, mode, keys, info"
    " FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::int8[], $5::text[], $6::int8[], $7::int8[], $8::int8[],"
    " $9::int8[], $10::int8[], $11::text[]) WITH ORDINALITY AS r(received, sender, station, local, callsign, flags,"
    " time, band, mode, keys, info, i) ORDER BY i";
// Rows of one key once a statement, in the key's order.
const char kAddTotals[] =
    "INSERT INTO totals (kind, width, start, name, reports)"
    " SELECT kind, width, start, name, reports FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::int8[], $5::int8[])"
    " WITH ORDINALITY AS t(kind, width, start, name, reports, i) ORDER BY i"
    " ON CONFLICT (kind, width, start, name) DO UPDATE SET reports = totals.reports + excluded.reports";
// The width of a slice, kSliceSeconds, is 300 in these.
const char kTrimSlices[] = "DELETE FROM totals WHERE kind IN (0, 1, 2) AND width = 300 AND start < $1";

const char kPruneNumbers[] =
    "DELETE FROM numbers WHERE (session, sender, sequence) IN"
    " (SELECT session, sender, sequence FROM numbers WHERE received < $1 ORDER BY received LIMIT $2)";

const char kFindText[] = "SELECT id FROM texts WHERE text = $1";
// Of a kind ($1): each name's reports in the last hour (the slices from $2
// on) and the last day (the slices from $3 to $4 and the hours from $4 on).
const char kSummary[] =
    "SELECT texts.text, coalesce(sum(reports) FILTER (WHERE hour), 0), coalesce(sum(reports) FILTER (WHERE NOT hour), 0)"
    " FROM (SELECT name, reports, true AS hour FROM totals WHERE kind = $1 AND width = 300 AND start >= $2"
    " UNION ALL SELECT name, reports, false FROM totals WHERE kind = $1 AND width = 300 AND start >= $3 AND start < $4"
    " UNION ALL SELECT name, reports, false FROM totals WHERE kind = $1 AND width = 3600 AND start >= $4) AS slices"
    " JOIN texts ON texts.id = slices.name GROUP BY texts.text";
const char kActivity[] =
    "SELECT totals.start, texts.text, totals.reports FROM totals JOIN texts ON texts.id = totals.name"
    " WHERE totals.kind = 1 AND totals.width = 3600 AND totals.start >= $1 AND totals.start < $2"
    " ORDER BY totals.start, texts.text COLLATE \"C\"";
// The bands or modes of the hours kept.
const char kNames[] =
    "SELECT DISTINCT texts.text FROM totals JOIN texts ON texts.id = totals.name"
    " WHERE totals.kind = $1 AND totals.width = 3600";
// Every report stored is in its hour's total of its band.
const char kCount[] = "SELECT coalesce(sum(reports), 0) FROM totals WHERE kind = 1 AND width = 3600";
// The tables of the store's schema, with their indexes and partitions.
const char kBytes[] =
    "SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0) FROM pg_class AS c"
    " WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'm')";

std::string Reports(const Filters& filters) {
    std::string sql =
        "SELECT r.id, r.received, sender.text, stations.callsign, stations.pairs, r.callsign, r.flags, r.time,"
        " band.text, mode.text, keys.text, r.info"
        " FROM reports AS r JOIN texts AS sender ON sender.id = r.sender JOIN stations ON stations.id = r.station"
        " JOIN texts AS band ON band.id = r.band JOIN texts AS mode ON mode.id = r.mode"
        " LEFT JOIN texts AS keys ON keys.id = r.keys"
        " WHERE r.id BETWEEN $5 AND $6 AND r.received >= $7 AND r.received < $8";
    if (filters.callsign) sql += " AND upper(r.callsign COLLATE \"C\") = $1";
    if (filters.station) sql += " AND r.local = $2";
    if (filters.band) sql += " AND r.band = $3";
    if (filters.mode) sql += " AND r.mode = $4";
    // The callsign and the station are equal throughout: their indexes give the ids in order.
    return sql + " ORDER BY r.id DESC LIMIT $9";
}

}  // namespace pgsql
