// Every statement the SQLite store runs on its tables, in one place, so
// that a test can ask SQLite how it reads each (EXPLAIN QUERY PLAN) and a
// change of the schema cannot quietly turn one into a scan of the reports.
// The store's connection has the index file attached as idx, read only;
// the indexer's has the database attached as rows, read only.
#pragma once

#include <string>

namespace sql {

// Storing a batch.
extern const char kBegin[], kBeginReading[], kCommit[], kFindText[], kAddText[], kFindStation[], kAddStation[],
    kTakeNumbers[], kFindDuplicate[];

// The index as the store reads it: how far it is, what is beyond, and the
// keys of the latest spans.
extern const char kIndexed[], kUnindexed[], kRecentKeys[];

// The indexer's, on the index file: its position, the reports beyond it,
// what a step adds to the totals and hours, and what pruning takes.
extern const char kPosition[], kSetUpto[], kSetGone[], kNextRuns[], kReportsOf[], kAddTotals[], kAddSpan[],
    kTrimSlices[], kDropAlike[], kDropHeard[], kDropStationed[], kDropHours[], kDropTotals[];
// Reports, that many in one statement: id, local, callsign, flags, time,
// band, mode, keys and info.
std::string AddReports(size_t rows);
// Runs, that many in one statement: first, last, received, sender, station
// and local.
std::string AddRuns(size_t rows);
// Rows of the index tables, that many in one statement: span, callsign,
// local, band, mode, doubt, time and id; epoch, callsign and id.
std::string IndexAlike(size_t rows);
std::string IndexHeard(size_t rows);
// local, first and last.
std::string IndexStationed(size_t rows);

// Pruning the database, of the runs the index let go.
extern const char kPruneRuns[], kPruneReports[], kPruneRun[], kPruneNumbers[];

// Reading: the spans of ids that hold reports received since or until a
// time, of a band or mode, or of a station (in the index, and beyond it);
// the run a report came in; summary; activity; the bands or modes of the
// hours kept; the reports beyond the index, for the counts and the names.
extern const char kLowestId[], kHighestId[], kHoursOf[], kStationRuns[], kRunOf[], kSummary[],
    kTextOf[], kActivity[], kNames[], kCountTotals[], kRunsBeyond[], kBandsBeyond[], kNamesBeyond[];

// The filters of a query that pick its statement. Its values are bound by
// number: ?1 callsign, ?2 station (the numbers of their callsigns), ?3
// band, ?4 mode, ?5 and ?6 the lowest and highest id, ?7 the most rows,
// ?8 the epoch of those ids when led by heard.
struct Filters {
    bool callsign = false, station = false, band = false, mode = false;
};

// The reports of a span of ids that pass the filters, newest first: led
// by heard, for a callsign in a span of one epoch that it indexes, else
// read by id.
std::string Reports(const Filters& filters, bool byHeard);

}  // namespace sql
