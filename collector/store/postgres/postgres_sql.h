// Every statement the PostgreSQL store runs on its tables, in one place,
// so that a test can ask the server how it reads each (EXPLAIN) and a
// change of the schema cannot quietly turn one into a scan of the reports.
#pragma once

#include <string>

namespace pgsql {

// Storing a batch: each statement takes arrays, one element a row, so
// that a batch costs a few round trips however many reports it holds.
extern const char kLockKeys[], kFindTexts[], kAddTexts[], kFindStations[], kAddStations[], kTakeNumbers[],
    kFindDuplicates[], kAddReports[], kAddTotals[], kTrimSlices[];

// Pruning the datagram numbers (reports go by whole partitions).
extern const char kPruneNumbers[];

// Reading.
extern const char kFindText[], kSummary[], kActivity[], kNames[], kCount[], kBytes[];

// The filters of a query that pick its statement. Its values are bound by
// number: $1 callsign (in upper case), $2 station (the number of its
// callsign), $3 band, $4 mode, $5 the lowest id, $6 the highest, $7 and
// $8 received since and until, $9 the most rows.
struct Filters {
    bool callsign = false, station = false, band = false, mode = false;
};

// The reports that pass the filters, newest first: led by the callsign's
// or the station's index when one is given, else read by id.
std::string Reports(const Filters& filters);

}  // namespace pgsql
