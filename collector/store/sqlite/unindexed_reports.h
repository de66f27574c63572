// The duplicate rule's keys of the reports a SQLite database holds beyond
// its index (sqlite_index.h): those stored since its indexer's last step.
// The store keeps exactly those here (KnownKeys in sqlite_store.cc), so
// that a report is checked against them without an index on the reports,
// whose random keys would cost each commit a page written a report; the
// indexer takes them into the index in bulk and sorted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

// What the duplicate rule compares, but the time: the callsign in any
// case (ASCII, as SQLite's NOCASE), and the numbers of the local station's
// callsign, the band and the mode, and the doubt flags.
struct DuplicateKey {
    std::string_view callsign;
    int64_t local, band, mode;
    uint32_t doubt;
};

class UnindexedReports {
public:
    UnindexedReports();

    // Of the key, seeded afresh for each store.
    uint64_t Hash(const DuplicateKey& key) const;
    // Added in the order of their ids, each above the last; ahead: dated
    // ahead of its receiving (DatedAhead), so that it is no duplicate's.
    void Add(const DuplicateKey& key, uint64_t hash, int64_t time, int64_t id, bool ahead = false);
    // Whether one of them, not dated ahead, has the key (of that hash) and
    // one of the times.
    bool Holds(const DuplicateKey& key, uint64_t hash, const DuplicateTimes& times) const;
    // Each one's hash and time, but those dated ahead.
    template <typename Each>
    void EachKey(const Each& each) const {
        for (size_t i = first_; i < entries_.size(); ++i) {
            if (!entries_[i].ahead) each(entries_[i].hash, entries_[i].time);
        }
    }
    size_t Size() const { return entries_.size() - first_; }
    // The id of the one at index, counting from the lowest.
    int64_t IdAt(size_t index) const { return entries_[first_ + index].id; }
    void Clear();
    // Forgets those with ids up to id: they joined the index. At the cost
    // of those it forgets: the room of the oldest is taken back only once
    // it is most of it.
    void DropTo(int64_t id);

    // What was added since a mark can be taken back, as a batch that did
    // not commit is.
    size_t Mark() const { return entries_.size(); }
    void Rollback(size_t mark);

private:
    struct Entry {
        uint64_t hash;
        int64_t local, band, mode, time, id;
        uint32_t doubt;
        uint32_t at, size;  // of the callsign, folded to lower case, in callsigns_
        uint32_t next;      // the entry added before it with the same hash slot, or kNone
        bool ahead;
    };
    static constexpr uint32_t kNone = UINT32_MAX;

    std::string_view CallsignOf(const Entry& entry) const { return {callsigns_.data() + entry.at, entry.size}; }
    bool Same(const Entry& entry, uint64_t hash, const DuplicateKey& key) const;
    void Link(uint32_t index);
    void Rehash(size_t slots);

    uint64_t seed_;
    std::vector<Entry> entries_;
    size_t first_ = 0;  // of entries_, the first not forgotten
    std::vector<uint32_t> slots_;  // a power of two, at least twice the entries: the newest entry of each
    std::string callsigns_;
};
