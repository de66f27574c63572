// The PostgreSQL store's tables (docs/collector.md shows them), checked
// and made as the SQLite store's are, and its reports' partitions, one a
// day, made ahead as reports need them and dropped whole when pruned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postgres_connection.h"

// The version of the tables, numbered as the SQLite store's of the same
// ideas, so that one number names the schema a collector writes.
constexpr int kPostgresSchemaVersion = 2;

// For a writer: makes the tables where absent, and refuses a schema of a
// newer version or of another program, saying which.
bool PreparePostgresSchema(PgConnection& connection, std::string& error);
// For a reader: whether the tables are there, of this version.
bool CheckPostgresSchema(PgConnection& connection, std::string& error);

// A day is [start, start + 86400) in UTC; days by their number since 1970.
inline int64_t DayOf(int64_t seconds) { return seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0); }

// Makes the partitions of these days where absent: in a transaction of its
// own, so that two collectors making one at once make it once.
bool MakePartitions(PgConnection& connection, const std::vector<int64_t>& days, std::string& error);

// The days that have a partition, oldest first.
bool Partitions(PgConnection& connection, std::vector<int64_t>& days, std::string& error);

// Drops a day's partition and its hours' totals, in one transaction;
// reports: how many it held, by the totals.
bool DropPartition(PgConnection& connection, int64_t day, int64_t& reports, std::string& error);
