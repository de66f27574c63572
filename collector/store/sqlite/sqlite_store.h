// The SQLite store's own settings, beyond what store.h gives every store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "store.h"

// When a writer's index takes what is stored (sqlite_index.h).
enum class SqliteIndexing {
    Thread,  // on the indexer's thread, as soon as reports are beyond it
    Asked,   // only when Tidy asks, in the caller's thread: for tests that look at each step
};

struct SqliteSettings {
    SqliteIndexing indexing = SqliteIndexing::Thread;
    // An index further than this behind the reports as the store opens (one
    // made anew, or of an upgraded database) is brought up to them first:
    // the store keeps the keys beyond it in memory.
    size_t catchUpBeyond = 65536;
    // The clock, seconds since 1970, that says which spans of time the
    // store keeps the keys of in memory; tests set one of their own.
    int64_t (*now)() = nullptr;
    // Called once a batch's commit returned, before the store looks whether
    // its file is still the one at the path: tests take it away there.
    void (*committed)() = nullptr;
};

std::unique_ptr<ReportStore> OpenSqliteStore(const std::string& path, StoreAccess access,
                                             const SqliteSettings& settings, std::string& error);
