// The SQLite store's tables (docs/collector.md shows them), and how a
// database moves from one version of them to the next: the database's own,
// which hold the reports, and those of its index file beside it, which
// are derived from them (sqlite_index.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ascii.h"

// A station's callsign and a mode as the tables hold them: ASCII letters
// in upper case, as SQLite's upper() and NOCASE have them.
inline std::string UpperCase(std::string_view text) {
    std::string upper(text);
    AsciiUpperInPlace(upper);
    return upper;
}

// PRAGMA user_version of the tables this collector writes and reads, and
// of its index file's.
constexpr int kSchemaVersion = 5;
constexpr int kIndexVersion = 1;

// The index file of a database: its path with this after it.
constexpr const char kIndexSuffix[] = "-index";
// The name the index file is attached by to a connection of the database,
// and the database to one of the index file.
constexpr const char kIndexSchema[] = "idx";
constexpr const char kRowsSchema[] = "rows";

// What the index tables' keys lead by (sqlite_schema.cc has the same
// shifts): the span of a report's time, 2048 s, so that the 600 s the
// duplicate rule looks across lie in one span or two; and the epoch of its
// id, 2^20 reports. Both shift arithmetically, as SQLite's >> does.
constexpr int kSpanBits = 11, kEpochBits = 20;
inline int64_t SpanOf(int64_t time) { return time >> kSpanBits; }
inline int64_t EpochOf(int64_t id) { return id >> kEpochBits; }
inline int64_t FirstOfEpoch(int64_t epoch) { return epoch << kEpochBits; }

// The kinds of totals, as the totals table numbers them.
enum class TotalKind : int64_t { Station = 0, Band = 1, Mode = 2 };

// Totals are kept for each slice of five minutes, and for each hour.
constexpr int64_t kSliceSeconds = 300;

// The start of the slice and of the hour that hold a time, for times
// before 1970 too.
inline int64_t SliceOf(int64_t seconds) { return seconds - ((seconds % kSliceSeconds) + kSliceSeconds) % kSliceSeconds; }
inline int64_t HourOf(int64_t seconds) { return seconds - ((seconds % 3600) + 3600) % 3600; }

// Slices are kept this long behind the newest: the last day, for summary,
// and an hour beyond its start.
constexpr int64_t kSlicesKeptSeconds = 25 * 3600;

// For a writer: makes the tables of a new database, upgrades one of an
// older version in one transaction (what older versions kept of the index
// in the database itself is dropped: the index file is built anew from
// the reports), and refuses one of a newer version or of another program,
// saying which. identity: the database's own, which its index file names.
bool PrepareSchema(sqlite3* database, int64_t& identity, std::string& error);

// For a reader: whether the database holds this version's tables.
bool CheckSchema(sqlite3* database, std::string& error);

// For the index file's writer: its tables made if they are not there, of
// any version but this one's made anew (they are derived), and emptied
// when they index another database than identity's.
bool PrepareIndexSchema(sqlite3* index, int64_t identity, std::string& error);

// The index tables, empty, as a reader sees them where the index file is
// not there (yet): every report is beyond them.
bool EmptyIndexSchema(sqlite3* database, const char* schema, std::string& error);
