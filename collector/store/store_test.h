// The store cases (store_test.cc) run against every kind of store; each
// kind gives a maker of its databases, and the means to set up what some
// cases need beyond the store's own interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store.h"

// A report with texts of its own: as a store gives one back, or as version
// 1 of its schema held one.
struct OwnReport {
    int64_t received;
    std::string sender, stationCallsign, station, callsign;
    uint32_t flags;
    int64_t time;
    std::string band, mode, info;
    int64_t id = 0;
};

class StoreMaker {
public:
    virtual ~StoreMaker() = default;

    // A store of this case's database, which the maker made empty.
    virtual std::unique_ptr<ReportStore> Writer(std::string& error) = 0;
    virtual std::unique_ptr<ReportStore> Reader(std::string& error) = 0;

    // From now on, a transaction that stores a report of this callsign
    // fails in its midst, as a full disk would make it.
    virtual void FailReportsOf(const std::string& callsign) = 0;
    // Another writer holds the database until it lets go.
    virtual void HoldWriting() = 0;
    virtual void LetGo() = 0;
    // The database becomes one of schema version 1 holding these reports;
    // false when the store never had a version 1.
    virtual bool MakeVersion1(const std::vector<OwnReport>& reports) = 0;
    // The database becomes one written by collectors that kept no digests
    // of their datagrams: the numbers have no column for them.
    virtual void TakeDigestsAway() = 0;
    // The version of the schema this collector writes, and the database
    // saying it is of another.
    virtual int Version() const = 0;
    virtual void MarkVersion(int version) = 0;
    // The width of time a store forgets by: whole hours, or whole days
    // where reports are kept in a partition a day.
    virtual int64_t PruneSeconds() const { return 3600; }
    // The database's own housekeeping, which a server does in its own time
    // (space of rows deleted, made free), done now.
    virtual void Settle() {}
};

using StoreMakerFactory = std::unique_ptr<StoreMaker> (*)();

std::unique_ptr<StoreMaker> MakeSqliteMaker();
// The same, bringing its index tables up to date once two reports are
// beyond them: the cases meet reports on both sides.
std::unique_ptr<StoreMaker> MakeSqliteIndexingMaker();
// Of a schema of its own in the tests' PostgreSQL cluster, whose connection
// string is in the file VEXTAL_PG_CONNINFO names.
std::unique_ptr<StoreMaker> MakePostgresMaker();
