// The SQLite store's own settings, beyond what store.h gives every store.
#pragma once

#include <memory>
#include <string>

#include "store.h"

struct SqliteSettings {
    // The totals are kept as reports are stored; without them summary and
    // activity count nothing. Off only to measure what they cost.
    bool totals = true;
    // The reports stored beyond the index tables join them once this many
    // gathered, or this long after they last did: a query by callsign reads
    // those one by one, and each is kept in memory until then.
    size_t unindexedMost = 65536;
    int64_t unindexedMilliseconds = 5000;
    // The clock, seconds since 1970, that says which spans of time the
    // store keeps the keys of in memory; tests set one of their own.
    int64_t (*now)() = nullptr;
};

std::unique_ptr<ReportStore> OpenSqliteStore(const std::string& path, StoreAccess access,
                                             const SqliteSettings& settings, std::string& error);
