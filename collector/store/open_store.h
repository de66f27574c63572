// The one place that tells which store a --db names: a PostgreSQL
// connection string (postgresql://..., postgres://..., or libpq's
// keywords, host=... dbname=...), else the path of a SQLite database.
#pragma once

#include <memory>
#include <string>

#include "store.h"

bool IsPostgresDatabase(const std::string& database);

std::unique_ptr<ReportStore> OpenStore(const std::string& database, StoreAccess access, std::string& error);

// The database as it may be shown: a connection string without its password.
std::string ShownDatabase(const std::string& database);
