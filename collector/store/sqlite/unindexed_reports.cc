/*
 * A chained hash table over a vector kept in the order of ids, with the folded callsigns in one
 * string beside it. Add appends an entry and links it at the head of its slot's chain, Holds walks
 * that chain, DropTo forgets from the old end and Rollback from the new. Links are indexes into
 * the vector, so whatever shifts or cuts it must rehash.
 */
#include "unindexed_reports.h"

#include <algorithm>

#include "ascii.h"
#include "random.h"

namespace {

// A power of two, as a slot is picked by masking the hash with the size less one; growth doubles
// it.
constexpr size_t kFirstSlots = 1024;

// SQLite's NOCASE compares ASCII letters folded to lower case.
char Fold(char c) { return AsciiLower(c); }

uint64_t Mix(uint64_t hash, uint64_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
}

}  // namespace

// Seeded afresh by each store, so that no sender can choose reports whose
// keys all fall in one slot and make each lookup walk them all.
UnindexedReports::UnindexedReports() : seed_(RandomBits()), slots_(kFirstSlots, kNone) {}

uint64_t UnindexedReports::Hash(const DuplicateKey& key) const {
    uint64_t hash = 14695981039346656037ULL ^ seed_;  // FNV-1a over the callsign folded
    for (char c : key.callsign) hash = (hash ^ static_cast<unsigned char>(Fold(c))) * 1099511628211ULL;
    hash = Mix(hash, static_cast<uint64_t>(key.local));
    hash = Mix(hash, static_cast<uint64_t>(key.band));
    hash = Mix(hash, static_cast<uint64_t>(key.mode));
    return Mix(hash, key.doubt);
}

bool UnindexedReports::Same(const Entry& entry, uint64_t hash, const DuplicateKey& key) const {
    if (entry.hash != hash || entry.local != key.local || entry.band != key.band || entry.mode != key.mode ||
        entry.doubt != key.doubt || entry.size != key.callsign.size()) {
        return false;
    }
    // callsigns_ is folded already, so only the key's side is folded here.
    for (size_t i = 0; i < entry.size; ++i) {
        if (callsigns_[entry.at + i] != Fold(key.callsign[i])) return false;
    }
    return true;
}

void UnindexedReports::Link(uint32_t index) {
    uint32_t& slot = slots_[entries_[index].hash & (slots_.size() - 1)];
    entries_[index].next = slot;
    slot = index;
}

void UnindexedReports::Rehash(size_t slots) {
    slots_.assign(slots, kNone);
    // Upwards from first_, so that each chain again runs from newest to oldest and holds none
    // forgotten.
    for (auto i = static_cast<uint32_t>(first_); i < entries_.size(); ++i) Link(i);
}

void UnindexedReports::Add(const DuplicateKey& key, uint64_t hash, int64_t time, int64_t id, bool ahead) {
    Entry entry{hash, key.local, key.band, key.mode, time, id, key.doubt,
                static_cast<uint32_t>(callsigns_.size()), static_cast<uint32_t>(key.callsign.size()), kNone, ahead};
    for (char c : key.callsign) callsigns_ += Fold(c);
    entries_.push_back(entry);
    // With 1024 slots the 513th live entry doubles them; Rehash links the new entry too.
    if (Size() * 2 > slots_.size()) {
        Rehash(slots_.size() * 2);
    } else {
        Link(static_cast<uint32_t>(entries_.size() - 1));
    }
}

bool UnindexedReports::Holds(const DuplicateKey& key, uint64_t hash, const DuplicateTimes& times) const {
    // A chain runs from the newest to the oldest: those forgotten end it.
    for (uint32_t i = slots_[hash & (slots_.size() - 1)]; i != kNone && i >= first_; i = entries_[i].next) {
        const Entry& entry = entries_[i];
        if (!entry.ahead && times.Holds(entry.time) && Same(entry, hash, key)) return true;
    }
    return false;
}

void UnindexedReports::Clear() {
    entries_.clear();
    first_ = 0;
    callsigns_.clear();
    slots_.assign(slots_.size(), kNone);
}

void UnindexedReports::DropTo(int64_t id) {
    while (first_ < entries_.size() && entries_[first_].id <= id) ++first_;
    if (first_ == entries_.size()) {
        Clear();
        return;
    }
    // The room is taken back once at least 1024 are forgotten and they are half of all: 1024 of
    // 2048 go, 1024 of 3000 wait.
    if (first_ < 1024 || 2 * first_ < entries_.size()) return;
    uint32_t cut = entries_[first_].at;
    callsigns_.erase(0, cut);
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(first_));
    first_ = 0;
    // The offsets move down by the text cut off in front.
    for (Entry& entry : entries_) entry.at -= cut;
    Rehash(slots_.size());
}

void UnindexedReports::Rollback(size_t mark) {
    if (mark >= entries_.size() || mark < first_) return;
    // Read before the entry itself is dropped: its text and all after it go.
    callsigns_.resize(entries_[mark].at);
    entries_.resize(mark);
    Rehash(slots_.size());
}
