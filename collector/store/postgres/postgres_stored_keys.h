// The duplicate rule's keys of the reports that every collector on a
// PostgreSQL database stored lately, as they read them from its table of
// keys (duplicate_keys, postgres_schema.cc): most reports have nothing
// alike stored, and where these hold every key their time can meet, no
// lookup in the reports is needed to say so. A key is 64 bits of the
// rule's fields (DuplicateKeyOf), the same in every collector; a report
// whose key is held near its time may be a duplicate, which a lookup of
// its fields decides, so that a key shared by chance costs a lookup,
// never a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

// The rule's fields as the PostgreSQL store keeps them: the callsign in
// upper case as the tables hold it, and the numbers of the station's
// callsign, the band and the mode. Reports alike by the rule have equal
// keys.
uint64_t DuplicateKeyOf(std::string_view upperCallsign, int64_t local, int64_t band, int64_t mode, uint32_t flags);

class StoredKeys {
public:
    static constexpr int64_t kSpanSeconds = 300;
    static constexpr size_t kMost = size_t{1} << 21;  // keys held at most, about 64 MB

    // Covers nothing until told from when it holds every key.
    StoredKeys() = default;

    // Holds no key, and every stored report received from since on (none
    // yet); INT64_MIN: every report ever stored.
    void Start(int64_t since);
    // Reports received before since may be missing from now on.
    void Forget(int64_t since);
    // A report stored, of the rule (not dated ahead).
    void Add(uint64_t key, int64_t time);
    void AddAll(const StoredKeys& other);

    // Whether every stored report that one with this time could duplicate
    // is held.
    bool Covers(int64_t time) const;
    // Whether every stored report that one with this time could duplicate
    // was received at since or later (INT64_MIN: any time; INT64_MAX:
    // none). A report in the rule was received no more than kAheadSeconds
    // before its time, so no earlier than the lowest time the other's
    // reach meets, less that.
    static bool AllReceivedFrom(int64_t since, int64_t time);
    // False when no report of key is held within the rule's reach of time.
    bool MayHold(uint64_t key, int64_t time) const;

    size_t Size() const { return size_; }
    int64_t Since() const { return since_; }

private:
    struct Entry {
        uint64_t key;
        int64_t time;
    };
    // Open addressing, a power of two slots, at most half of them used; a
    // key of 0 marks a free slot and is kept as 1.
    struct Span {
        std::vector<Entry> slots;
        size_t size = 0;
        void Place(Entry entry);
        bool Holds(uint64_t key, int64_t low, int64_t high) const;
    };
    static int64_t SpanOf(int64_t time);
    void Shed();

    // Invariant: every report stored in the rule, received at since_ or
    // later, whose time is in a span from firstSpan_ on, has its key in
    // spans_; size_ counts the entries of spans_. Entries of other reports
    // (pruned since, received before since_) may be there too.
    int64_t since_ = INT64_MAX;
    int64_t firstSpan_ = INT64_MIN;
    std::map<int64_t, Span> spans_;
    size_t size_ = 0;
};
