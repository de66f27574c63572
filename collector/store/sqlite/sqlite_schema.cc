#include "sqlite_schema.h"

#include "duplicate_rule.h"
#include "random.h"
#include "sqlite_statement.h"

static_assert(kAheadSeconds == 60, "the index leaves out of alike reports dated 60 s ahead");
static_assert(kDuplicateFlags == 192, "the index keeps flags & 192 as the doubt");

namespace {

// A report's row holds numbers where texts repeat, and what the reports of
// a datagram share is kept once, in its run. No index but those the
// duplicate rule and the queries need: every index costs each report a
// write and its bytes.
constexpr const char* kTables = R"(
CREATE TABLE texts (               -- every text that repeats from report to report, once
    id INTEGER PRIMARY KEY,
    text TEXT NOT NULL UNIQUE      -- UNIQUE: found by its text as reports are stored
);
CREATE TABLE stations (
    id INTEGER PRIMARY KEY,
    callsign TEXT NOT NULL,        -- as its pairs have it; '' when they name none
    pairs TEXT NOT NULL UNIQUE     -- a JSON object; UNIQUE: found by them as reports are stored
);
CREATE TABLE runs (                -- reports stored one after another that came together: a datagram's
    first INTEGER PRIMARY KEY,     -- the id of its first report; its reports have the ids to last
    last INTEGER NOT NULL,
    received INTEGER NOT NULL,     -- seconds since 1970, when the collector received them
    sender INTEGER NOT NULL,       -- texts: address:port
    station INTEGER NOT NULL,      -- stations
    local INTEGER NOT NULL         -- texts: the station's callsign in upper case
);
CREATE TABLE reports (
    id INTEGER PRIMARY KEY,        -- larger for later ones: queries read newest first by it
    local INTEGER NOT NULL,        -- its run's, for the duplicate rule's key
    callsign TEXT NOT NULL COLLATE NOCASE,  -- the remote station's as sent, compared in any case
    flags INTEGER NOT NULL,
    time INTEGER NOT NULL,         -- seconds since 1970, the sender's
    band INTEGER NOT NULL,         -- texts: of the frequency, as the library tells reports apart
    mode INTEGER NOT NULL,         -- texts: in upper case
    keys INTEGER,                  -- texts: the keys of the other pairs, a JSON array; NULL: info is
    info TEXT NOT NULL             -- the object whole; else their values, a JSON array in that order
);
CREATE TABLE numbers (             -- of the datagrams taken, until pruned with their reports
    session INTEGER NOT NULL,      -- the sender's 64 bits as a signed integer
    sender INTEGER NOT NULL,       -- texts: a session is its sender's
    sequence INTEGER NOT NULL,
    received INTEGER NOT NULL,
    digest INTEGER,                -- of the latest datagram's bytes taken so numbered; NULL: any matches
    PRIMARY KEY (session, sender, sequence)
) WITHOUT ROWID;
-- Pruning: the oldest first, a few at a time.
CREATE INDEX numbers_by_received ON numbers (received);
%ORIGIN%
-- The reports with everything they were received with, for SQL by hand.
CREATE VIEW report_lines AS
SELECT reports.id, runs.received, sender.text AS sender, stations.callsign AS station,
       stations.pairs AS station_pairs, reports.callsign, reports.flags, reports.time, band.text AS band,
       mode.text AS mode,
       CASE WHEN reports.keys IS NULL THEN reports.info ELSE
         (SELECT json_group_object(key.value, json_extract(reports.info, '$[' || key.key || ']'))
          FROM json_each(keys.text) AS key) END AS info
FROM reports JOIN runs ON runs.first = (SELECT max(first) FROM runs WHERE first <= reports.id)
     JOIN texts AS sender ON sender.id = runs.sender JOIN stations ON stations.id = runs.station
     JOIN texts AS band ON band.id = reports.band
     JOIN texts AS mode ON mode.id = reports.mode LEFT JOIN texts AS keys ON keys.id = reports.keys;
)";

// Which database this is, drawn once as it is made: its index file names
// it, so that an index made of another database (one that was at this
// path before, or a copy) is never taken for this one's.
constexpr const char* kOrigin = R"(
CREATE TABLE origin (identity INTEGER NOT NULL);  -- one row
)";


// The index file's tables: derived from the reports, brought up to date
// by the indexer off the path that acknowledges them (sqlite_index.h),
// and made anew from the reports whenever they are not there or not of
// this database. No index but these is kept on the reports, whose random
// keys would cost a commit a page written a report. Both lookup tables
// lead by a number that grows as reports come (alike by the span of the
// time, heard by the epoch of the id), so that the pages a step writes are
// those of the latest few thousand reports' worth, however many are
// stored.
constexpr const char* kIndexTables = R"(
CREATE TABLE position (            -- one row: how far the tables below are
    identity INTEGER NOT NULL,     -- the origin of the database they index
    upto INTEGER NOT NULL,         -- they hold every report with an id to this, in a run
    gone INTEGER NOT NULL          -- to this one, of those pruning took, which the database may forget
);
CREATE TABLE alike (               -- the duplicate rule in a lookup or two whatever is stored:
    span INTEGER NOT NULL,         -- time >> 11: the 600 s the rule looks across lie in one or two
    callsign TEXT NOT NULL COLLATE NOCASE,  -- equal in these five, a range of time
    local INTEGER NOT NULL,
    band INTEGER NOT NULL,
    mode INTEGER NOT NULL,
    doubt INTEGER NOT NULL,        -- flags & 192
    time INTEGER NOT NULL,
    id INTEGER NOT NULL,           -- the report's
    PRIMARY KEY (span, callsign, local, band, mode, doubt, time, id)
) WITHOUT ROWID;
CREATE TABLE heard (               -- query --callsign: a callsign's reports in id order, an epoch
    epoch INTEGER NOT NULL,        -- (id >> 20) at a time, so that the newest are read first
    callsign TEXT NOT NULL COLLATE NOCASE,  -- and a span of ids is a range
    id INTEGER NOT NULL,
    PRIMARY KEY (epoch, callsign, id)
) WITHOUT ROWID;
CREATE TABLE stationed (           -- query --station: a station's runs in id order
    local INTEGER NOT NULL,        -- the run's
    first INTEGER NOT NULL,
    last INTEGER NOT NULL,
    PRIMARY KEY (local, first)
) WITHOUT ROWID;
-- The ids of the reports received in an hour lie in [first, last]: --since,
-- a band's or a mode's hours and pruning read ranges of ids, and no index
-- on received is needed.
CREATE TABLE hours (
    hour INTEGER PRIMARY KEY,      -- its start, seconds since 1970
    first INTEGER NOT NULL,
    last INTEGER NOT NULL
);
-- Reports in each five minutes and each hour of receiving, per station,
-- band and mode: summary and activity read these, never the reports. The
-- five minutes are kept for a day and an hour.
CREATE TABLE totals (
    kind INTEGER NOT NULL,         -- 0: station (name: its local), 1: band, 2: mode
    width INTEGER NOT NULL,        -- 300 or 3600 seconds
    start INTEGER NOT NULL,        -- seconds since 1970
    name INTEGER NOT NULL,         -- texts of the database
    reports INTEGER NOT NULL,
    PRIMARY KEY (kind, width, start, name)
) WITHOUT ROWID;
)";

constexpr const char* kIndexNames[] = {"position", "alike", "heard", "stationed", "hours", "totals"};

// What versions 2 to 4 kept of the index in the database itself goes:
// the index file is made of the reports.
constexpr const char* kDerivedBefore = R"(
DROP INDEX IF EXISTS reports_duplicates;
DROP INDEX IF EXISTS reports_by_callsign;
DROP INDEX IF EXISTS runs_by_station;
DROP TABLE IF EXISTS alike;
DROP TABLE IF EXISTS heard;
DROP TABLE IF EXISTS indexed;
DROP TABLE IF EXISTS hours;
DROP TABLE IF EXISTS totals;
)";

// Version 1 kept every text in every report, and an index on received. Its
// datagram numbers knew no sender, so they are not kept: a datagram sent
// again across the upgrade is stored once by the duplicate rule.
constexpr const char* kFromVersion1 = R"(
DROP INDEX reports_by_callsign;
DROP INDEX reports_by_received;
DROP TABLE datagrams;
ALTER TABLE reports RENAME TO reports_1;
ALTER TABLE stations RENAME TO stations_1;
CREATE TEMP TABLE pairs_1 AS
SELECT id, (SELECT json_group_array(key) FROM json_each(reports_1.info)) AS keys,
           (SELECT json_group_array(value) FROM json_each(reports_1.info)) AS info
FROM reports_1;
%TABLES%
INSERT OR IGNORE INTO texts (text) SELECT sender FROM reports_1;
INSERT OR IGNORE INTO texts (text) SELECT band FROM reports_1;
INSERT OR IGNORE INTO texts (text) SELECT mode FROM reports_1;
INSERT OR IGNORE INTO texts (text) SELECT upper(callsign) FROM stations_1;
INSERT OR IGNORE INTO texts (text) SELECT keys FROM pairs_1;
INSERT INTO stations (id, callsign, pairs) SELECT id, callsign, pairs FROM stations_1;
-- A run for each stretch of reports that share when, whence and whose.
INSERT INTO runs (first, last, received, sender, station, local)
SELECT min(id), max(id), received, (SELECT id FROM texts WHERE text = sender), station,
       (SELECT texts.id FROM stations_1 JOIN texts ON texts.text = upper(stations_1.callsign)
        WHERE stations_1.id = station)
FROM (SELECT id, received, sender, station, sum(new) OVER (ORDER BY id) AS run
      FROM (SELECT id, received, sender, station,
                   (lag(received) OVER byId IS NOT received OR lag(sender) OVER byId IS NOT sender
                    OR lag(station) OVER byId IS NOT station) AS new
            FROM reports_1 WINDOW byId AS (ORDER BY id)))
GROUP BY run;
INSERT INTO reports (id, local, callsign, flags, time, band, mode, keys, info)
SELECT reports_1.id, (SELECT id FROM texts WHERE text = upper(stations_1.callsign)), reports_1.callsign, flags, time,
       (SELECT id FROM texts WHERE text = band), (SELECT id FROM texts WHERE text = mode),
       (SELECT id FROM texts WHERE text = pairs_1.keys), pairs_1.info
FROM reports_1 JOIN stations_1 ON stations_1.id = reports_1.station JOIN pairs_1 ON pairs_1.id = reports_1.id
ORDER BY reports_1.id;
DROP TABLE pairs_1;
DROP TABLE reports_1;
DROP TABLE stations_1;
)";

// What the collector's tables hold in a database that is not yet one.
bool Empty(sqlite3* database, bool& empty, std::string& error) {
    Statement count;
    if (!count.Prepare(database, "SELECT count(*) FROM sqlite_schema", false) || count.Step() != SQLITE_ROW) {
        error = sqlite3_errmsg(database);
        return false;
    }
    empty = count.Number(0) == 0;
    return true;
}

bool Version(sqlite3* database, int64_t& version, std::string& error) {
    Statement pragma;
    if (!pragma.Prepare(database, "PRAGMA user_version", false) || pragma.Step() != SQLITE_ROW) {
        error = sqlite3_errmsg(database);
        return false;
    }
    version = pragma.Number(0);
    return true;
}

std::string Newer(int64_t version) {
    return "its schema is of version " + std::to_string(version) + ", newer than this collector's " +
           std::to_string(kSchemaVersion) + ": use a collector of that version, or another database";
}

std::string Foreign() { return "it holds tables of another program (PRAGMA user_version 0)"; }

std::string Tables() {
    std::string sql = kTables;
    return sql.replace(sql.find("%ORIGIN%"), 8, kOrigin);
}

// The digests of the datagram numbers joined the tables of this version
// in place: a database without them gets the column, its rows none, which
// match any datagram, as the numbers alone did.
bool KeepDigests(sqlite3* database, std::string& error) {
    Statement column;
    if (!column.Prepare(database, "SELECT count(*) FROM pragma_table_info('numbers') WHERE name = 'digest'", false) ||
        column.Step() != SQLITE_ROW) {
        error = sqlite3_errmsg(database);
        return false;
    }
    return column.Number(0) == 1 || Execute(database, "ALTER TABLE numbers ADD COLUMN digest INTEGER", error);
}

bool Upgrade(sqlite3* database, int64_t version, std::string& error) {
    std::string sql;
    if (version == 0) {
        sql = Tables();
    } else if (version == 1) {
        sql = kFromVersion1;
        sql.replace(sql.find("%TABLES%"), 8, Tables());
    } else {
        sql = std::string(kDerivedBefore) + kOrigin;
    }
    sql += "INSERT INTO origin (identity) VALUES (" + std::to_string(static_cast<int64_t>(RandomBits() >> 1)) + ");";
    sql += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
    if (Execute(database, sql.c_str(), error)) return true;
    if (version != 0) {
        error = "cannot upgrade it from schema version " + std::to_string(version) + " to " +
                std::to_string(kSchemaVersion) + ": " + error;
    }
    return false;
}

bool ReadIdentity(sqlite3* database, const char* sql, int64_t& identity, bool& some, std::string& error) {
    Statement read;
    int step = read.Prepare(database, sql, false) ? read.Step() : SQLITE_ERROR;
    some = step == SQLITE_ROW;
    if (some) identity = read.Number(0);
    if (step == SQLITE_ROW || step == SQLITE_DONE) return true;
    error = sqlite3_errmsg(database);
    return false;
}

}  // namespace

bool PrepareSchema(sqlite3* database, int64_t& identity, std::string& error) {
    // Immediate: two collectors starting on one new database make its tables once.
    if (!Execute(database, "BEGIN IMMEDIATE", error)) return false;
    int64_t version = 0;
    bool empty = false, fine = Version(database, version, error) && Empty(database, empty, error);
    if (fine && version > kSchemaVersion) {
        error = Newer(version);
        fine = false;
    } else if (fine && version == 0 && !empty) {
        error = Foreign();
        fine = false;
    } else if (fine && version < kSchemaVersion) {
        fine = Upgrade(database, version, error);
    }
    fine = fine && KeepDigests(database, error);
    bool some = false;
    fine = fine && ReadIdentity(database, "SELECT identity FROM origin", identity, some, error);
    if (fine && !some) {
        error = "it names no origin (its table origin is empty)";
        fine = false;
    }
    std::string ignored;
    if (!fine) {
        // Said with what to do, while SQLite still tells why.
        int code = sqlite3_extended_errcode(database) & 0xff;
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) error = DatabaseError(database);
        Execute(database, "ROLLBACK", ignored);
        return false;
    }
    return Execute(database, "COMMIT", error);
}

bool CheckSchema(sqlite3* database, std::string& error) {
    int64_t version = 0;
    bool empty = false;
    if (!Version(database, version, error) || !Empty(database, empty, error)) return false;
    if (version == kSchemaVersion) return true;
    if (version > kSchemaVersion) {
        error = Newer(version);
    } else if (version == 0 && empty) {
        error = "it holds no reports yet";
    } else if (version == 0) {
        error = Foreign();
    } else {
        error = "its schema is of version " + std::to_string(version) + ", older than this collector's " +
                std::to_string(kSchemaVersion) + ": the collector upgrades it when it next stores into it";
    }
    return false;
}

bool PrepareIndexSchema(sqlite3* index, int64_t identity, std::string& error) {
    if (!Execute(index, "BEGIN IMMEDIATE", error)) return false;
    int64_t version = 0, indexed = 0;
    bool some = false;
    bool fine = Version(index, version, error);
    if (fine && version == kIndexVersion) {
        fine = ReadIdentity(index, "SELECT identity FROM position", indexed, some, error);
    }
    std::string sql;
    if (fine && (version != kIndexVersion || !some)) {
        for (const char* name : kIndexNames) sql += std::string("DROP TABLE IF EXISTS ") + name + ";";
        sql += kIndexTables;
        sql += "PRAGMA user_version = " + std::to_string(kIndexVersion) + ";";
        sql += "INSERT INTO position (identity, upto, gone) VALUES (" + std::to_string(identity) + ", 0, 0);";
    } else if (fine && indexed != identity) {
        for (const char* name : kIndexNames) sql += std::string("DELETE FROM ") + name + ";";
        sql += "INSERT INTO position (identity, upto, gone) VALUES (" + std::to_string(identity) + ", 0, 0);";
    }
    fine = fine && (sql.empty() || Execute(index, sql.c_str(), error));
    std::string ignored;
    if (!fine) {
        Execute(index, "ROLLBACK", ignored);
        return false;
    }
    return Execute(index, "COMMIT", error);
}

// Made in a connection of its own and put in place whole: a reader's
// connection may write nothing, not even a database in memory.
bool EmptyIndexSchema(sqlite3* database, const char* schema, std::string& error) {
    sqlite3* scratch = nullptr;
    std::string sql = std::string(kIndexTables) + "INSERT INTO position (identity, upto, gone) VALUES (0, 0, 0);";
    sqlite3_int64 size = 0;
    unsigned char* image = nullptr;
    if (sqlite3_open(":memory:", &scratch) == SQLITE_OK && Execute(scratch, sql.c_str(), error)) {
        image = sqlite3_serialize(scratch, "main", &size, 0);
    }
    sqlite3_close(scratch);
    std::string attach = "ATTACH ':memory:' AS " + std::string(schema);
    if (image == nullptr || !Execute(database, attach.c_str(), error)) {
        sqlite3_free(image);
        if (error.empty()) error = "out of memory";
        return false;
    }
    if (sqlite3_deserialize(database, schema, image, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
        error = sqlite3_errmsg(database);
        return false;
    }
    return true;
}
