// The PostgreSQL store's tables (docs/collector.md shows them), checked
// and made as the SQLite store's are, and its reports' partitions, one a
// day, made ahead as reports need them and dropped whole when pruned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postgres_connection.h"

// The version of the tables. Version 2 had SQLite's ideas of its version
// 2; 3 looks the duplicate rule up by a hash of its fields, and keeps the
// keys of the reports stored lately for every collector to hold.
constexpr int kPostgresSchemaVersion = 3;

// For a writer: makes the tables where absent, brings those of the version
// before up to date in place, and refuses a schema of a newer version or
// of another program, saying which.
bool PreparePostgresSchema(PgConnection& connection, std::string& error);
// For a reader: whether the tables are there, of this version or the one
// before, whose reports it reads the same.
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
