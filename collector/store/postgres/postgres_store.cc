// The reports in PostgreSQL (the tables are in postgres_schema.cc). A batch
// is stored in parts, each one transaction under READ COMMITTED on one of
// a few connections at once (postgres_part.h), and Committed once every
// part committed; what keeps a report once among collectors is the database's:
// the datagram numbers' primary key, and each report's station locked for
// the transaction before it looks for a duplicate, so that of two
// collectors storing the same report, the second sees the first's.
//
// The duplicate rule is answered in memory for most reports: the keys of
// the reports every collector stored lately (StoredKeys), read from the
// table the transactions that store them write them to; a report whose
// key is not held near its time has nothing alike stored. Only the others
// (a key held, a time further back than the keys kept) are looked up.
//
// Each step of a part is one prepared statement of arrays in the server's
// binary form, a round trip each however many reports it holds. For the
// reports themselves, bench/pg_batch_forms measured on this machine
// (PostgreSQL 15, batches of 640 reports committed one by one): unnest
// 76,887 reports a second, COPY 86,765, pipeline mode with an INSERT a
// report 43,072. COPY's tenth more is on one step of the ten, and it takes
// no prepared statement: the arrays are kept.
#include "postgres_store.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "number_cache.h"
#include "pair_arrays.h"
#include "postgres_connection.h"
#include "postgres_part.h"
#include "postgres_queries.h"
#include "postgres_schema.h"
#include "postgres_sql.h"
#include "postgres_stored_keys.h"
#include "sqlite_schema.h"

namespace {

// How long a part waits for a lock another collector holds before it is
// Busy: the collector goes on receiving meanwhile, and the batch comes
// again. And the plans of its statements, each meant to go by an index:
// made for any values, as the planner's own for a statement's first
// values takes a batch's arrays for a table to join whole; and never a
// scan of a table, as a day's partition planned for while empty fills
// before the server looks at it again, and a scan of it for each
// candidate of the duplicate lookup costs a hundred times its probes. And
// no compiling of plans (JIT), which a plan priced that way sets off, and
// which costs a short statement tens of milliseconds.
constexpr const char* kWriterSettings =
    "SET lock_timeout = '1s'; SET plan_cache_mode = force_generic_plan; SET enable_seqscan = off; SET jit = off";

// A batch goes on one more connection for each this many reports, up to
// kLanes, so that a batch grown under load is stored on several at once;
// each connection stores its share in one part, one transaction, as each
// transaction more is a commit more and a reading of the keys the others
// stored meanwhile. A batch of which a part fails after others committed
// is not acknowledged; when it comes again, its numbers and the duplicate
// rule find those stored.
constexpr size_t kReportsALane = 1024;
constexpr size_t kLanes = 4;

// The keys of the reports received this long before the latest are
// forgotten from the table of keys, once a minute of receiving: the keys
// held cover the reports whose time is up to about as far back.
constexpr int64_t kKeysKeptSeconds = 900;
constexpr int64_t kForgetKeysEvery = 60;

// A connection of the store's, with the statements of its kind prepared.
struct Lane {
    PgConnection connection;
    bool prepared = false;
};

// A part of the batch: its datagrams and reports, with their places in it.
struct Part {
    size_t lane = 0;
    StoreBatch batch;
    std::vector<size_t> datagrams, reports;  // in the whole batch
    std::vector<PgRow> rows;
    std::vector<int64_t> senders, stations;
};

class PostgresStore : public ReportStore {
public:
    bool Open(const std::string& conninfo, StoreAccess access, std::string& error);
    StoreResult Store(StoreBatch& batch, std::string& error) override;
    bool Prune(int64_t before, size_t most, size_t& removed, std::string& error) override;
    bool Query(const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
               std::string& error) override {
        return Connected(Main(), error) && QueryPostgres(Main().connection, query, each, error);
    }
    bool Summarize(int64_t now, Summary& summary, std::string& error) override {
        return Connected(Main(), error) && SummarizePostgres(Main().connection, now, summary, error);
    }
    bool Activity(int64_t since, int64_t until, std::vector<ActivityRow>& rows, std::string& error) override {
        return Connected(Main(), error) && ActivityPostgres(Main().connection, since, until, rows, error);
    }
    bool Count(long long& reports, std::string& error) override;
    bool Healthy(std::string& error) override;
    int64_t Bytes() override;
    bool Names(NameKind kind, std::vector<std::string>& names, std::string& error) override {
        return Connected(Main(), error) && NamesPostgres(Main().connection, kind, names, error);
    }
    // The server ends an overdue statement (statement_timeout), on every
    // connection made.
    void LimitReads(int milliseconds) override {
        readLimit_ = milliseconds;
        std::string ignored;
        for (auto& lane : lanes_) {
            if (lane->connection.Up()) SetReadLimit(*lane, ignored);
        }
    }

private:
    Lane& Main() { return *lanes_[0]; }
    bool Connected(Lane& lane, std::string& error);
    bool SetReadLimit(Lane& lane, std::string& error);
    bool Prepare(Lane& lane, std::string& error);
    bool Fail(const PgResult& result, const char* what, std::string& error);
    StoreResult Abandon(std::string& error);
    bool EnsurePartitions(const StoreBatch& batch, std::string& error);
    bool Describe(const StoreBatch& batch, std::vector<PgRow>& rows, std::vector<int64_t>& senders,
                  std::string& error);
    bool NumberTexts(std::vector<std::string_view> texts, std::string& error);
    bool NumberStations(const StoreBatch& batch, std::string& error);
    bool Tend(const StoreBatch& batch, std::string& error);
    bool ReadAllKeys(std::string& error);
    size_t OpenLanes(size_t wanted);
    std::vector<Part> Split(const StoreBatch& batch, std::vector<PgRow>& rows, const std::vector<int64_t>& senders);
    void Learn(const std::vector<PgPart>& done, const std::vector<StoreResult>& results);
    int64_t Text(std::string_view text) const { return texts_.Find(text); }

    std::string conninfo_;
    StoreAccess access_ = StoreAccess::Reading;
    int readLimit_ = -1;  // milliseconds, 0 for none; -1: the server's setting
    std::vector<std::unique_ptr<Lane>> lanes_;  // the first also reads, and tends the tables
    std::string state_;  // the SQLSTATE of the batch's error before its parts
    NumberCache texts_, stations_;
    std::set<int64_t> madeDays_;  // days known to have a partition
    int64_t trimmedTo_ = INT64_MIN;  // slices before this are gone
    int64_t forgotAt_ = INT64_MIN;  // the table of keys was last told to forget then, in receiving
    // The keys of the reports stored lately, by every collector: those of
    // every transaction visible in snapshot_ (none read yet while it is
    // empty), and those of ownXids_, this store's own committed since.
    StoredKeys held_;
    std::string snapshot_;
    std::vector<std::string> ownXids_;
};

bool PostgresStore::Open(const std::string& conninfo, StoreAccess access, std::string& error) {
    conninfo_ = conninfo;
    access_ = access;
    lanes_.push_back(std::make_unique<Lane>());
    if (!Main().connection.Open(conninfo, error)) return false;
    bool ready = access == StoreAccess::Writing ? PreparePostgresSchema(Main().connection, error)
                                                : CheckPostgresSchema(Main().connection, error);
    return ready && Prepare(Main(), error);
}

bool PostgresStore::Prepare(Lane& lane, std::string& error) {
    PgConnection& connection = lane.connection;
    if (access_ == StoreAccess::Writing) {
        PgResult set = connection.Execute(kWriterSettings);
        if (!set.Ok()) return Fail(set, "cannot set its lock wait and plans", error);
    }
    const std::pair<const char*, const char*> statements[] = {
        {"lock_stations", pgsql::kLockStations}, {"find_texts", pgsql::kFindTexts},
        {"add_texts", pgsql::kAddTexts},         {"find_stations", pgsql::kFindStations},
        {"add_stations", pgsql::kAddStations},   {"take_numbers", pgsql::kTakeNumbers},
        {"find_duplicates", pgsql::kFindDuplicates}, {"add_reports", pgsql::kAddReports},
        {"add_keys", pgsql::kAddKeys},           {"add_totals", pgsql::kAddTotals},
        {"trim_slices", pgsql::kTrimSlices},     {"prune_numbers", pgsql::kPruneNumbers},
        {"read_all_keys", pgsql::kReadAllKeys},  {"read_new_keys", pgsql::kReadNewKeys},
        {"forget_keys", pgsql::kForgetKeys},
    };
    if (access_ == StoreAccess::Writing) {
        for (const auto& [name, sql] : statements) {
            if (!connection.Prepare(name, sql, error)) {
                error = "cannot prepare its statements: " + error;
                return false;
            }
        }
    }
    lane.prepared = (&lane != &Main() || PreparePostgresReads(connection, error)) && SetReadLimit(lane, error);
    return lane.prepared;
}

bool PostgresStore::SetReadLimit(Lane& lane, std::string& error) {
    if (readLimit_ < 0) return true;
    std::string set = "SET statement_timeout = " + std::to_string(readLimit_);
    PgResult done = lane.connection.Execute(set.c_str());
    return done.Ok() || Fail(done, "cannot set its statements' time limit", error);
}

// A lost connection is made again here, on the call after it was lost:
// the collector calls again with its backoff, and tells the outage.
bool PostgresStore::Connected(Lane& lane, std::string& error) {
    if (lane.connection.Up() && lane.prepared) return true;
    if (&lane == &Main()) madeDays_.clear();
    bool done = false;
    if (!lane.connection.Up() && (!lane.connection.Reconnect(done, error) || !done)) {
        error = "the database server cannot be reached: " + error;
        return false;
    }
    return Prepare(lane, error);
}

bool PostgresStore::Fail(const PgResult& result, const char* what, std::string& error) {
    state_ = result.State();
    error = std::string(what) + ": " + (Main().connection.Up() ? result.Error() : Main().connection.LastError());
    return false;
}

// What the store remembers of a batch that failed before its parts is
// forgotten with it.
StoreResult PostgresStore::Abandon(std::string& error) {
    madeDays_.clear();
    if (!Main().connection.Up() && error.find("cannot be reached") == std::string::npos) {
        error = "the database server cannot be reached: " + error;
    }
    bool busy = PgBusy(state_);
    state_.clear();
    return busy ? StoreResult::Busy : StoreResult::Failed;
}

// The day of every report and the day after it, so that the next day's
// batches find theirs made.
bool PostgresStore::EnsurePartitions(const StoreBatch& batch, std::string& error) {
    std::vector<int64_t> missing;
    for (size_t r = 0; r < batch.Reports(); ++r) {
        int64_t day = DayOf(batch.Report(r).received);
        for (int64_t d : {day, day + 1}) {
            if (madeDays_.count(d) == 0 && std::find(missing.begin(), missing.end(), d) == missing.end()) {
                missing.push_back(d);
            }
        }
    }
    if (missing.empty()) return true;
    std::sort(missing.begin(), missing.end());
    if (!MakePartitions(Main().connection, missing, error)) return false;
    madeDays_.insert(missing.begin(), missing.end());
    return true;
}

// The numbers of texts not yet known are found, else added, in sorted
// order, each statement committed as it ends: a text costs nothing kept
// for a batch that then fails.
bool PostgresStore::NumberTexts(std::vector<std::string_view> texts, std::string& error) {
    texts.erase(std::remove_if(texts.begin(), texts.end(), [&](std::string_view t) { return Text(t) >= 0; }),
                texts.end());
    if (texts.empty()) return true;
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    PgParams params;
    params.Texts(texts);
    PgResult added = Main().connection.Run("add_texts", params);
    if (!added.Ok()) return Fail(added, "cannot store a text", error);
    PgResult found = Main().connection.Run("find_texts", params);
    if (!found.Ok()) return Fail(found, "cannot look a text up", error);
    for (int row = 0; row < found.Rows(); ++row) texts_.Add(found.Text(row, 1), found.Number(row, 0));
    texts_.Commit();
    if (static_cast<size_t>(found.Rows()) == texts.size()) return true;
    error = "cannot look a text up: one stored is not found";
    return false;
}

bool PostgresStore::NumberStations(const StoreBatch& batch, std::string& error) {
    std::map<std::string_view, std::string> wanted;  // pairs to callsign, sorted by pairs
    for (size_t r = 0; r < batch.Reports(); ++r) {
        StoredReport report = batch.Report(r);
        if (stations_.Find(report.station) < 0) wanted.emplace(report.station, TableText(report.stationCallsign));
    }
    if (wanted.empty()) return true;
    std::vector<std::string_view> callsigns, pairs;
    for (const auto& [p, c] : wanted) {
        pairs.push_back(p);
        callsigns.push_back(c);
    }
    PgParams add;
    add.Texts(callsigns).Texts(pairs);
    PgResult added = Main().connection.Run("add_stations", add);
    if (!added.Ok()) return Fail(added, "cannot store a station", error);
    PgParams find;
    find.Texts(pairs);
    PgResult found = Main().connection.Run("find_stations", find);
    if (!found.Ok()) return Fail(found, "cannot look a station up", error);
    for (int row = 0; row < found.Rows(); ++row) stations_.Add(found.Text(row, 1), found.Number(row, 0));
    stations_.Commit();
    if (static_cast<size_t>(found.Rows()) == pairs.size()) return true;
    error = "cannot look a station up: one stored is not found";
    return false;
}

// Every report of the batch as the tables hold it, its texts and station
// numbered; senders: each datagram's sender's number.
bool PostgresStore::Describe(const StoreBatch& batch, std::vector<PgRow>& rows, std::vector<int64_t>& senders,
                             std::string& error) {
    std::vector<std::string> datagramSenders, locals, pairKeys(batch.Reports());
    std::vector<std::string> reportSenders, bands, modes;
    std::vector<bool> split(batch.Reports());
    for (size_t d = 0; d < batch.Datagrams(); ++d) datagramSenders.push_back(TableText(batch.Datagram(d).sender));
    rows.assign(batch.Reports(), PgRow());
    for (size_t r = 0; r < batch.Reports(); ++r) {
        StoredReport report = batch.Report(r);
        PgRow& row = rows[r];
        row.index = r;
        row.callsign = TableText(report.callsign);
        row.upperCallsign = UpperCase(row.callsign);
        row.flags = report.flags;
        row.time = report.time;
        row.received = report.received;
        split[r] = SplitPairs(report.info, pairKeys[r], row.values);
        reportSenders.push_back(TableText(report.sender));
        locals.push_back(UpperCase(TableText(report.stationCallsign)));
        bands.push_back(TableText(report.band));
        modes.push_back(TableText(report.mode));
    }
    std::vector<std::string_view> texts(datagramSenders.begin(), datagramSenders.end());
    for (const auto* kind : {&reportSenders, &locals, &bands, &modes}) texts.insert(texts.end(), kind->begin(), kind->end());
    for (size_t r = 0; r < batch.Reports(); ++r) {
        if (split[r]) texts.push_back(pairKeys[r]);
    }
    if (!NumberTexts(texts, error) || !NumberStations(batch, error)) return false;
    senders.clear();
    for (const std::string& sender : datagramSenders) senders.push_back(Text(sender));
    for (size_t r = 0; r < batch.Reports(); ++r) {
        PgRow& row = rows[r];
        row.sender = Text(reportSenders[r]);
        row.station = stations_.Find(batch.Report(r).station);
        row.local = Text(locals[r]);
        row.band = Text(bands[r]);
        row.mode = Text(modes[r]);
        if (split[r]) row.keys = Text(pairKeys[r]);
        row.key = DuplicateKeyOf(row.upperCallsign, row.local, row.band, row.mode, row.flags);
    }
    return true;
}

// Every key in the table of keys, as the store begins to hold them.
bool PostgresStore::ReadAllKeys(std::string& error) {
    PgResult read = Main().connection.Run("read_all_keys", PgParams(), true);
    if (!read.Ok() || read.Rows() < 1 || read.Null(0, 0) || read.Null(0, 1)) {
        return Fail(read, "cannot read the keys stored", error);
    }
    held_.Start(static_cast<int64_t>(ReadBigEndian(read.Text(0, 1), 0)));
    AddKeysRead(read, held_);
    snapshot_.assign(read.Text(0, 0));
    ownXids_.clear();
    return true;
}

// The store's own housekeeping, before a batch's parts, each step
// committed as it ends: the keys held read first, the table of keys and
// the five-minute totals kept to their length, by the batch's receiving.
bool PostgresStore::Tend(const StoreBatch& batch, std::string& error) {
    if (snapshot_.empty() && !ReadAllKeys(error)) return false;
    int64_t latest = INT64_MIN;
    for (size_t r = 0; r < batch.Reports(); ++r) latest = std::max(latest, batch.Report(r).received);
    if (latest == INT64_MIN) return true;
    bool due = forgotAt_ == INT64_MIN || (latest > forgotAt_ && latest - forgotAt_ >= kForgetKeysEvery);
    if (due && latest > INT64_MIN + kKeysKeptSeconds) {
        PgParams params;
        params.Add(latest - kKeysKeptSeconds);
        PgResult forgot = Main().connection.Run("forget_keys", params);
        if (!forgot.Ok()) return Fail(forgot, "cannot forget old keys", error);
        forgotAt_ = latest;
    }
    // Once a slice at most, and then only a slice's rows go.
    int64_t bound = SliceOf(latest) - kSlicesKeptSeconds;
    if (bound > trimmedTo_) {
        PgParams trim;
        trim.Add(bound);
        PgResult trimmed = Main().connection.Run("trim_slices", trim);
        if (!trimmed.Ok()) return Fail(trimmed, "cannot forget old slices", error);
        trimmedTo_ = bound;
    }
    return true;
}

// The lanes a batch can use, up to wanted, connected: one that cannot be
// is left for a later batch, and its parts go on the others.
size_t PostgresStore::OpenLanes(size_t wanted) {
    size_t ready = 1;
    for (size_t l = 1; l < wanted; ++l) {
        if (l == lanes_.size()) {
            lanes_.push_back(std::make_unique<Lane>());
            std::string ignored;
            if (!lanes_[l]->connection.Open(conninfo_, ignored)) continue;
        }
        std::string ignored;
        if (Connected(*lanes_[l], ignored)) std::swap(lanes_[ready++], lanes_[l]);
    }
    return ready;
}

// Datagrams of one station or one sender stay in one lane, in their order,
// so that each report meets the reports alike before it and each datagram
// the numbers taken before it, as in a batch stored whole; the lanes are
// filled evenly, a part each.
std::vector<Part> PostgresStore::Split(const StoreBatch& batch, std::vector<PgRow>& rows,
                                       const std::vector<int64_t>& senders) {
    std::vector<size_t> group(batch.Datagrams());  // by union of the texts each datagram has
    std::unordered_map<int64_t, size_t> owner;
    auto root = [&](size_t d) {
        while (group[d] != d) d = group[d] = group[group[d]];
        return d;
    };
    for (size_t d = 0; d < batch.Datagrams(); ++d) {
        group[d] = d;
        std::vector<int64_t> texts{senders[d]};
        if (batch.ReportsOf(d) > 0) texts.push_back(rows[batch.FirstReport(d)].local);
        for (int64_t text : texts) {
            auto [it, fresh] = owner.emplace(text, d);
            if (!fresh) group[root(d)] = root(it->second);
        }
    }
    std::map<size_t, std::vector<size_t>> groups;  // by the first datagram's place
    std::map<size_t, size_t> first;
    for (size_t d = 0; d < batch.Datagrams(); ++d) first.emplace(root(d), d);
    for (size_t d = 0; d < batch.Datagrams(); ++d) groups[first[root(d)]].push_back(d);
    size_t lanes = std::min({kLanes, groups.size(), (batch.Reports() + kReportsALane - 1) / kReportsALane});
    lanes = OpenLanes(std::max<size_t>(lanes, 1));
    std::vector<size_t> load(lanes, 0);
    std::vector<size_t> laneOf(batch.Datagrams());
    for (const auto& [place, datagrams] : groups) {
        size_t lane = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        for (size_t d : datagrams) {
            laneOf[d] = lane;
            load[lane] += batch.ReportsOf(d);
        }
    }
    std::vector<Part> parts(lanes);
    for (size_t lane = 0; lane < lanes; ++lane) parts[lane].lane = lane;
    for (size_t d = 0; d < batch.Datagrams(); ++d) {
        Part& part = parts[laneOf[d]];
        part.datagrams.push_back(d);
        part.senders.push_back(senders[d]);
        part.batch.AddDatagram(batch.Datagram(d));
        for (size_t r = batch.FirstReport(d); r < batch.FirstReport(d) + batch.ReportsOf(d); ++r) {
            PgRow row = std::move(rows[r]);
            row.index = part.batch.Reports();
            part.stations.push_back(row.local);
            part.batch.AddReport(batch.Report(r));
            part.reports.push_back(r);
            part.rows.push_back(std::move(row));
        }
    }
    parts.erase(std::remove_if(parts.begin(), parts.end(), [](const Part& part) { return part.datagrams.empty(); }),
                parts.end());
    for (Part& part : parts) {
        std::sort(part.stations.begin(), part.stations.end());
        part.stations.erase(std::unique(part.stations.begin(), part.stations.end()), part.stations.end());
    }
    return parts;
}

// What the parts read and stored joins the keys held. The snapshot held
// becomes the latest a part read in: every transaction it sees was seen
// by that part's reading, or before.
void PostgresStore::Learn(const std::vector<PgPart>& done, const std::vector<StoreResult>& results) {
    for (size_t p = 0; p < done.size(); ++p) {
        const PgPart& part = done[p];
        if (!part.Read()) continue;
        held_.AddAll(part.ReadKeys());
        held_.Forget(part.Since());
        if (PgSnapshotLater(part.Snapshot(), snapshot_)) snapshot_ = part.Snapshot();
        if (results[p] == StoreResult::Committed && !part.Xid().empty()) {
            held_.AddAll(part.Stored());
            ownXids_.push_back(part.Xid());
        }
    }
    // Those the snapshot saw ended are no longer read in any case.
    uint64_t xmin = PgSnapshotXmin(snapshot_);
    ownXids_.erase(std::remove_if(ownXids_.begin(), ownXids_.end(),
                                  [&](const std::string& xid) {
                                      uint64_t number = 0;
                                      std::from_chars(xid.data(), xid.data() + xid.size(), number);
                                      return number < xmin;
                                  }),
                   ownXids_.end());
}

StoreResult PostgresStore::Store(StoreBatch& batch, std::string& error) {
    batch.ClearMarks();
    std::vector<PgRow> rows;
    std::vector<int64_t> senders;
    if (!Connected(Main(), error) || !EnsurePartitions(batch, error) || !Describe(batch, rows, senders, error) ||
        !Tend(batch, error)) {
        return Abandon(error);
    }
    std::vector<Part> parts = Split(batch, rows, senders);
    PgKeysKnown known{held_, snapshot_, ownXids_};
    std::vector<PgPart> done;
    done.reserve(parts.size());
    for (const Part& part : parts) done.emplace_back(lanes_[part.lane]->connection, known);
    std::vector<StoreResult> results(parts.size(), StoreResult::Failed);
    std::vector<std::string> errors(parts.size());
    auto run = [&](size_t lane) {
        for (size_t p = 0; p < parts.size(); ++p) {
            if (parts[p].lane != lane) continue;
            results[p] = done[p].Store(parts[p].batch, std::move(parts[p].rows), parts[p].senders, parts[p].stations,
                                       errors[p]);
            if (results[p] != StoreResult::Committed) break;
        }
    };
    std::vector<std::thread> others;
    size_t lanes = 1;
    for (const Part& part : parts) lanes = std::max(lanes, part.lane + 1);
    for (size_t lane = 1; lane < lanes; ++lane) others.emplace_back(run, lane);
    run(0);
    for (std::thread& thread : others) thread.join();
    Learn(done, results);
    StoreResult result = StoreResult::Committed;
    for (size_t p = 0; p < parts.size(); ++p) {
        const Part& part = parts[p];
        if (results[p] == StoreResult::Committed) {
            for (size_t d = 0; d < part.datagrams.size(); ++d) {
                if (part.batch.Repeated(d)) batch.MarkRepeated(part.datagrams[d]);
            }
            for (size_t r = 0; r < part.reports.size(); ++r) {
                if (part.batch.Duplicate(r)) batch.MarkDuplicate(part.reports[r]);
            }
        } else if (result == StoreResult::Committed || results[p] == StoreResult::Failed) {
            // Failed outranks Busy: the batch waits for the backoff, not a lock.
            if (result != StoreResult::Failed) error = errors[p];
            result = results[p];
        }
    }
    if (result != StoreResult::Committed) {
        batch.ClearMarks();
        madeDays_.clear();
    }
    return result;
}

// Reports go by whole days, their partitions dropped, the oldest first;
// then the numbers of datagrams received before the days kept, a few at a time.
bool PostgresStore::Prune(int64_t before, size_t most, size_t& removed, std::string& error) {
    removed = 0;
    if (!Connected(Main(), error)) return false;
    PgConnection& connection = Main().connection;
    std::vector<int64_t> days;
    if (!Partitions(connection, days, error)) return false;
    int64_t firstKept = DayOf(before);
    for (int64_t day : days) {
        if (day >= firstKept || removed >= most) break;
        int64_t reports = 0;
        if (!DropPartition(connection, day, reports, error)) return false;
        madeDays_.erase(day);
        removed += static_cast<size_t>(reports);
    }
    if (removed >= most) return true;
    PgParams params;
    params.Add(firstKept * 86400).Add(static_cast<int64_t>(most - removed));
    PgResult pruned = connection.Run("prune_numbers", params);
    if (!pruned.Ok()) {
        error = "cannot prune the datagram numbers: " + pruned.Error();
        return false;
    }
    removed += static_cast<size_t>(std::atoll(PQcmdTuples(pruned.get())));
    return true;
}

bool PostgresStore::Count(long long& reports, std::string& error) {
    if (!Connected(Main(), error)) return false;
    PgResult count = Main().connection.Execute(pgsql::kCount);
    if (!count.Ok() || count.Rows() != 1) return Fail(count, "cannot count the reports", error);
    reports = count.Number(0, 0);
    return true;
}

bool PostgresStore::Healthy(std::string& error) {
    if (!Connected(Main(), error)) return false;
    PgResult check = Main().connection.Execute("SELECT 1");
    return check.Ok() || Fail(check, "cannot read it", error);
}

// Asked for once a second by the counts: it leaves connecting again to the
// batches, which the collector retries with its backoff.
int64_t PostgresStore::Bytes() {
    if (!Main().connection.Up()) return -1;
    PgResult bytes = Main().connection.Execute(pgsql::kBytes);
    return bytes.Ok() && bytes.Rows() == 1 ? bytes.Number(0, 0) : -1;
}

}  // namespace

std::unique_ptr<ReportStore> OpenPostgresStore(const std::string& conninfo, StoreAccess access, std::string& error) {
    auto store = std::make_unique<PostgresStore>();
    if (!store->Open(conninfo, access, error)) return nullptr;
    return store;
}
