#include "sqlite_queries.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "pair_arrays.h"
#include "sqlite_schema.h"
#include "sqlite_sql.h"
#include "sqlite_statement.h"

namespace {

bool Fail(sqlite3* database, std::string& error, const char* what) {
    error = std::string(what) + ": " + DatabaseError(database);
    return false;
}

// One number from a statement of one row and column, which may be NULL.
bool ReadNumber(Statement& statement, bool& some, int64_t& number) {
    int step = statement.Step();
    some = step == SQLITE_ROW && !statement.Null(0);
    if (some) number = statement.Number(0);
    statement.Reset();
    return step == SQLITE_ROW || step == SQLITE_DONE;
}

// A span of report ids, both ends included; of a callsign's, whether heard
// indexes them (then all of one epoch).
struct Span {
    int64_t low, high;
    bool heard = false;
};

// The same ids as spans that do not overlap, in order.
std::vector<Span> Merge(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.low < b.low; });
    std::vector<Span> merged;
    for (const Span& span : spans) {
        if (!merged.empty() && span.low - 1 <= merged.back().high) {  // ids are from 1
            merged.back().high = std::max(merged.back().high, span.high);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

// The ids in both, of two lists that Merge made.
std::vector<Span> Intersect(const std::vector<Span>& a, const std::vector<Span>& b) {
    std::vector<Span> both;
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        Span span{std::max(a[i].low, b[j].low), std::min(a[i].high, b[j].high)};
        if (span.low <= span.high) both.push_back(span);
        if (a[i].high < b[j].high) {
            ++i;
        } else {
            ++j;
        }
    }
    return both;
}

// A run of reports, as a report read is given it.
struct RunRead {
    int64_t first = 0, last = -1, received = 0;
    std::string sender, stationCallsign, station;
};

// The numbers of the texts a query names, and the spans of ids that may
// hold its reports, newest first and not overlapping: a span of ids,
// found by the hours; a station's runs, read a few at a time; or the hours
// of a band or mode. None when it cannot have any. The index knows the
// reports to upto; those beyond it (the last moments' worth) are read as
// one span more, the newest, whatever the query asks, and each report of
// it is filtered by the query itself.
class Plan {
public:
    Plan(sqlite3* database, const ReportQuery& query) : database_(database), query_(query) {}
    bool Make(std::string& error);
    // The next span, newest first; got false when there is none.
    bool Next(Span& span, bool& got, std::string& error);
    const sql::Filters& filters() const { return filters_; }
    int64_t local = 0, band = 0, mode = 0;

private:
    bool Find(std::string text, bool upper, int64_t& number, bool& some, std::string& error);
    bool FindNames(bool& some, std::string& error);
    bool Bound(const char* sql, int64_t value, bool& some, int64_t& id, std::string& error);
    bool Bounds(bool& some, std::string& error);
    bool FirstRun(std::string& error);
    bool HoursOf(TotalKind kind, int64_t name, std::vector<Span>& hours, std::string& error);
    bool HoursOfBandAndMode(std::string& error);
    bool StationRuns(std::string& error);
    bool CallsignSpans();
    bool Upto(std::string& error);
    void Beyond();

    sqlite3* database_;
    const ReportQuery& query_;
    sql::Filters filters_;
    bool byStation_ = false;
    std::vector<Span> spans_;  // to come, the newest last
    int64_t low_ = 1, high_ = INT64_MAX;  // the ids the query allows of those the index knows
    int64_t upto_ = 0;                    // the index knows the reports to this
    int64_t beyond_ = 1;                  // the lowest id beyond the index the query allows
    int64_t runsFrom_ = 1, runsTo_ = INT64_MAX;  // the starts of a station's runs yet to read
};

bool Plan::Find(std::string text, bool upper, int64_t& number, bool& some, std::string& error) {
    if (upper) text = UpperCase(text);
    Statement find;
    if (!find.Prepare(database_, sql::kFindText, false)) return Fail(database_, error, "cannot read the texts");
    find.Bind(1, text);
    return ReadNumber(find, some, number) || Fail(database_, error, "cannot read the texts");
}

bool Plan::Bound(const char* sql, int64_t value, bool& some, int64_t& id, std::string& error) {
    Statement bound;
    if (!bound.Prepare(database_, sql, false)) return Fail(database_, error, "cannot read the hours");
    bound.Bind(1, value);
    return ReadNumber(bound, some, id) || Fail(database_, error, "cannot read the hours");
}

// The spans of the hours that had reports of a band or mode, each cut to
// the query's span.
bool Plan::HoursOf(TotalKind kind, int64_t name, std::vector<Span>& hours, std::string& error) {
    Statement select;
    if (!select.Prepare(database_, sql::kHoursOf, false)) return Fail(database_, error, "cannot read the hours");
    select.Bind(1, static_cast<int64_t>(kind));
    select.Bind(2, name);
    select.Bind(3, query_.since != INT64_MIN ? HourOf(query_.since) : INT64_MIN);
    select.Bind(4, query_.until != INT64_MAX ? HourOf(query_.until - 1) : INT64_MAX);
    int step;
    while ((step = select.Step()) == SQLITE_ROW) {
        Span span{std::max(select.Number(0), low_), std::min(select.Number(1), high_)};
        if (span.low <= span.high) hours.push_back(span);
    }
    return step == SQLITE_DONE || Fail(database_, error, "cannot read the hours");
}

// The station's next runs, newest first, each cut to the query's span.
bool Plan::StationRuns(std::string& error) {
    Statement select;
    if (!select.Prepare(database_, sql::kStationRuns, false)) return Fail(database_, error, "cannot read the runs");
    select.Bind(1, local);
    select.Bind(2, runsFrom_);
    select.Bind(3, runsTo_);
    select.Bind(4, static_cast<int64_t>(kRowsARead / 8));
    std::vector<Span> runs;
    int step;
    while ((step = select.Step()) == SQLITE_ROW) runs.push_back({select.Number(0), select.Number(1)});
    select.Reset();
    if (step != SQLITE_DONE) return Fail(database_, error, "cannot read the runs");
    for (const Span& run : runs) {
        Span span{std::max(run.low, low_), std::min(run.high, high_)};
        if (span.low <= span.high) spans_.insert(spans_.begin(), span);
    }
    // Runs start one after another: the next to read start below these.
    runsTo_ = runs.size() < kRowsARead / 8 ? runsFrom_ - 1 : runs.back().low - 1;
    return true;
}

bool Plan::Next(Span& span, bool& got, std::string& error) {
    if (spans_.empty() && byStation_ && runsFrom_ <= runsTo_ && !StationRuns(error)) return false;
    got = !spans_.empty();
    if (got) {
        span = spans_.back();
        spans_.pop_back();
    }
    return true;
}

// A station, band or mode that no report has: there is no report to read.
bool Plan::FindNames(bool& some, std::string& error) {
    some = true;
    return (!filters_.station || Find(query_.station, true, local, some, error)) &&
           (!some || !filters_.band || Find(query_.band, false, band, some, error)) &&
           (!some || !filters_.mode || Find(query_.mode, true, mode, some, error));
}

// How far the index is: it holds every report to upto.
bool Plan::Upto(std::string& error) {
    Statement select;
    if (!select.Prepare(database_, sql::kIndexed, false)) return Fail(database_, error, "cannot read the index");
    int step = select.Step();
    if (step == SQLITE_ROW) upto_ = select.Number(1);
    return step == SQLITE_ROW || Fail(database_, error, "cannot read the index");
}

// The ids the times allow of those the index knows (low_ beyond high_
// when no hour holds them); and beyond it, any.
bool Plan::Bounds(bool& some, std::string& error) {
    low_ = std::max<int64_t>(query_.afterId + 1, 1);
    beyond_ = std::max(low_, upto_ + 1);
    high_ = upto_;
    int64_t id = 0;
    bool found = false;
    if (query_.since != INT64_MIN) {
        if (!Bound(sql::kLowestId, HourOf(query_.since), found, id, error)) return false;
        low_ = found ? std::max(low_, id) : upto_ + 1;
    }
    if (query_.until != INT64_MAX) {
        if (!Bound(sql::kHighestId, HourOf(query_.until - 1), found, id, error)) return false;
        high_ = found ? std::min(high_, id) : 0;
    }
    some = true;
    return true;
}

// The span beyond the index: the newest, read first.
void Plan::Beyond() { spans_.push_back({beyond_, INT64_MAX}); }

// The station's runs are read from the one that holds the lowest id.
bool Plan::FirstRun(std::string& error) {
    runsTo_ = high_;
    if (low_ > high_) {
        runsFrom_ = 1;
        runsTo_ = 0;
        return true;
    }
    Statement run;
    if (!run.Prepare(database_, sql::kRunOf, false)) return Fail(database_, error, "cannot read the runs");
    run.Bind(1, low_);
    int step = run.Step();
    runsFrom_ = step == SQLITE_ROW && run.Number(1) >= low_ ? run.Number(0) : low_;
    run.Reset();
    return step == SQLITE_ROW || step == SQLITE_DONE || Fail(database_, error, "cannot read the runs");
}

// The ids heard indexes, an epoch at a time.
bool Plan::CallsignSpans() {
    for (int64_t low = low_, top = high_; low <= top;) {
        int64_t high = EpochOf(low) == EpochOf(top) ? top : FirstOfEpoch(EpochOf(low) + 1) - 1;
        spans_.push_back({low, high, true});
        low = high + 1;
    }
    return true;
}

// A band or mode alone: the hours that had it, as no index leads by it.
bool Plan::HoursOfBandAndMode(std::string& error) {
    std::vector<Span> bandHours, modeHours;
    if (filters_.band && !HoursOf(TotalKind::Band, band, bandHours, error)) return false;
    if (filters_.mode && !HoursOf(TotalKind::Mode, mode, modeHours, error)) return false;
    if (filters_.band && filters_.mode) {
        spans_ = Intersect(Merge(bandHours), Merge(modeHours));
    } else {
        spans_ = Merge(filters_.band ? bandHours : modeHours);
    }
    return true;
}

bool Plan::Make(std::string& error) {
    filters_.callsign = !query_.callsign.empty();
    filters_.station = !query_.station.empty();
    filters_.band = !query_.band.empty();
    filters_.mode = !query_.mode.empty();
    if (query_.limit <= 0 || query_.afterId == INT64_MAX || query_.since >= query_.until) return true;
    bool some = false;
    if (!FindNames(some, error) || (some && (!Upto(error) || !Bounds(some, error)))) return false;
    if (!some) return true;
    bool fine = true;
    if (filters_.callsign) {
        fine = CallsignSpans();
    } else if (!filters_.station && !filters_.band && !filters_.mode) {
        if (low_ <= high_) spans_.push_back({low_, high_});
    } else if (filters_.station) {
        byStation_ = true;
        fine = FirstRun(error);
    } else {
        fine = HoursOfBandAndMode(error);
    }
    Beyond();
    return fine;
}

// Reads the reports of spans in short transactions, each with its run.
class Reader {
public:
    Reader(sqlite3* database, const ReportQuery& query) : database_(database), query_(query) {}
    bool Prepare(const Plan& plan, std::string& error);
    // Up to most reports of the span from its high end down, into read;
    // high moves below those read, past low when the span is done.
    bool Read(const Plan& plan, const Span& span, int64_t& high, size_t most, std::vector<ReadReport>& read,
              std::string& error);

private:
    bool RunOf(int64_t id, bool& found);
    void Keep(Statement& select, const RunRead& run, ReadReport& report);

    sqlite3* database_;
    const ReportQuery& query_;
    Statement begin_, commit_, select_, selectHeard_, runOf_;
    RunRead run_;
};

bool Reader::Prepare(const Plan& plan, std::string& error) {
    return (begin_.Prepare(database_, sql::kBeginReading, false) && commit_.Prepare(database_, sql::kCommit, false) &&
            select_.Prepare(database_, sql::Reports(plan.filters(), false), false) &&
            (!plan.filters().callsign || selectHeard_.Prepare(database_, sql::Reports(plan.filters(), true), false)) &&
            runOf_.Prepare(database_, sql::kRunOf, false)) ||
           Fail(database_, error, "cannot read the reports");
}

bool Reader::RunOf(int64_t id, bool& found) {
    found = id >= run_.first && id <= run_.last;
    if (found) return true;
    runOf_.Bind(1, id);
    int step = runOf_.Step();
    if (step == SQLITE_ROW) {
        run_.first = runOf_.Number(0);
        run_.last = runOf_.Number(1);
        run_.received = runOf_.Number(2);
        run_.sender.assign(runOf_.Text(3));
        run_.stationCallsign.assign(runOf_.Text(4));
        run_.station.assign(runOf_.Text(5));
        found = id <= run_.last;
    }
    runOf_.Reset();
    return step == SQLITE_ROW || step == SQLITE_DONE;
}

void Reader::Keep(Statement& select, const RunRead& run, ReadReport& report) {
    report.id = select.Number(0);
    report.received = run.received;
    report.sender = run.sender;
    report.stationCallsign = run.stationCallsign;
    report.station = run.station;
    report.callsign.assign(select.Text(1));
    report.flags = static_cast<uint32_t>(select.Number(2));
    report.time = select.Number(3);
    report.band.assign(select.Text(4));
    report.mode.assign(select.Text(5));
    // Pairs that do not join back are given as they are: not an object,
    // they are seen to be damaged.
    if (select.Null(6) || !JoinPairs(select.Text(6), select.Text(7), report.info)) {
        report.info.assign(select.Text(7));
    }
}

bool Reader::Read(const Plan& plan, const Span& span, int64_t& high, size_t most, std::vector<ReadReport>& read,
                  std::string& error) {
    read.clear();
    if (!begin_.Run()) return Fail(database_, error, "cannot read the reports");
    Statement& select = span.heard ? selectHeard_ : select_;
    select.Bind(1, query_.callsign);
    select.Bind(2, plan.local);
    select.Bind(3, plan.band);
    select.Bind(4, plan.mode);
    select.Bind(5, span.low);
    select.Bind(6, high);
    select.Bind(7, static_cast<int64_t>(most));
    if (span.heard) select.Bind(8, EpochOf(span.low));
    size_t rows = 0;
    int step;
    bool fine = true;
    while (fine && (step = select.Step()) == SQLITE_ROW) {
        ++rows;
        high = select.Number(0) - 1;
        bool found = false;
        fine = RunOf(select.Number(0), found);
        // A report whose run is gone is being pruned.
        if (!found || run_.received < query_.since || run_.received >= query_.until) continue;
        Keep(select, run_, read.emplace_back());
    }
    select.Reset();
    if (!fine || step != SQLITE_DONE) {
        Fail(database_, error, "cannot read the reports");
        sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    if (rows < most) high = span.low - 1;
    return commit_.Run() || Fail(database_, error, "cannot read the reports");
}

}  // namespace

bool QueryReports(sqlite3* database, const ReportQuery& query, const std::function<bool(const StoredReport&)>& each,
                  std::string& error) {
    Plan plan(database, query);
    Reader reader(database, query);
    if (!plan.Make(error) || !reader.Prepare(plan, error)) return false;
    std::vector<ReadReport> read;
    long long left = query.limit;
    Span span;
    bool got = true;
    while (left > 0) {
        if (!plan.Next(span, got, error)) return false;
        if (!got) break;
        for (int64_t high = span.high; left > 0 && high >= span.low;) {
            size_t most = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(kRowsARead)));
            if (!reader.Read(plan, span, high, most, read, error)) return false;
            // The read has ended: a reader that stalls here holds nothing.
            for (const ReadReport& report : read) {
                if (!each(report.View())) return true;
            }
            left -= static_cast<long long>(read.size());
        }
    }
    return true;
}

namespace {

// A read of one moment of the index: its totals and its position, which
// says what is beyond them, agree, so that no report is counted twice.
class ReadTogether {
public:
    explicit ReadTogether(sqlite3* database) : database_(database) {
        begun_ = sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ReadTogether() {
        if (begun_) sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
    }
    ReadTogether(const ReadTogether&) = delete;
    ReadTogether& operator=(const ReadTogether&) = delete;

private:
    sqlite3* database_;
    bool begun_;
};

// The index's upto: the reports beyond it are counted from the reports.
bool IndexedUpto(sqlite3* database, int64_t& upto, std::string& error) {
    Statement select;
    if (!select.Prepare(database, sql::kIndexed, false) || select.Step() != SQLITE_ROW) {
        return Fail(database, error, "cannot read the index");
    }
    upto = select.Number(1);
    return true;
}

// Each report beyond the index received from since on, with its run's
// time and station, in two statements read side by side (the runs, and
// the reports' bands), so that a read limit holds for them as for any.
template <typename Each>
bool EachBeyond(sqlite3* database, int64_t since, const Each& each, std::string& error) {
    int64_t upto = 0;
    if (!IndexedUpto(database, upto, error)) return false;
    Statement runs, reports;
    if (!runs.Prepare(database, sql::kRunsBeyond, false) || !reports.Prepare(database, sql::kBandsBeyond, false)) {
        return Fail(database, error, "cannot read the reports");
    }
    runs.Bind(1, upto);
    reports.Bind(1, upto);
    int step = SQLITE_ROW, read;
    int64_t last = -1, received = 0, local = 0;
    while ((read = reports.Step()) == SQLITE_ROW) {
        int64_t id = reports.Number(0);
        while (last < id && (step = runs.Step()) == SQLITE_ROW) {
            last = runs.Number(1);
            received = runs.Number(2);
            local = runs.Number(3);
        }
        if (step != SQLITE_ROW) break;  // a report of no run is being pruned
        if (received >= since) each(received, local, reports.Number(1));
    }
    bool fine = (read == SQLITE_ROW || read == SQLITE_DONE) && (step == SQLITE_ROW || step == SQLITE_DONE);
    return fine || Fail(database, error, "cannot read the reports");
}

using Sums = std::unordered_map<int64_t, std::pair<long long, long long>>;

// Of the reports beyond the index, those of the hour and the day, added
// to each kind's sums.
bool SumBeyond(sqlite3* database, int64_t hourSince, int64_t daySince, Sums& stations, Sums& bands,
               std::string& error) {
    return EachBeyond(database, daySince, [&](int64_t received, int64_t local, int64_t band) {
        // The hour's count is part of the day's.
        bool hour = received >= hourSince;
        for (auto* sum : {&stations[local], &bands[band]}) {
            if (hour) ++sum->first;
            ++sum->second;
        }
    }, error);
}

// Summed here, as the rows are read: a day's slices of every station are
// many rows, and SQL would gather them in a temporary table first.
bool Totals(sqlite3* database, TotalKind kind, int64_t hourSince, int64_t daySince, Sums& sums,
            std::vector<SummaryRow>& rows, std::string& error) {
    Statement select, text;
    if (!select.Prepare(database, sql::kSummary, false) || !text.Prepare(database, sql::kTextOf, false)) {
        return Fail(database, error, "cannot read the totals");
    }
    select.Bind(1, static_cast<int64_t>(kind));
    select.Bind(2, hourSince);
    select.Bind(3, daySince);
    select.Bind(4, HourOf(daySince + 3599));  // the first whole hour of the day
    int step;
    while ((step = select.Step()) == SQLITE_ROW) {
        auto& sum = sums[select.Number(0)];
        (select.Number(2) != 0 ? sum.first : sum.second) += select.Number(1);
    }
    if (step != SQLITE_DONE) return Fail(database, error, "cannot read the totals");
    for (const auto& [name, sum] : sums) {
        text.Bind(1, name);
        if (text.Step() != SQLITE_ROW) return Fail(database, error, "cannot read the texts");
        rows.push_back({std::string(text.Text(0)), sum.first, sum.second});
        text.Reset();
    }
    // The most in the last day first.
    std::sort(rows.begin(), rows.end(), [](const SummaryRow& a, const SummaryRow& b) {
        return a.lastDay != b.lastDay ? a.lastDay > b.lastDay : a.name < b.name;
    });
    return true;
}

}  // namespace

bool SummarizeTotals(sqlite3* database, int64_t now, Summary& summary, std::string& error) {
    // The slice under way and those before it, to an hour and a day.
    int64_t slice = SliceOf(now);
    summary.hourSince = slice - (3600 - kSliceSeconds);
    summary.daySince = slice - (86400 - kSliceSeconds);
    ReadTogether together(database);
    Sums stations, bands;
    return SumBeyond(database, summary.hourSince, summary.daySince, stations, bands, error) &&
           Totals(database, TotalKind::Station, summary.hourSince, summary.daySince, stations, summary.stations,
                  error) &&
           Totals(database, TotalKind::Band, summary.hourSince, summary.daySince, bands, summary.bands, error);
}

bool NamesOf(sqlite3* database, NameKind kind, std::vector<std::string>& names, std::string& error) {
    ReadTogether together(database);
    int64_t upto = 0;
    if (!IndexedUpto(database, upto, error)) return false;
    std::set<std::string> found;
    for (const char* sql : {sql::kNames, sql::kNamesBeyond}) {
        Statement select;
        if (!select.Prepare(database, sql, false)) return Fail(database, error, "cannot read the totals");
        select.Bind(1, static_cast<int64_t>(kind == NameKind::Band ? TotalKind::Band : TotalKind::Mode));
        if (sql == sql::kNamesBeyond) select.Bind(2, upto);
        int step;
        while ((step = select.Step()) == SQLITE_ROW) found.emplace(select.Text(0));
        if (step != SQLITE_DONE) return Fail(database, error, "cannot read the totals");
    }
    names.assign(found.begin(), found.end());
    return true;
}

bool ActivityTotals(sqlite3* database, int64_t since, int64_t until, std::vector<ActivityRow>& rows,
                    std::string& error) {
    // By hour and band, the totals and those beyond the index together.
    ReadTogether together(database);
    std::map<std::pair<int64_t, std::string>, long long> counts;
    Statement select, text;
    if (!select.Prepare(database, sql::kActivity, false) || !text.Prepare(database, sql::kTextOf, false)) {
        return Fail(database, error, "cannot read the totals");
    }
    select.Bind(1, HourOf(since));
    select.Bind(2, until);
    int step;
    while ((step = select.Step()) == SQLITE_ROW) counts[{select.Number(0), std::string(select.Text(1))}] += select.Number(2);
    if (step != SQLITE_DONE) return Fail(database, error, "cannot read the totals");
    std::map<std::pair<int64_t, int64_t>, long long> beyond;  // by hour and band's number
    if (!EachBeyond(database, HourOf(since), [&](int64_t received, int64_t, int64_t band) {
            if (received < until) ++beyond[{HourOf(received), band}];
        }, error)) {
        return false;
    }
    for (const auto& [key, reports] : beyond) {
        text.Bind(1, key.second);
        if (text.Step() != SQLITE_ROW) return Fail(database, error, "cannot read the texts");
        counts[{key.first, std::string(text.Text(0))}] += reports;
        text.Reset();
    }
    for (const auto& [key, reports] : counts) rows.push_back({key.first, key.second, reports});
    return true;
}

bool CountReports(sqlite3* database, long long& reports, std::string& error) {
    ReadTogether together(database);
    Statement count;
    if (!count.Prepare(database, sql::kCountTotals, false) || count.Step() != SQLITE_ROW) {
        return Fail(database, error, "cannot count the reports");
    }
    reports = count.Number(0);
    return EachBeyond(database, INT64_MIN, [&](int64_t, int64_t, int64_t) { ++reports; }, error);
}
