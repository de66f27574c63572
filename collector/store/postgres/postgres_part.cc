#include "postgres_part.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include "duplicate_rule.h"
#include "postgres_sql.h"
#include "sqlite_schema.h"

namespace {

static_assert(kDuplicateFlags == 192, "the duplicate index and its lookup say flags & 192");
static_assert(kAheadSeconds == 60, "the duplicate lookup leaves out reports dated 60 s ahead");
static_assert(kSliceSeconds == 300, "the statements on totals say 300");

// A snapshot's text: xmin:xmax:xip,xip,...
struct SnapshotText {
    uint64_t xmin = 0, xmax = 0;
    size_t running = 0;
};

SnapshotText ParseSnapshot(const std::string& text) {
    SnapshotText parsed;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    at = std::from_chars(at, end, parsed.xmin).ptr;
    if (at < end && *at == ':') at = std::from_chars(at + 1, end, parsed.xmax).ptr;
    if (at < end && *at == ':' && at + 1 < end) parsed.running = static_cast<size_t>(std::count(at, end, ',')) + 1;
    return parsed;
}

// Truncated toward zero, as SQL divides.
int64_t HashSpanOf(int64_t time) { return time / pgsql::kHashSpanSeconds; }

}  // namespace

bool PgBusy(const std::string& state) {
    return state == "55P03" /* lock_not_available */ || state == "40P01" /* deadlock_detected */ ||
           state == "40001" /* serialization_failure */ || state == "53300" /* too_many_connections */;
}

// Snapshots only grow: a later one's xmax is no smaller, and with the
// same xmax, of the transactions under way it has no more.
bool PgSnapshotLater(const std::string& snapshot, const std::string& than) {
    if (than.empty()) return true;
    SnapshotText a = ParseSnapshot(snapshot), b = ParseSnapshot(than);
    return a.xmax != b.xmax ? a.xmax > b.xmax : a.running < b.running;
}

uint64_t PgSnapshotXmin(const std::string& snapshot) { return ParseSnapshot(snapshot).xmin; }

void AddKeysRead(const PgResult& read, StoredKeys& keys) {
    for (int row = 1; row < read.Rows(); ++row) {
        std::string_view bytes = read.Text(row, 3);
        for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
            keys.Add(ReadBigEndian(bytes, at), static_cast<int64_t>(ReadBigEndian(bytes, at + 8)));
        }
    }
}

bool PgPart::Fail(const PgResult& result, const char* what, std::string& error) {
    state_ = result.State();
    error = std::string(what) + ": " + (connection_.Up() ? result.Error() : connection_.LastError());
    return false;
}

// What was done of the part is undone, whatever failed; what it read of
// the keys stays true.
StoreResult PgPart::Abandon(std::string& error) {
    if (connection_.Up() && PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) connection_.Execute("ROLLBACK");
    stored_ = StoredKeys();
    xid_.clear();
    if (!connection_.Up() && error.find("cannot be reached") == std::string::npos) {
        error = "the database server cannot be reached: " + error;
    }
    return PgBusy(state_) ? StoreResult::Busy : StoreResult::Failed;
}

bool PgPart::LockStations(const std::vector<int64_t>& stations, std::string& error) {
    PgParams params;
    params.Numbers(stations);
    PgResult locked = connection_.Run("lock_stations", params);
    return locked.Ok() || Fail(locked, "cannot lock the reports' stations", error);
}

// The keys others committed since those held, with the stations locked:
// of two parts storing reports of one station, the second reads the
// first's keys.
bool PgPart::ReadKeys(std::string& error) {
    std::string own = "{";
    for (const std::string& xid : known_.ownXids) own += (own.size() > 1 ? "," : "") + xid;
    own += "}";
    PgParams params;
    params.Add(known_.snapshot).Add(own);
    PgResult read = connection_.Run("read_new_keys", params, true);
    if (!read.Ok() || read.Rows() < 1 || read.Null(0, 0) || read.Null(0, 1)) {
        return Fail(read, "cannot read the keys stored", error);
    }
    snapshot_.assign(read.Text(0, 0));
    since_ = static_cast<int64_t>(ReadBigEndian(read.Text(0, 1), 0));
    read_.Start(INT64_MIN);
    AddKeysRead(read, read_);
    return true;
}

// Marks the datagrams taken before: by any collector, or earlier in the
// part, the same bytes. A statement takes each numbers once, so a
// datagram of other bytes under numbers the part took already goes in a
// round after theirs, as it came after them.
bool PgPart::TakeNumbers(StoreBatch& batch, const std::vector<int64_t>& senders, std::string& error) {
    using Key = std::tuple<int64_t, int64_t, int64_t>;
    std::map<Key, std::vector<uint64_t>> digests;  // of the part's datagrams under each numbers
    std::vector<std::vector<std::pair<Key, size_t>>> rounds;
    for (size_t d = 0; d < batch.Datagrams(); ++d) {
        DatagramNumbers numbers = batch.Datagram(d);
        if (numbers.session == 0) continue;
        // The same 64 bits, as PostgreSQL's integers are signed.
        Key key{static_cast<int64_t>(numbers.session), senders[d], static_cast<int64_t>(numbers.sequence)};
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
        std::vector<int64_t> sessions, senderNumbers, sequences, received, digestsOf;
        for (const auto& [key, d] : round) {
            sessions.push_back(std::get<0>(key));
            senderNumbers.push_back(std::get<1>(key));
            sequences.push_back(std::get<2>(key));
            received.push_back(batch.Datagram(d).received);
            digestsOf.push_back(static_cast<int64_t>(batch.Datagram(d).digest));
        }
        PgParams params;
        params.Numbers(sessions).Numbers(senderNumbers).Numbers(sequences).Numbers(received).Numbers(digestsOf);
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

// The reports of the datagrams not taken before stay.
void PgPart::KeepNew(const StoreBatch& batch) {
    std::vector<bool> repeated(batch.Reports(), false);
    for (size_t d = 0; d < batch.Datagrams(); ++d) {
        for (size_t r = batch.FirstReport(d); r < batch.FirstReport(d) + batch.ReportsOf(d); ++r) {
            repeated[r] = batch.Repeated(d);
        }
    }
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const PgRow& row) { return repeated[row.index]; }),
                rows_.end());
}

// Whether the keys held and read are all those of the reports a row's
// reach meets: then a key found in neither is found nowhere.
bool PgPart::Covered(const PgRow& row) const {
    return known_.held.Covers(row.time) && StoredKeys::AllReceivedFrom(since_, row.time);
}

// The candidates that duplicate a stored report, by the database: a
// probe of the rule's index for each span of the hash that a
// candidate's reach meets.
bool PgPart::LookUp(StoreBatch& batch, const std::vector<size_t>& candidates, std::string& error) {
    std::vector<std::string_view> callsigns;
    std::vector<int64_t> locals, bands, modes, flags, lows, highs, sinces, spans, ordinals;
    for (size_t c = 0; c < candidates.size(); ++c) {
        const PgRow& row = rows_[candidates[c]];
        DuplicateTimes reach = DuplicateTimesOf(row.time);
        for (int64_t span = HashSpanOf(reach.low); span <= HashSpanOf(reach.high); ++span) {
            callsigns.push_back(row.upperCallsign);
            locals.push_back(row.local);
            bands.push_back(row.band);
            modes.push_back(row.mode);
            flags.push_back(row.flags & kDuplicateFlags);
            lows.push_back(reach.low);
            highs.push_back(reach.high);
            sinces.push_back(reach.low < INT64_MIN + kAheadSeconds ? INT64_MIN : reach.low - kAheadSeconds);
            spans.push_back(span);
            ordinals.push_back(static_cast<int64_t>(c));
        }
    }
    PgParams params;
    params.Texts(callsigns).Numbers(locals).Numbers(bands).Numbers(modes).Numbers(flags).Numbers(lows);
    params.Numbers(highs).Numbers(sinces).Numbers(spans).Numbers(ordinals);
    PgResult found = connection_.Run("find_duplicates", params);
    if (!found.Ok()) return Fail(found, "cannot look for duplicates", error);
    for (int row = 0; row < found.Rows(); ++row) {
        batch.MarkDuplicate(rows_[candidates[static_cast<size_t>(found.Number(row, 0))]].index);
    }
    return true;
}

// Against the reports stored: those whose keys are held and read where
// they cover a report, else by the database; then against the part's own
// stored before it, as the rule compares each with those stored.
bool PgPart::FindDuplicates(StoreBatch& batch, std::string& error) {
    // Dated ahead, a report stands outside the rule: no duplicate, and no
    // report is one of it.
    std::vector<size_t> candidates, looked;
    for (size_t c = 0; c < rows_.size(); ++c) {
        const PgRow& row = rows_[c];
        if (DatedAhead(row.time, row.received)) continue;
        candidates.push_back(c);
        bool none = Covered(row) && !known_.held.MayHold(row.key, row.time) && !read_.MayHold(row.key, row.time);
        if (!none) looked.push_back(c);
    }
    if (!looked.empty() && !LookUp(batch, looked, error)) return false;
    using Key = std::tuple<std::string_view, int64_t, int64_t, int64_t, int64_t>;
    std::map<Key, std::vector<int64_t>> stored;  // the times of the part's reports stored, by key
    for (size_t c : candidates) {
        const PgRow& row = rows_[c];
        if (batch.Duplicate(row.index)) continue;
        std::vector<int64_t>& times = stored[{row.upperCallsign, row.local, row.band, row.mode, row.flags & kDuplicateFlags}];
        DuplicateTimes reach = DuplicateTimesOf(row.time);
        if (std::any_of(times.begin(), times.end(), [&](int64_t t) { return reach.Holds(t); })) {
            batch.MarkDuplicate(row.index);
        } else {
            times.push_back(row.time);
        }
    }
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const PgRow& row) { return batch.Duplicate(row.index); }),
                rows_.end());
    return true;
}

bool PgPart::AddReports(const StoreBatch& batch, std::string& error) {
    if (rows_.empty()) return true;
    std::vector<int64_t> received, senders, stations, locals, flags, times, bands, modes, keys;
    std::vector<std::string_view> callsigns, infos;
    for (const PgRow& row : rows_) {
        received.push_back(row.received);
        senders.push_back(row.sender);
        stations.push_back(row.station);
        locals.push_back(row.local);
        callsigns.push_back(row.callsign);
        flags.push_back(row.flags);
        times.push_back(row.time);
        bands.push_back(row.band);
        modes.push_back(row.mode);
        keys.push_back(row.keys);
        infos.push_back(row.keys != PgParams::kNoId ? std::string_view(row.values) : batch.Report(row.index).info);
    }
    PgParams params;
    params.Numbers(received).Numbers(senders).Numbers(stations).Numbers(locals).Texts(callsigns).Numbers(flags);
    params.Numbers(times).Numbers(bands).Numbers(modes).Ids(keys).Texts(infos);
    PgResult added = connection_.Run("add_reports", params);
    return added.Ok() || Fail(added, "cannot store the reports", error);
}

// The keys of the part's reports in the rule, for the other collectors,
// in the transaction that stores them.
bool PgPart::AddKeys(std::string& error) {
    std::string keys;
    int64_t latest = INT64_MIN;
    stored_.Start(INT64_MIN);
    for (const PgRow& row : rows_) {
        if (DatedAhead(row.time, row.received)) continue;
        AppendBigEndian(keys, row.key);
        AppendBigEndian(keys, static_cast<uint64_t>(row.time));
        stored_.Add(row.key, row.time);
        latest = std::max(latest, row.received);
    }
    if (keys.empty()) return true;
    PgParams params;
    params.Add(latest).Bytes(keys);
    PgResult added = connection_.Run("add_keys", params);
    if (!added.Ok() || added.Rows() != 1) return Fail(added, "cannot store the reports' keys", error);
    xid_.assign(added.Text(0, 0));
    return true;
}

// A few rows a part, in their key's order: another transaction adding to
// the same totals waits for this one's, never the other way as well.
bool PgPart::AddTotals(std::string& error) {
    if (rows_.empty()) return true;
    using Key = std::tuple<int64_t, int64_t, int64_t, int64_t>;  // kind, width, start, name
    std::map<Key, int64_t> totals;
    for (const PgRow& row : rows_) {
        int64_t slice = SliceOf(row.received), hour = HourOf(row.received);
        const std::pair<TotalKind, int64_t> names[] = {
            {TotalKind::Station, row.local}, {TotalKind::Band, row.band}, {TotalKind::Mode, row.mode}};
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
    return added.Ok() || Fail(added, "cannot count the reports", error);
}

StoreResult PgPart::Store(StoreBatch& batch, std::vector<PgRow> rows, const std::vector<int64_t>& senders,
                          const std::vector<int64_t>& stations, std::string& error) {
    batch.ClearMarks();
    rows_ = std::move(rows);
    PgResult begun = connection_.Execute("BEGIN ISOLATION LEVEL READ COMMITTED");
    if (!begun.Ok()) {
        Fail(begun, "cannot begin a transaction", error);
        return Abandon(error);
    }
    // In this order in every part: locks of one kind are taken sorted, and
    // of the kinds, in the same order by every collector.
    if (!LockStations(stations, error) || !ReadKeys(error) || !TakeNumbers(batch, senders, error)) {
        return Abandon(error);
    }
    KeepNew(batch);
    if (!FindDuplicates(batch, error) || !AddReports(batch, error) || !AddKeys(error) || !AddTotals(error)) {
        return Abandon(error);
    }
    PgResult committed = connection_.Execute("COMMIT");
    // A COMMIT whose answer is lost may have committed: the part is not
    // taken for stored, and when its datagrams come again their numbers
    // and the duplicate rule find it stored.
    if (!committed.Ok()) {
        Fail(committed, "cannot commit", error);
        return Abandon(error);
    }
    return StoreResult::Committed;
}
