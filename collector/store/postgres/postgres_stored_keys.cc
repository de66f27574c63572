/*
 * Hashes the fields of a report that the duplicate rule compares to a 64-bit key, and keeps such
 * keys in memory with their reports' times. Entries lie in hash tables, one per span of time, so
 * that a question about one time probes only the spans its window touches, and old entries go a
 * whole span at a time. A "no" from MayHold counts only where Covers is true for the same time,
 * since keys from before the start or from shed spans are absent.
 */
#include "postgres_stored_keys.h"

#include <algorithm>
#include <string>

#include "duplicate_rule.h"
#include "seeded_hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

uint64_t DuplicateKeyOf(std::string_view upperCallsign, int64_t local, int64_t band, int64_t mode, uint32_t flags) {
    // The numbers first, of fixed width, so that no callsign can pass for
    // them; then the callsign, streamed after them: one report, no copy.
    unsigned char fixed[25];
    size_t at = 0;
    // Most significant byte first, so that the key does not depend on the machine's byte order: 3
    // * 8 bytes and the flags make 25.
    for (int64_t number : {local, band, mode}) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            fixed[at++] = static_cast<unsigned char>(static_cast<uint64_t>(number) >> shift);
        }
    }
    // Reports differing only in other flag bits share a key.
    fixed[at++] = static_cast<unsigned char>(flags & kDuplicateFlags);
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, fixed, at);
    XXH3_64bits_update(&state, upperCallsign.data(), upperCallsign.size());
    return XXH3_64bits_digest(&state);
}

namespace {

// A power of two, kept so by doubling, as size - 1 serves as the mask.
constexpr size_t kFirstSlots = 64;

// Where a key's probing starts: seeded afresh in each process, as senders
// choose the callsigns the keys are of.
size_t Home(uint64_t key, size_t mask) { return static_cast<size_t>(Mix(key ^ ProcessSeed())) & mask; }

}  // namespace

// Key 0 marks an empty slot, so a real 0 is kept as 1, here and in Holds. Tables stay at most half
// full (the 33rd entry turns 64 slots into 128), so that probing always meets an empty slot and
// ends.
void StoredKeys::Span::Place(Entry entry) {
    if (entry.key == 0) entry.key = 1;
    if ((size + 1) * 2 > slots.size()) {
        std::vector<Entry> kept(slots.empty() ? kFirstSlots : slots.size() * 2, Entry{0, 0});
        kept.swap(slots);
        size = 0;
        for (const Entry& old : kept) {
            if (old.key != 0) Place(old);
        }
    }
    size_t mask = slots.size() - 1;
    size_t i = Home(entry.key, mask);
    while (slots[i].key != 0) i = (i + 1) & mask;
    slots[i] = entry;
    ++size;
}

bool StoredKeys::Span::Holds(uint64_t key, int64_t low, int64_t high) const {
    if (slots.empty()) return false;
    if (key == 0) key = 1;
    size_t mask = slots.size() - 1;
    for (size_t i = Home(key, mask); slots[i].key != 0; i = (i + 1) & mask) {
        if (slots[i].key == key && slots[i].time >= low && slots[i].time <= high) return true;
    }
    return false;
}

// Rounds down, where division rounds towards zero: -1 falls in span -1, not 0.
int64_t StoredKeys::SpanOf(int64_t time) {
    return time / kSpanSeconds - (time % kSpanSeconds < 0 ? 1 : 0);
}

void StoredKeys::Start(int64_t since) {
    spans_.clear();
    size_ = 0;
    since_ = since;
    firstSpan_ = INT64_MIN;
}

// Entries stay; only the bound that Covers checks moves, and never back.
void StoredKeys::Forget(int64_t since) {
    if (since_ != INT64_MAX) since_ = std::max(since_, since);
}

void StoredKeys::Add(uint64_t key, int64_t time) {
    int64_t span = SpanOf(time);
    if (span < firstSpan_) return;
    spans_[span].Place({key, time});
    if (++size_ > kMost) Shed();
}

void StoredKeys::AddAll(const StoredKeys& other) {
    for (const auto& [span, keys] : other.spans_) {
        for (const Entry& entry : keys.slots) {
            if (entry.key != 0) Add(entry.key, entry.time);
        }
    }
}

// The oldest spans go, until a quarter of the room is free again: times
// near the present are the ones most reports have.
void StoredKeys::Shed() {
    while (!spans_.empty() && size_ > kMost / 4 * 3) {
        auto oldest = spans_.begin();
        size_ -= oldest->second.size;
        // Add now refuses these spans and Covers denies them. When one span holds everything, the
        // set ends up empty.
        firstSpan_ = oldest->first + 1;
        spans_.erase(oldest);
    }
}

bool StoredKeys::AllReceivedFrom(int64_t since, int64_t time) {
    if (since == INT64_MIN) return true;
    int64_t low = DuplicateTimesOf(time).low;
    // Subtracted unsigned, as the signed difference could overflow with a far negative since.
    return since != INT64_MAX && low >= since &&
           static_cast<uint64_t>(low) - static_cast<uint64_t>(since) >= static_cast<uint64_t>(kAheadSeconds);
}

bool StoredKeys::Covers(int64_t time) const {
    return AllReceivedFrom(since_, time) && SpanOf(DuplicateTimesOf(time).low) >= firstSpan_;
}

// A "yes" can come from two reports whose keys collide, so it is no proof of a duplicate.
bool StoredKeys::MayHold(uint64_t key, int64_t time) const {
    DuplicateTimes reach = DuplicateTimesOf(time);
    for (auto span = spans_.lower_bound(SpanOf(reach.low)); span != spans_.end() && span->first <= SpanOf(reach.high);
         ++span) {
        if (span->second.Holds(key, reach.low, reach.high)) return true;
    }
    return false;
}
