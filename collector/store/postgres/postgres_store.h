// The PostgreSQL store: several collectors on one database, each report
// stored once among them (see docs/collector.md).
#pragma once

#include <memory>
#include <string>

#include "store.h"

// conninfo: a libpq connection string, keywords or a postgresql:// URI.
// Null with error when the server cannot be reached or its tables are not
// this collector's; once open, a lost server makes a batch Failed, and
// the store connects again on a later call.
std::unique_ptr<ReportStore> OpenPostgresStore(const std::string& conninfo, StoreAccess access, std::string& error);
