// The duplicate rule's memory: a key for each report taken lately, kept in
// the order they came so that the oldest are forgotten first, and found
// through a flat open-addressing table.
//
// A key is a 64-bit hash of the report's fields, seeded afresh in every
// process, rather than the fields themselves: that keeps 10,000 of them in
// 120 KB, and two different reports share a key with a chance of about one
// in 10^15 even when the table is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vextal.h"

constexpr size_t kMaxRemembered = 10000;

// Fields go in one after another, each led by its length, so that no two
// different sets of fields make the same stream of units. Units are folded:
// ASCII letters to upper case when asked, unpaired surrogates to U+FFFD. The
// units are hashed as they come, four to a word, with nothing copied: a
// key is made for every report.
class KeyHasher {
public:
    KeyHasher();
    void Field(const VextalChar* text, size_t length, bool upper);
    void Field(const char* text, size_t length);  // ASCII, as the same units would be
    uint64_t Finish() const;

private:
    template <typename Unit>
    void Add(const Unit* text, size_t length, bool upper);
    void Word(uint64_t word);

    uint64_t state_;
};

struct DuplicateTable {
    static constexpr size_t kSlots = 16384;  // a power of two, at most 61% full

    // A ring of kMaxRemembered, oldest first.
    std::unique_ptr<uint64_t[]> keys;
    std::unique_ptr<uint32_t[]> times;  // seconds since the epoch
    size_t first = 0, count = 0;
    // A place in the ring plus one (0: a free slot) in the low half, the low
    // bits of its key in the high half: enough to probe and to move entries
    // without reading the keys themselves.
    std::unique_ptr<uint32_t[]> slots;
    // The slot of each place in the ring: the oldest is forgotten without a
    // search for it, and these are read in order, as the ring goes round.
    std::unique_ptr<uint16_t[]> slotOf;
};

// Makes the table's room, once: it may throw, and then nothing changed.
void PrepareTable(DuplicateTable& table);

// Starts bringing into the cache what looking key up and remembering it
// will read, a call that costs no more than it saves.
void PrefetchKey(const DuplicateTable& table, uint64_t key);

// Forgets the keys taken before oldest.
void ForgetBefore(DuplicateTable& table, int64_t oldest);

// Whether key was taken and not forgotten; when says at what time.
bool FindKey(const DuplicateTable& table, uint64_t key, int64_t& when);

// Remembers key, forgetting the oldest when kMaxRemembered are known; the
// table must have its room.
void RememberKey(DuplicateTable& table, uint64_t key, int64_t now) noexcept;
