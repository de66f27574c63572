// How the SQLite store answers: each read through the index that fits it,
// in short read transactions, so that a reader whose output stalls never
// holds the WAL from being checkpointed (see ReportStore for what each
// answers). The index file is attached as idx; the reports beyond its
// position are read from the reports themselves, so that every answer
// holds every report stored, however far the index lags.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "store.h"

bool QueryReports(sqlite3* database, const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
                  std::string& error);
bool SummarizeTotals(sqlite3* database, int64_t now, Summary& summary, std::string& error);
bool NamesOf(sqlite3* database, NameKind kind, std::vector<std::string>& names, std::string& error);
bool ActivityTotals(sqlite3* database, int64_t since, int64_t until, std::vector<ActivityRow>& rows,
                    std::string& error);
bool CountReports(sqlite3* database, long long& reports, std::string& error);

// Rows read in one transaction at most, then handed on.
constexpr size_t kRowsARead = 256;
