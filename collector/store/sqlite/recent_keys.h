// The duplicate rule's keys of every report a SQLite database holds with a
// time in a few spans around the present (alike's spans, sqlite_schema.h):
// those in alike as a scan found them, and every report the store read or
// stored since. A report whose key is not here for a span it reaches has
// nothing alike in that span, and alike need not be read for it: most
// reports come with a time near the present and a key of their own. Exact
// keys of 64 bits are kept, so that another report's key that is the same
// costs a lookup, never a report; and at most kMost in all, beyond which no
// span is covered, so that a flood costs no more memory than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class RecentKeys {
public:
    static constexpr size_t kMost = size_t{1} << 21;

    // Covers the spans from..to, holding no key of them yet.
    void Cover(int64_t from, int64_t to);
    // Covers no span: every report is looked up.
    void Drop();
    // Covers the spans from..to: those beyond the last covered are new and
    // hold no key yet; those before from are forgotten. to is at least the
    // last covered.
    void Slide(int64_t from, int64_t to);
    bool Covering() const { return from_ <= to_; }
    int64_t From() const { return from_; }
    int64_t To() const { return to_; }
    bool Covers(int64_t span) const { return span >= from_ && span <= to_; }
    // A report's key (UnindexedReports::Hash) in span, kept if covered.
    void Add(int64_t span, uint64_t key);
    // False only when no report of key was in span, which is covered.
    bool MayHold(int64_t span, uint64_t key) const;
    size_t Size() const { return size_; }

private:
    // Open addressing, a power of two slots, at least twice the keys; 0 is
    // empty, and a key of 0 is kept as 1.
    struct Keys {
        std::vector<uint64_t> slots;
        size_t size = 0;
        bool Has(uint64_t key) const;
        bool Place(uint64_t key);  // true when it was not there
    };

    int64_t from_ = 1, to_ = 0;
    std::map<int64_t, Keys> spans_;  // of the covered spans, those with keys
    size_t size_ = 0;
};
