/*
 * Folds a batch's reports into counts by kind, name and time slice, held in memory until a few
 * statements take them to the database. Prepare comes first; Count then takes each report, Write
 * merges the counts into rows and runs the statements, and Clear empties the tally for the next
 * batch. Write itself leaves the counts in place, so a second Write without a Clear would send
 * them again.
 */
#include "sqlite_totals.h"

#include <algorithm>
#include <charconv>

#include "sqlite_schema.h"
#include "sqlite_sql.h"

// The number of reports is left out, so entries of one kind, name and slice rank as equal, which
// Write sums by.
bool TotalsTally::Entry::operator<(const Entry& other) const {
    if (kind != other.kind) return kind < other.kind;
    if (name != other.name) return name < other.name;
    return slice < other.slice;
}

bool TotalsTally::Prepare(sqlite3* database) {
    return addTotals_.Prepare(database, sql::kAddTotals) && addSpan_.Prepare(database, sql::kAddSpan) &&
           trim_.Prepare(database, sql::kTrimSlices);
}

void TotalsTally::Add(int kind, int64_t name, int64_t slice) {
    // Reports come in runs of one station, band and mode: most only count.
    size_t last = lastOfKind_[kind];
    // Only the kind's newest entry is compared, so stations A, B, A make three entries, which
    // Write merges once sorted.
    if (last != SIZE_MAX && entries_[last].name == name && entries_[last].slice == slice) {
        ++entries_[last].reports;
        return;
    }
    lastOfKind_[kind] = entries_.size();
    entries_.push_back({kind, name, slice, 1});
}

void TotalsTally::Count(int64_t received, int64_t id, int64_t local, int64_t band, int64_t mode) {
    int64_t slice = SliceOf(received);
    Add(static_cast<int>(TotalKind::Station), local, slice);
    Add(static_cast<int>(TotalKind::Band), band, slice);
    Add(static_cast<int>(TotalKind::Mode), mode, slice);
    newestSlice_ = std::max(newestSlice_, slice);
    int64_t hour = HourOf(received);
    for (Span& span : spans_) {
        if (span.hour == hour) {
            span.first = std::min(span.first, id);
            span.last = std::max(span.last, id);
            return;
        }
    }
    spans_.push_back({hour, id, id});
}

void TotalsTally::WriteTotal(int64_t kind, int64_t width, int64_t start, int64_t name, int64_t reports) {
    // Write has put the opening bracket in, so a length above 1 means a row stands before this
    // one.
    rows_ += rows_.size() > 1 ? ",[" : "[";
    for (int64_t number : {kind, width, start, name, reports}) {
        char digits[24];
        rows_.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits));
        rows_ += ',';
    }
    rows_.back() = ']';
}

bool TotalsTally::Write() {
    std::sort(entries_.begin(), entries_.end());
    rows_.assign(1, '[');
    // Sorted, a name's slices are in order, and so its hours.
    for (size_t i = 0; i < entries_.size();) {
        const Entry& entry = entries_[i];
        int64_t hour = HourOf(entry.slice), hourReports = 0;
        size_t next = i;
        for (; next < entries_.size() && entries_[next].kind == entry.kind && entries_[next].name == entry.name &&
               HourOf(entries_[next].slice) == hour;) {
            const Entry& slice = entries_[next];
            int64_t sliceReports = 0;
            // Sorted, an entry that is not greater is of the same slice. Slices of 2 + 3 and of 1
            // reports in one hour give rows of 5 and 1, then an hour row of 6.
            for (; next < entries_.size() && !(slice < entries_[next]); ++next) sliceReports += entries_[next].reports;
            WriteTotal(slice.kind, kSliceSeconds, slice.slice, slice.name, sliceReports);
            hourReports += sliceReports;
        }
        WriteTotal(entry.kind, 3600, hour, entry.name, hourReports);
        i = next;
    }
    rows_ += ']';
    // One statement for them all: a batch's totals are many rows, each cheap.
    addTotals_.Bind(1, rows_);
    // Two characters are the bare brackets: nothing was counted, so nothing is run.
    if (rows_.size() > 2 && !addTotals_.Run()) return false;
    for (const Span& span : spans_) {
        addSpan_.Bind(1, span.hour);
        addSpan_.Bind(2, span.first);
        addSpan_.Bind(3, span.last);
        if (!addSpan_.Run()) return false;
    }
    // Once a slice at most, and then only a slice's rows go.
    if (newestSlice_ != INT64_MIN && newestSlice_ - kSlicesKeptSeconds > trimmedTo_) {
        trim_.Bind(1, newestSlice_ - kSlicesKeptSeconds);
        if (!trim_.Run()) return false;
        // Set only once the trim ran, so that a failed one is tried again; Clear leaves it, as it
        // outlasts the batch.
        trimmedTo_ = newestSlice_ - kSlicesKeptSeconds;
    }
    return true;
}

void TotalsTally::Clear() {
    entries_.clear();
    spans_.clear();
    // These index entries_, now empty: Add would read past its end through a stale one.
    for (size_t& last : lastOfKind_) last = SIZE_MAX;
    newestSlice_ = INT64_MIN;
}
