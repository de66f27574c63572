// How the PostgreSQL store answers: each read through the index that fits
// it (see ReportStore for what each answers), a query in short reads so
// that a reader whose output stalls holds no snapshot open.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "postgres_connection.h"
#include "store.h"

bool PreparePostgresReads(PgConnection& connection, std::string& error);
bool QueryPostgres(PgConnection& connection, const ReportQuery& query,
                   const std::function<bool(const StoredReport&)>& each, std::string& error);
bool SummarizePostgres(PgConnection& connection, int64_t now, Summary& summary, std::string& error);
bool NamesPostgres(PgConnection& connection, NameKind kind, std::vector<std::string>& names, std::string& error);
bool ActivityPostgres(PgConnection& connection, int64_t since, int64_t until, std::vector<ActivityRow>& rows,
                      std::string& error);

// Rows read in one statement at most, then handed on.
constexpr int64_t kPostgresRowsARead = 256;
