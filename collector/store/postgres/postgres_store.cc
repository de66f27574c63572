// The reports in PostgreSQL (the tables are in postgres_schema.cc). A batch
// is one transaction under READ COMMITTED, committed before it is
// Committed; what keeps a report once among collectors is the database's:
// the datagram numbers' primary key, and the duplicate rule's keys locked
// for the transaction before it looks for a duplicate, so that of two
// collectors storing the same report, the second sees the first's.
//
// Each step of a batch is one prepared statement of arrays (unnest), a
// round trip each however many reports it holds: about ten a batch. For
// the reports themselves, bench/pg_batch_forms measured on this machine
// (PostgreSQL 15, batches of 640 reports committed one by one): unnest
// 76,887 reports a second, COPY 86,765, pipeline mode with an INSERT a
// report 43,072. COPY's tenth more is on one step of the ten, and it takes
// no prepared statement: the arrays are kept.
#include "postgres_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "number_cache.h"
#include "pair_arrays.h"
#include "postgres_connection.h"
#include "postgres_queries.h"
#include "postgres_schema.h"
#include "postgres_sql.h"
#include "sqlite_schema.h"

namespace {

static_assert(kDuplicateFlags == 192, "the duplicate index and its lookup say flags & 192");
static_assert(kAheadSeconds == 60, "the duplicate lookup leaves out reports dated 60 s ahead");

// How long a batch waits for a lock another collector holds before it is
// Busy: the collector goes on receiving meanwhile, and the batch comes again.
constexpr const char* kWriterLockWait = "SET lock_timeout = '1s'";

// A batch goes in transactions of whole datagrams, of at most this many
// reports but for one datagram's: a transaction holds a lock for each key
// of its reports until it ends, and the server keeps the locks of all its
// sessions in one table (max_locks_per_transaction, 64 by default, for
// each connection), which a batch grown under load would fill. A batch
// that fails after some of its transactions committed is not acknowledged;
// when it comes again, its numbers and the duplicate rule find those
// stored.
constexpr size_t kReportsATransaction = 1024;

// What of the server's errors means another holds what a batch needs.
bool BusyState(const std::string& state) {
    return state == "55P03" /* lock_not_available */ || state == "40P01" /* deadlock_detected */ ||
           state == "40001" /* serialization_failure */ || state == "53300" /* too_many_connections */;
}

// A report of the batch as it is stored: its texts as the tables hold
// them (TableText), and their numbers once they are known.
struct Row {
    size_t index;  // in the batch
    std::string callsign, upperCallsign;  // the second for the duplicate rule
    std::string sender, stationCallsign, local, band, mode;  // local: the station's callsign in upper case
    std::string keys, values;
    bool split = false;
    uint32_t flags = 0;
    int64_t time = 0, received = 0;
    int64_t senderNumber = 0, station = 0, localNumber = 0, bandNumber = 0, modeNumber = 0,
            keysNumber = PgParams::kNoId;
};

class PostgresStore : public ReportStore {
public:
    bool Open(const std::string& conninfo, StoreAccess access, std::string& error);
    StoreResult Store(StoreBatch& batch, std::string& error) override;
    bool Prune(int64_t before, size_t most, size_t& removed, std::string& error) override;
    bool Query(const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
               std::string& error) override {
        return Connected(error) && QueryPostgres(connection_, query, each, error);
    }
    bool Summarize(int64_t now, Summary& summary, std::string& error) override {
        return Connected(error) && SummarizePostgres(connection_, now, summary, error);
    }
    bool Activity(int64_t since, int64_t until, std::vector<ActivityRow>& rows, std::string& error) override {
        return Connected(error) && ActivityPostgres(connection_, since, until, rows, error);
    }
    bool Count(long long& reports, std::string& error) override;
    bool Healthy(std::string& error) override;
    int64_t Bytes() override;
    bool Names(NameKind kind, std::vector<std::string>& names, std::string& error) override {
        return Connected(error) && NamesPostgres(connection_, kind, names, error);
    }
    // The server ends an overdue statement (statement_timeout), on every
    // connection made.
    void LimitReads(int milliseconds) override {
        readLimit_ = milliseconds;
        std::string ignored;
        if (connection_.Up()) SetReadLimit(ignored);
    }

private:
    bool Connected(std::string& error);
    bool SetReadLimit(std::string& error);
    bool Prepare(std::string& error);
    bool Fail(const PgResult& result, const char* what, std::string& error);
    StoreResult Abandon(std::string& error);
    bool EnsurePartitions(const StoreBatch& batch, std::string& error);
    void Describe(const StoreBatch& batch);
    StoreResult StoreTransaction(StoreBatch& batch, std::string& error);
    bool LockKeys(std::string& error);
    bool NumberTexts(std::vector<std::string_view> texts, std::string& error);
    bool NumberStations(const StoreBatch& batch, std::string& error);
    bool TakeNumbers(StoreBatch& batch, std::string& error);
    bool KeepNew(const StoreBatch& batch, std::string& error);
    bool FindDuplicates(StoreBatch& batch, std::string& error);
    bool AddReports(const StoreBatch& batch, std::string& error);
    bool AddTotals(std::string& error);
    int64_t Text(std::string_view text) const { return texts_.Find(text); }

    StoreAccess access_ = StoreAccess::Reading;
    int readLimit_ = -1;  // milliseconds, 0 for none; -1: the server's setting
    PgConnection connection_;
    std::string state_;  // the SQLSTATE of the batch's error
    NumberCache texts_, stations_;
    std::set<int64_t> madeDays_;  // days known to have a partition
    int64_t trimmedTo_ = INT64_MIN;  // slices before this are gone
    std::vector<Row> rows_;  // the batch's reports; once their datagrams are known, those to store
    std::vector<std::string> senders_;  // of the batch's datagrams, as the tables hold them
};

bool PostgresStore::Open(const std::string& conninfo, StoreAccess access, std::string& error) {
    access_ = access;
    if (!connection_.Open(conninfo, error)) return false;
    bool ready = access == StoreAccess::Writing ? PreparePostgresSchema(connection_, error)
                                                : CheckPostgresSchema(connection_, error);
    return ready && Prepare(error);
}

bool PostgresStore::Prepare(std::string& error) {
    if (access_ == StoreAccess::Writing) {
        PgResult wait = connection_.Execute(kWriterLockWait);
        if (!wait.Ok()) return Fail(wait, "cannot set its lock wait", error);
    }
    const std::pair<const char*, const char*> statements[] = {
        {"lock_keys", pgsql::kLockKeys},         {"find_texts", pgsql::kFindTexts},
        {"add_texts", pgsql::kAddTexts},         {"find_stations", pgsql::kFindStations},
        {"add_stations", pgsql::kAddStations},   {"take_numbers", pgsql::kTakeNumbers},
        {"find_duplicates", pgsql::kFindDuplicates}, {"add_reports", pgsql::kAddReports},
        {"add_totals", pgsql::kAddTotals},       {"trim_slices", pgsql::kTrimSlices},
        {"prune_numbers", pgsql::kPruneNumbers},
    };
    if (access_ == StoreAccess::Writing) {
        for (const auto& [name, sql] : statements) {
            if (!connection_.Prepare(name, sql, error)) {
                error = "cannot prepare its statements: " + error;
                return false;
            }
        }
    }
    return PreparePostgresReads(connection_, error) && SetReadLimit(error);
}

bool PostgresStore::SetReadLimit(std::string& error) {
    if (readLimit_ < 0) return true;
    std::string set = "SET statement_timeout = " + std::to_string(readLimit_);
    PgResult done = connection_.Execute(set.c_str());
    return done.Ok() || Fail(done, "cannot set its statements' time limit", error);
}

// A lost connection is made again here, on the call after it was lost:
// the collector calls again with its backoff, and tells the outage.
bool PostgresStore::Connected(std::string& error) {
    if (connection_.Up()) return true;
    madeDays_.clear();
    bool done = false;
    if (!connection_.Reconnect(done, error) || !done) {
        error = "the database server cannot be reached: " + error;
        return false;
    }
    return Prepare(error);
}

bool PostgresStore::Fail(const PgResult& result, const char* what, std::string& error) {
    state_ = result.State();
    error = std::string(what) + ": " + (connection_.Up() ? result.Error() : connection_.LastError());
    return false;
}

// What was done of a batch is undone, whatever failed, and so is what the
// store remembers of it.
StoreResult PostgresStore::Abandon(std::string& error) {
    if (connection_.Up() && PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) connection_.Execute("ROLLBACK");
    texts_.Rollback();
    stations_.Rollback();
    madeDays_.clear();
    rows_.clear();
    if (!connection_.Up() && error.find("cannot be reached") == std::string::npos) {
        error = "the database server cannot be reached: " + error;
    }
    bool busy = BusyState(state_);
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
    if (!MakePartitions(connection_, missing, error)) return false;
    madeDays_.insert(missing.begin(), missing.end());
    return true;
}

void PostgresStore::Describe(const StoreBatch& batch) {
    rows_.clear();
    senders_.clear();
    for (size_t d = 0; d < batch.Datagrams(); ++d) senders_.push_back(TableText(batch.Datagram(d).sender));
    for (size_t r = 0; r < batch.Reports(); ++r) {
        StoredReport report = batch.Report(r);
        Row& row = rows_.emplace_back();
        row.index = r;
        row.callsign = TableText(report.callsign);
        row.upperCallsign = UpperCase(row.callsign);
        row.sender = TableText(report.sender);
        row.stationCallsign = TableText(report.stationCallsign);
        row.local = UpperCase(row.stationCallsign);
        row.band = TableText(report.band);
        row.mode = TableText(report.mode);
        row.flags = report.flags;
        row.time = report.time;
        row.received = report.received;
    }
}

// The duplicate rule's key of a report, as a text: what is equal in
// reports that may be duplicates of one another.
std::string DuplicateKey(const Row& row, uint32_t flags) {
    std::string key = row.upperCallsign;
    for (const std::string* part : {&row.local, &row.band, &row.mode}) {
        key += '\x1f';
        key += *part;
    }
    return key + '\x1f' + std::to_string(flags & kDuplicateFlags);
}

bool PostgresStore::LockKeys(std::string& error) {
    std::vector<std::string> keys;
    for (const Row& row : rows_) keys.push_back(DuplicateKey(row, row.flags));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    PgParams params;
    params.Texts(views);
    PgResult locked = connection_.Run("lock_keys", params);
    return locked.Ok() || Fail(locked, "cannot lock the duplicate rule's keys", error);
}

// The numbers of texts not yet known are found, else added, in sorted order.
bool PostgresStore::NumberTexts(std::vector<std::string_view> texts, std::string& error) {
    texts.erase(std::remove_if(texts.begin(), texts.end(), [&](std::string_view t) { return Text(t) >= 0; }),
                texts.end());
    if (texts.empty()) return true;
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    PgParams params;
    params.Texts(texts);
    PgResult added = connection_.Run("add_texts", params);
    if (!added.Ok()) return Fail(added, "cannot store a text", error);
    PgResult found = connection_.Run("find_texts", params);
    if (!found.Ok()) return Fail(found, "cannot look a text up", error);
    for (int row = 0; row < found.Rows(); ++row) texts_.Add(found.Text(row, 1), found.Number(row, 0));
    if (static_cast<size_t>(found.Rows()) == texts.size()) return true;
    error = "cannot look a text up: one stored is not found";
    return false;
}

bool PostgresStore::NumberStations(const StoreBatch& batch, std::string& error) {
    std::map<std::string_view, std::string_view> wanted;  // pairs to callsign, sorted by pairs
    for (const Row& row : rows_) {
        std::string_view pairs = batch.Report(row.index).station;
        if (stations_.Find(pairs) < 0) wanted.emplace(pairs, row.stationCallsign);
    }
    if (wanted.empty()) return true;
    std::vector<std::string_view> callsigns, pairs;
    for (const auto& [p, c] : wanted) {
        pairs.push_back(p);
        callsigns.push_back(c);
    }
    PgParams add;
    add.Texts(callsigns).Texts(pairs);
    PgResult added = connection_.Run("add_stations", add);
    if (!added.Ok()) return Fail(added, "cannot store a station", error);
    PgParams find;
    find.Texts(pairs);
    PgResult found = connection_.Run("find_stations", find);
    if (!found.Ok()) return Fail(found, "cannot look a station up", error);
    for (int row = 0; row < found.Rows(); ++row) stations_.Add(found.Text(row, 1), found.Number(row, 0));
    if (static_cast<size_t>(found.Rows()) == pairs.size()) return true;
    error = "cannot look a station up: one stored is not found";
    return false;
}

// Marks the datagrams taken before: by any collector, or earlier in the
// batch, the same bytes. A statement takes each numbers once, so a
// datagram of other bytes under numbers the batch took already goes in a
// round after theirs, as it came after them.
bool PostgresStore::TakeNumbers(StoreBatch& batch, std::string& error) {
    using Key = std::tuple<int64_t, int64_t, int64_t>;
    std::map<Key, std::vector<uint64_t>> digests;  // of the batch's datagrams under each numbers
    std::vector<std::vector<std::pair<Key, size_t>>> rounds;
    for (size_t d = 0; d < batch.Datagrams(); ++d) {
        DatagramNumbers numbers = batch.Datagram(d);
        if (numbers.session == 0) continue;
        // The same 64 bits, as PostgreSQL's integers are signed.
        Key key{static_cast<int64_t>(numbers.session), Text(senders_[d]), static_cast<int64_t>(numbers.sequence)};
        std::vector<uint64_t>& taken = digests[key];
        if (std::find(taken.begin(), taken.end(), numbers.digest) != taken.end()) {
            batch.MarkRepeated(d);
            continue;
        }
        if (rounds.size() == taken.size()) rounds.emplace_back();
        rounds[taken.size()].emplace_back(key, d);
        taken.push_back(numbers.digest);
    }
    for (auto& round : rounds) {
        std::sort(round.begin(), round.end());  // rows of the key's index are taken in one order
        std::vector<int64_t> sessions, senders, sequences, received, digestsOf;
        for (const auto& [key, d] : round) {
            sessions.push_back(std::get<0>(key));
            senders.push_back(std::get<1>(key));
            sequences.push_back(std::get<2>(key));
            received.push_back(batch.Datagram(d).received);
            digestsOf.push_back(static_cast<int64_t>(batch.Datagram(d).digest));
        }
        PgParams params;
        params.Numbers(sessions).Numbers(senders).Numbers(sequences).Numbers(received).Numbers(digestsOf);
        PgResult taken = connection_.Run("take_numbers", params);
        if (!taken.Ok()) return Fail(taken, "cannot note the datagrams", error);
        std::set<Key> fresh;
        for (int row = 0; row < taken.Rows(); ++row) {
            fresh.insert({taken.Number(row, 0), taken.Number(row, 1), taken.Number(row, 2)});
        }
        for (const auto& [key, d] : round) {
            if (fresh.count(key) == 0) batch.MarkRepeated(d);
        }
    }
    return true;
}

// The reports of the datagrams not taken before stay, with their numbers.
bool PostgresStore::KeepNew(const StoreBatch& batch, std::string& error) {
    std::vector<bool> repeated(batch.Reports(), false);
    for (size_t d = 0; d < batch.Datagrams(); ++d) {
        for (size_t r = batch.FirstReport(d); r < batch.FirstReport(d) + batch.ReportsOf(d); ++r) {
            repeated[r] = batch.Repeated(d);
        }
    }
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const Row& row) { return repeated[row.index]; }),
                rows_.end());
    std::vector<std::string_view> keyTexts;
    for (Row& row : rows_) {
        StoredReport report = batch.Report(row.index);
        row.split = SplitPairs(report.info, row.keys, row.values);
        if (row.split) keyTexts.push_back(row.keys);
        row.senderNumber = Text(row.sender);
        row.station = stations_.Find(report.station);
        row.localNumber = Text(row.local);
        row.bandNumber = Text(row.band);
        row.modeNumber = Text(row.mode);
    }
    if (!NumberTexts(keyTexts, error)) return false;
    for (Row& row : rows_) {
        if (row.split) row.keysNumber = Text(row.keys);
    }
    return true;
}

// Against the reports stored, by the database; then against the batch's
// own stored before it, as the rule compares each with those stored.
bool PostgresStore::FindDuplicates(StoreBatch& batch, std::string& error) {
    // Dated ahead, a report stands outside the rule: no duplicate, and no
    // report is one of it.
    std::vector<size_t> candidates;
    std::vector<std::string_view> callsigns;
    std::vector<int64_t> locals, bands, modes, flags, lows, highs;
    for (size_t c = 0; c < rows_.size(); ++c) {
        const Row& row = rows_[c];
        if (DatedAhead(row.time, row.received)) continue;
        candidates.push_back(c);
        callsigns.push_back(row.upperCallsign);
        locals.push_back(row.localNumber);
        bands.push_back(row.bandNumber);
        modes.push_back(row.modeNumber);
        flags.push_back(row.flags & kDuplicateFlags);
        DuplicateTimes times = DuplicateTimesOf(row.time);
        lows.push_back(times.low);
        highs.push_back(times.high);
    }
    if (candidates.empty()) return true;
    PgParams params;
    params.Texts(callsigns).Numbers(locals).Numbers(bands).Numbers(modes).Numbers(flags).Numbers(lows).Numbers(highs);
    PgResult found = connection_.Run("find_duplicates", params);
    if (!found.Ok()) return Fail(found, "cannot look for duplicates", error);
    for (int row = 0; row < found.Rows(); ++row) {
        batch.MarkDuplicate(rows_[candidates[static_cast<size_t>(found.Number(row, 0) - 1)]].index);
    }
    using Key = std::tuple<std::string_view, int64_t, int64_t, int64_t, int64_t>;
    std::map<Key, std::vector<int64_t>> stored;  // the times of the batch's reports stored, by key
    for (size_t c : candidates) {
        const Row& row = rows_[c];
        if (batch.Duplicate(row.index)) continue;
        std::vector<int64_t>& times =
            stored[{row.upperCallsign, row.localNumber, row.bandNumber, row.modeNumber, row.flags & kDuplicateFlags}];
        DuplicateTimes reach = DuplicateTimesOf(row.time);
        bool near = std::any_of(times.begin(), times.end(), [&](int64_t t) { return reach.Holds(t); });
        if (near) {
            batch.MarkDuplicate(row.index);
        } else {
            times.push_back(row.time);
        }
    }
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const Row& row) { return batch.Duplicate(row.index); }),
                rows_.end());
    return true;
}

bool PostgresStore::AddReports(const StoreBatch& batch, std::string& error) {
    if (rows_.empty()) return true;
    std::vector<int64_t> received, senders, stations, locals, flags, times, bands, modes, keys;
    std::vector<std::string_view> callsigns, infos;
    for (const Row& row : rows_) {
        received.push_back(row.received);
        senders.push_back(row.senderNumber);
        stations.push_back(row.station);
        locals.push_back(row.localNumber);
        callsigns.push_back(row.callsign);
        flags.push_back(row.flags);
        times.push_back(row.time);
        bands.push_back(row.bandNumber);
        modes.push_back(row.modeNumber);
        keys.push_back(row.keysNumber);
        infos.push_back(row.split ? std::string_view(row.values) : batch.Report(row.index).info);
    }
    PgParams params;
    params.Numbers(received).Numbers(senders).Numbers(stations).Numbers(locals).Texts(callsigns).Numbers(flags);
    params.Numbers(times).Numbers(bands).Numbers(modes).Ids(keys).Texts(infos);
    PgResult added = connection_.Run("add_reports", params);
    return added.Ok() || Fail(added, "cannot store the reports", error);
}

// A few rows a batch, in their key's order: another collector adding to
// the same totals waits for this one's, never the other way as well.
bool PostgresStore::AddTotals(std::string& error) {
    if (rows_.empty()) return true;
    using Key = std::tuple<int64_t, int64_t, int64_t, int64_t>;  // kind, width, start, name
    std::map<Key, int64_t> totals;
    int64_t newestSlice = INT64_MIN;
    for (const Row& row : rows_) {
        int64_t slice = SliceOf(row.received), hour = HourOf(row.received);
        newestSlice = std::max(newestSlice, slice);
        const std::pair<TotalKind, int64_t> names[] = {
            {TotalKind::Station, row.localNumber}, {TotalKind::Band, row.bandNumber}, {TotalKind::Mode, row.modeNumber}};
        for (const auto& [kind, name] : names) {
            ++totals[{static_cast<int64_t>(kind), kSliceSeconds, slice, name}];
            ++totals[{static_cast<int64_t>(kind), 3600, hour, name}];
        }
    }
    std::vector<int64_t> kinds, widths, starts, names, reports;
    for (const auto& [key, count] : totals) {
        kinds.push_back(std::get<0>(key));
        widths.push_back(std::get<1>(key));
        starts.push_back(std::get<2>(key));
        names.push_back(std::get<3>(key));
        reports.push_back(count);
    }
    PgParams params;
    params.Numbers(kinds).Numbers(widths).Numbers(starts).Numbers(names).Numbers(reports);
    PgResult added = connection_.Run("add_totals", params);
    if (!added.Ok()) return Fail(added, "cannot count the reports", error);
    // Once a slice at most, and then only a slice's rows go.
    if (newestSlice - kSlicesKeptSeconds > trimmedTo_) {
        PgParams trim;
        trim.Add(newestSlice - kSlicesKeptSeconds);
        PgResult trimmed = connection_.Run("trim_slices", trim);
        if (!trimmed.Ok()) return Fail(trimmed, "cannot forget old slices", error);
        trimmedTo_ = newestSlice - kSlicesKeptSeconds;
    }
    return true;
}

StoreResult PostgresStore::Store(StoreBatch& batch, std::string& error) {
    if (batch.Reports() <= kReportsATransaction) return StoreTransaction(batch, error);
    batch.ClearMarks();
    StoreBatch part;
    for (size_t first = 0, next = 0; first < batch.Datagrams(); first = next) {
        part.Clear();
        for (next = first; next < batch.Datagrams() &&
                           (next == first || part.Reports() + batch.ReportsOf(next) <= kReportsATransaction);
             ++next) {
            part.AddDatagram(batch.Datagram(next));
            for (size_t r = batch.FirstReport(next); r < batch.FirstReport(next) + batch.ReportsOf(next); ++r) {
                part.AddReport(batch.Report(r));
            }
        }
        StoreResult result = StoreTransaction(part, error);
        if (result != StoreResult::Committed) return result;
        for (size_t d = 0; d < part.Datagrams(); ++d) {
            if (part.Repeated(d)) batch.MarkRepeated(first + d);
        }
        for (size_t r = 0; r < part.Reports(); ++r) {
            if (part.Duplicate(r)) batch.MarkDuplicate(batch.FirstReport(first) + r);
        }
    }
    return StoreResult::Committed;
}

// One transaction: the whole batch, or none of it.
StoreResult PostgresStore::StoreTransaction(StoreBatch& batch, std::string& error) {
    batch.ClearMarks();
    if (!Connected(error) || !EnsurePartitions(batch, error)) return Abandon(error);
    Describe(batch);
    std::vector<std::string_view> texts(senders_.begin(), senders_.end());
    for (const Row& row : rows_) texts.insert(texts.end(), {row.sender, row.band, row.mode, row.local});
    PgResult begun = connection_.Execute("BEGIN ISOLATION LEVEL READ COMMITTED");
    if (!begun.Ok()) {
        Fail(begun, "cannot begin a transaction", error);
        return Abandon(error);
    }
    // In this order in every batch: locks of one kind are taken sorted, and
    // of the kinds, in the same order by every collector.
    if (!LockKeys(error) || !NumberTexts(texts, error) || !NumberStations(batch, error) ||
        !TakeNumbers(batch, error) || !KeepNew(batch, error) || !FindDuplicates(batch, error) ||
        !AddReports(batch, error) || !AddTotals(error)) {
        return Abandon(error);
    }
    PgResult committed = connection_.Execute("COMMIT");
    // A COMMIT whose answer is lost may have committed: the batch is not
    // acknowledged, and when it comes again its numbers and the duplicate
    // rule find it stored.
    if (!committed.Ok()) {
        Fail(committed, "cannot commit", error);
        return Abandon(error);
    }
    texts_.Commit();
    stations_.Commit();
    rows_.clear();
    return StoreResult::Committed;
}

// Reports go by whole days, their partitions dropped, the oldest first;
// then the numbers of datagrams received before the days kept, a few at a time.
bool PostgresStore::Prune(int64_t before, size_t most, size_t& removed, std::string& error) {
    removed = 0;
    if (!Connected(error)) return false;
    std::vector<int64_t> days;
    if (!Partitions(connection_, days, error)) return false;
    int64_t firstKept = DayOf(before);
    for (int64_t day : days) {
        if (day >= firstKept || removed >= most) break;
        int64_t reports = 0;
        if (!DropPartition(connection_, day, reports, error)) return false;
        madeDays_.erase(day);
        removed += static_cast<size_t>(reports);
    }
    if (removed >= most) return true;
    PgParams params;
    params.Add(firstKept * 86400).Add(static_cast<int64_t>(most - removed));
    PgResult pruned = connection_.Run("prune_numbers", params);
    if (!pruned.Ok()) {
        error = "cannot prune the datagram numbers: " + pruned.Error();
        return false;
    }
    removed += static_cast<size_t>(std::atoll(PQcmdTuples(pruned.get())));
    return true;
}

bool PostgresStore::Count(long long& reports, std::string& error) {
    if (!Connected(error)) return false;
    PgResult count = connection_.Execute(pgsql::kCount);
    if (!count.Ok() || count.Rows() != 1) return Fail(count, "cannot count the reports", error);
    reports = count.Number(0, 0);
    return true;
}

bool PostgresStore::Healthy(std::string& error) {
    if (!Connected(error)) return false;
    PgResult check = connection_.Execute("SELECT 1");
    return check.Ok() || Fail(check, "cannot read it", error);
}

// Asked for once a second by the counts: it leaves connecting again to the
// batches, which the collector retries with its backoff.
int64_t PostgresStore::Bytes() {
    if (!connection_.Up()) return -1;
    PgResult bytes = connection_.Execute(pgsql::kBytes);
    return bytes.Ok() && bytes.Rows() == 1 ? bytes.Number(0, 0) : -1;
}

}  // namespace

std::unique_ptr<ReportStore> OpenPostgresStore(const std::string& conninfo, StoreAccess access, std::string& error) {
    auto store = std::make_unique<PostgresStore>();
    if (!store->Open(conninfo, access, error)) return nullptr;
    return store;
}
