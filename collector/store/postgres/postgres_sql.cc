#include "postgres_sql.h"

namespace pgsql {

// The stations of a part's reports (the numbers of their callsigns),
// locked for its transaction in one order: reports alike by the duplicate
// rule are of one station, so that of two collectors storing the same
// report one after the other each sees the other's, and none waits for
// another that waits for it. The order is kept by the sorted subquery that
// the aggregate reads. Advisory locks are the database's, and the numbers
// are small in every schema: seeded with the reports table's own id, a
// station locks only those of its schema.
const char kLockStations[] =
    "SELECT count(pg_advisory_xact_lock(hashint8extended(key, 'reports'::regclass::oid::int8))) FROM"
    " (SELECT key FROM unnest($1::int8[]) WITH ORDINALITY AS k(key, i) ORDER BY i) AS keys";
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
// The candidates (their ordinals, from 1) that duplicate a stored report,
// a row for each span of DUPLICATE_HASH that a candidate's reach meets:
// flags are the report's & 192 (kDuplicateFlags), low and high the times
// it may duplicate (DuplicateTimesOf), since the earliest receiving of a
// report that may be one of them (low less kAheadSeconds), which leaves
// the partitions of the days before unread. A report dated more than 60 s
// (kAheadSeconds) after it was received is no one's duplicate. The fields
// are compared as no index can read them, so that the planner goes by the
// hash's index alone, whatever it knows of the table.
const char kFindDuplicates[] =
    "SELECT c.i FROM unnest($1::text[], $2::int8[], $3::int8[], $4::int8[], $5::int8[], $6::int8[], $7::int8[],"
    " $8::int8[], $9::int8[], $10::int8[]) AS c(callsign, local, band, mode, flags, low, high, since, span, i)"
    " CROSS JOIN LATERAL (SELECT FROM reports AS r WHERE " DUPLICATE_HASH("r.") " ="
    " hashtextextended(c.callsign, hashint8extended(c.local, hashint8extended(c.band, hashint8extended(c.mode,"
    " c.span * 256 + c.flags)))) AND r.received >= c.since AND r.time >= c.low AND r.time <= c.high AND"
    " r.time <= r.received + 60 AND (upper(r.callsign COLLATE \"C\"), r.local, r.band, r.mode, r.flags & 192)"
    " IS NOT DISTINCT FROM (c.callsign, c.local, c.band, c.mode, c.flags) LIMIT 1) AS found";
// In the arrays' order, which their ids follow.
const char kAddReports[] =
    "INSERT INTO reports (received, sender, station, local, callsign, flags, time, band, mode, keys, info)"
    " SELECT unnest($1::int8[]), unnest($2::int8[]), unnest($3::int8[]), unnest($4::int8[]), unnest($5::text[]),"
    " unnest($6::int8[]), unnest($7::int8[]), unnest($8::int8[]), unnest($9::int8[]), unnest($10::int8[]),"
    " unnest($11::text[])";
const char kAddKeys[] = "INSERT INTO duplicate_keys (received, keys) VALUES ($1, $2) RETURNING xid::text";
// Rows of one key once a statement, in the key's order.
const char kAddTotals[] =
    "INSERT INTO totals (kind, width, start, name, reports)"
    " SELECT kind, width, start, name, reports FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::int8[], $5::int8[])"
    " WITH ORDINALITY AS t(kind, width, start, name, reports, i) ORDER BY i"
    " ON CONFLICT (kind, width, start, name) DO UPDATE SET reports = totals.reports + excluded.reports";
// The width of a slice, kSliceSeconds, is 300 in these.
const char kTrimSlices[] = "DELETE FROM totals WHERE kind IN (0, 1, 2) AND width = 300 AND start < $1";

// A snapshot's transactions that may have committed since: those begun
// after it, and those under way then.
// Both: a first row of the snapshot and the time from which the table
// holds every report's keys, then a row for each transaction's keys.
#define READ_KEYS                                                                                              \
    "SELECT pg_current_snapshot()::text, (SELECT received FROM duplicate_keys_since), NULL::text, NULL::bytea" \
    " UNION ALL SELECT NULL, NULL, xid::text, keys FROM duplicate_keys"
const char kReadAllKeys[] = READ_KEYS;
const char kReadNewKeys[] =
    READ_KEYS
    " WHERE (xid >= pg_snapshot_xmax($1::pg_snapshot) OR xid = ANY(ARRAY(SELECT pg_snapshot_xip($1::pg_snapshot))))"
    " AND xid <> ALL($2::text[]::xid8[])";
const char kForgetKeys[] =
    "WITH gone AS (DELETE FROM duplicate_keys WHERE received < $1)"
    " UPDATE duplicate_keys_since SET received = greatest(received, $1)";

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
