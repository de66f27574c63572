// What a batch adds to the totals and to the hours' spans of ids, gathered
// as its reports are stored and written once, before its commit: a few
// rows a batch, however many reports it holds.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sqlite_statement.h"

class TotalsTally {
public:
    bool Prepare(sqlite3* database);
    void Count(int64_t received, int64_t id, int64_t local, int64_t band, int64_t mode);
    // Adds what was counted to the tables, and forgets the slices that are
    // no longer kept; false, SQLite's error left in the database, if it fails.
    bool Write();
    // Forgets what was counted.
    void Clear();

private:
    struct Entry {
        int64_t kind, name, slice, reports;
        bool operator<(const Entry& other) const;
    };
    struct Span {
        int64_t hour, first, last;
    };
    void Add(int kind, int64_t name, int64_t slice);
    // Adds a row to rows_.
    void WriteTotal(int64_t kind, int64_t width, int64_t start, int64_t name, int64_t reports);

    std::vector<Entry> entries_;
    size_t lastOfKind_[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};  // the entry each kind added last
    std::vector<Span> spans_;
    int64_t newestSlice_ = INT64_MIN;
    int64_t trimmedTo_ = INT64_MIN;  // slices before this are gone
    std::string rows_;  // [[kind,width,start,name,reports],...]
    Statement addTotals_, addSpan_, trim_;
};
