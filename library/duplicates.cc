#include "duplicates.h"

#include <algorithm>
#include <type_traits>

#include "ascii.h"
#include "seeded_hash.h"

namespace {

constexpr size_t kMask = DuplicateTable::kSlots - 1;

bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

uint32_t SlotOf(size_t place, uint64_t key) { return static_cast<uint32_t>(place + 1) | static_cast<uint32_t>(key << 16); }
size_t PlaceIn(uint32_t slot) { return (slot & 0xFFFF) - 1; }
size_t Home(uint64_t key) { return static_cast<size_t>(key & kMask); }
size_t HomeOf(uint32_t slot) { return (slot >> 16) & kMask; }

}  // namespace

void PrepareTable(DuplicateTable& table) {
    if (table.slots != nullptr) return;
    // All or nothing: the table has room once its slots are there.
    auto keys = std::make_unique<uint64_t[]>(kMaxRemembered);
    auto times = std::make_unique<uint32_t[]>(kMaxRemembered);
    auto slotOf = std::make_unique<uint16_t[]>(kMaxRemembered);
    auto slots = std::make_unique<uint32_t[]>(DuplicateTable::kSlots);  // zeroed: all free
    table.keys = std::move(keys);
    table.times = std::move(times);
    table.slotOf = std::move(slotOf);
    table.slots = std::move(slots);
}

namespace {

// Removes the oldest key, closing the gap its slot leaves (backward-shift
// deletion), so that no slot is ever marked deleted.
void ForgetOldest(DuplicateTable& table) {
    size_t hole = table.slotOf[table.first];
    table.slots[hole] = 0;
    for (size_t next = (hole + 1) & kMask; table.slots[next] != 0; next = (next + 1) & kMask) {
        size_t home = HomeOf(table.slots[next]);
        // The entry at next may move to the hole unless its home lies
        // cyclically after the hole, up to next.
        bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (stays) continue;
        table.slots[hole] = table.slots[next];
        table.slotOf[PlaceIn(table.slots[hole])] = static_cast<uint16_t>(hole);
        table.slots[next] = 0;
        hole = next;
    }
    table.first = table.first + 1 == kMaxRemembered ? 0 : table.first + 1;
    --table.count;
}

}  // namespace

KeyHasher::KeyHasher() : state_(ProcessSeed()) {}

// One multiply a word and a full mix at the end: the words are few.
void KeyHasher::Word(uint64_t word) {
    state_ = (state_ ^ word) * 0x9e3779b97f4a7c15ULL;
    state_ ^= state_ >> 29;
}

template <typename Unit>
void KeyHasher::Add(const Unit* text, size_t length, bool upper) {
    constexpr uint64_t kLanes = 0x0001000100010001ULL;  // one in each unit of a word
    Word(length);
    size_t i = 0;
    // Four ASCII units at once, folded in their word: no lane carries into
    // the next, as each is below 0x80 and so stays below 0x100.
    for (; i + 4 <= length; i += 4) {
        uint64_t word = 0;
        for (size_t lane = 0; lane < 4; ++lane) {
            word |= static_cast<uint64_t>(static_cast<std::make_unsigned_t<Unit>>(text[i + lane])) << (16 * lane);
        }
        if ((word & (0xFF80 * kLanes)) != 0) break;
        if (upper) {
            uint64_t atLeastA = word + (0x80 - 'a') * kLanes, beyondZ = word + (0x80 - 'z' - 1) * kLanes;
            word -= ((atLeastA & ~beyondZ) & (0x80 * kLanes)) >> 2;  // 0x20 off each of a..z
        }
        Word(word);
    }
    // The rest unit by unit: the last few, and all from the first block that is not ASCII.
    uint64_t word = 0;
    size_t lane = 0;
    auto push = [&](uint64_t unit) {
        word |= unit << (16 * lane);
        if (++lane == 4) {
            Word(word);
            word = 0;
            lane = 0;
        }
    };
    for (; i < length; ++i) {
        char16_t unit = static_cast<char16_t>(static_cast<std::make_unsigned_t<Unit>>(text[i]));
        if (upper && unit >= 'a' && unit <= 'z') {
            unit = AsciiUpper(unit);
        } else if (IsHigh(unit) && i + 1 < length && IsLow(static_cast<char16_t>(text[i + 1]))) {
            push(unit);
            unit = static_cast<char16_t>(text[++i]);
        } else if (IsHigh(unit) || IsLow(unit)) {
            unit = 0xFFFD;
        }
        push(unit);
    }
    if (lane > 0) Word(word);
}

void KeyHasher::Field(const VextalChar* text, size_t length, bool upper) { Add(text, length, upper); }

void KeyHasher::Field(const char* text, size_t length) { Add(text, length, false); }

uint64_t KeyHasher::Finish() const { return Mix(state_); }

void PrefetchKey(const DuplicateTable& table, uint64_t key) {
    if (table.slots == nullptr) return;
    __builtin_prefetch(&table.slots[Home(key)]);
    __builtin_prefetch(&table.keys[table.first]);
    // The oldest's slot, which remembering a key empties once the ring is full.
    if (table.count > 0) __builtin_prefetch(&table.slots[table.slotOf[table.first]]);
}

void ForgetBefore(DuplicateTable& table, int64_t oldest) {
    while (table.count > 0 && static_cast<int64_t>(table.times[table.first]) < oldest) ForgetOldest(table);
}

bool FindKey(const DuplicateTable& table, uint64_t key, int64_t& when) {
    if (table.slots == nullptr) return false;
    uint32_t low = static_cast<uint32_t>(key << 16) & 0xFFFF0000u;
    for (size_t slot = Home(key); table.slots[slot] != 0; slot = (slot + 1) & kMask) {
        if ((table.slots[slot] & 0xFFFF0000u) != low) continue;
        size_t place = PlaceIn(table.slots[slot]);
        if (table.keys[place] == key) {
            when = table.times[place];
            return true;
        }
    }
    return false;
}

void RememberKey(DuplicateTable& table, uint64_t key, int64_t now) noexcept {
    if (table.count == kMaxRemembered) ForgetOldest(table);
    size_t place = (table.first + table.count++) % kMaxRemembered;
    table.keys[place] = key;
    table.times[place] = static_cast<uint32_t>(std::clamp<int64_t>(now, 0, UINT32_MAX));
    size_t slot = Home(key);
    while (table.slots[slot] != 0) slot = (slot + 1) & kMask;
    table.slots[slot] = SlotOf(place, key);
    table.slotOf[place] = static_cast<uint16_t>(slot);
}
