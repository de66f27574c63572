// Every statement the PostgreSQL store runs on its tables, in one place,
// so that a test can ask the server how it reads each (EXPLAIN) and a
// change of the schema cannot quietly turn one into a scan of the reports.
#pragma once

#include <cstdint>
#include <string>

// The hash of a report's fields that the duplicate rule's index holds
// (postgres_schema.cc), row its table's name and a dot or nothing: the
// callsign in upper case, the numbers of its station's callsign, band and
// mode, and its five minutes of time with its doubt flags.
#define DUPLICATE_HASH(row)                                                                              \
    "hashtextextended(upper(" row "callsign COLLATE \"C\"), hashint8extended(" row "local, hashint8extended(" row \
    "band, hashint8extended(" row "mode, (" row "time / 300) * 256 + (" row "flags & 192)))))"

namespace pgsql {

// The width of time of the rule's index, a span of DUPLICATE_HASH, in
// SQL's integer division (toward zero).
constexpr int64_t kHashSpanSeconds = 300;

// Storing a batch: each statement takes arrays, one element a row, so
// that a batch costs a few round trips however many reports it holds.
extern const char kLockStations[], kFindTexts[], kAddTexts[], kFindStations[], kAddStations[], kTakeNumbers[],
    kFindDuplicates[], kAddReports[], kAddKeys[], kAddTotals[], kTrimSlices[];

// The keys of the reports stored lately (postgres_stored_keys.h): all of
// them, or those committed since a snapshot of the server's and not the
// reader's own; the first row gives the snapshot of the reading and the
// time from which every report's key is there. And forgetting them.
extern const char kReadAllKeys[], kReadNewKeys[], kForgetKeys[];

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
