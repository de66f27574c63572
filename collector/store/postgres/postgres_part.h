// A part of a batch stored in one transaction on one connection of the
// PostgreSQL store (postgres_store.cc splits a batch into parts): its
// datagrams' numbers taken, its reports told from those stored by the
// duplicate rule, and stored with their totals and their keys. Parts on
// several connections run at once; the batch is Committed only once every
// one of its parts committed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postgres_connection.h"
#include "postgres_stored_keys.h"
#include "store.h"

// A report of a part as the tables hold it (TableText), with the numbers
// of its texts and station, which are stored before its part begins.
struct PgRow {
    size_t index = 0;  // in its part's batch
    std::string callsign, upperCallsign;
    std::string values;  // the values of its info's pairs, when split (keys is their keys' text)
    uint32_t flags = 0;
    int64_t time = 0, received = 0;
    int64_t sender = 0, station = 0, local = 0, band = 0, mode = 0, keys = PgParams::kNoId;
    uint64_t key = 0;  // DuplicateKeyOf
};

// What the collector knows of the keys stored, while its parts run: they
// read it, none changes it.
struct PgKeysKnown {
    const StoredKeys& held;
    std::string snapshot;              // of the server's, the keys committed before it are held; "": none read yet
    std::vector<std::string> ownXids;  // the collector's own transactions' ids since, whose keys are held
};

// The part's own: what it stored, and what it read of the others'.
class PgPart {
public:
    PgPart(PgConnection& connection, const PgKeysKnown& known) : connection_(connection), known_(known) {}

    // One transaction: Committed, or nothing of it stored. batch and rows
    // are the part's (rows in its reports' order); senders: the number of
    // each datagram's sender; stations: the lock keys of its reports'
    // stations, sorted, each once.
    StoreResult Store(StoreBatch& batch, std::vector<PgRow> rows, const std::vector<int64_t>& senders,
                      const std::vector<int64_t>& stations, std::string& error);

    // The keys of the reports it stored, once Committed, and its
    // transaction's id.
    const StoredKeys& Stored() const { return stored_; }
    const std::string& Xid() const { return xid_; }
    // Whether it read the keys committed by others; those keys, the
    // server's snapshot of the reading, and the time from which the table
    // of keys holds every report's.
    bool Read() const { return !snapshot_.empty(); }
    const StoredKeys& ReadKeys() const { return read_; }
    const std::string& Snapshot() const { return snapshot_; }
    int64_t Since() const { return since_; }

private:
    bool Fail(const PgResult& result, const char* what, std::string& error);
    StoreResult Abandon(std::string& error);
    bool LockStations(const std::vector<int64_t>& stations, std::string& error);
    bool ReadKeys(std::string& error);
    bool TakeNumbers(StoreBatch& batch, const std::vector<int64_t>& senders, std::string& error);
    void KeepNew(const StoreBatch& batch);
    bool Covered(const PgRow& row) const;
    bool LookUp(StoreBatch& batch, const std::vector<size_t>& candidates, std::string& error);
    bool FindDuplicates(StoreBatch& batch, std::string& error);
    bool AddReports(const StoreBatch& batch, std::string& error);
    bool AddKeys(std::string& error);
    bool AddTotals(std::string& error);

    PgConnection& connection_;
    const PgKeysKnown& known_;
    std::string state_;        // the SQLSTATE of the part's error
    std::vector<PgRow> rows_;  // the part's reports; once its datagrams are known, those to store
    StoredKeys read_, stored_;
    std::string snapshot_, xid_;
    int64_t since_ = INT64_MIN;
};

// Whether the server's error (its SQLSTATE) means another holds what a
// transaction needs: it is Busy, and comes again.
bool PgBusy(const std::string& state);

// Whether a snapshot of the server's (pg_snapshot's text) was taken after
// another, so that it sees every transaction the other saw.
bool PgSnapshotLater(const std::string& snapshot, const std::string& than);
// The lowest transaction id a snapshot saw under way: the ids below it
// ended before it.
uint64_t PgSnapshotXmin(const std::string& snapshot);

// The keys of a reading of the table of keys (pgsql::kReadAllKeys,
// kReadNewKeys): its rows after the first, each a transaction's keys and
// times, 16 bytes a report.
void AddKeysRead(const PgResult& read, StoredKeys& keys);
