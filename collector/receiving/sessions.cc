/*
 * Remembers, for each sender's session, which numbers were committed and a digest of each, so that
 * a repeat can be told from other bytes. KeyOf builds the key, Check judges a number without
 * changing anything, and Note records it and makes its session the latest in ages_. A session's
 * Window is a ring of bits and one of digests, where a rising highest reuses the slots of numbers
 * 1024 lower. sessions_ and ages_ hold the same keys and have to change together.
 */
#include "sessions.h"

#include <netinet/in.h>

#include <bit>
#include <cstring>

#include "seeded_hash.h"

bool SessionKey::operator==(const SessionKey& other) const {
    return session == other.session && scope == other.scope && family == other.family && port == other.port &&
           std::memcmp(address, other.address, sizeof address) == 0;
}

// The bytes an address does not fill stay zero, as equality and the hash read all sixteen. A
// family other than these two leaves port and address zero, so its senders differ by session and
// family alone.
SessionKey KeyOf(uint64_t session, const sockaddr_storage& from) {
    SessionKey key;
    key.session = session;
    key.family = from.ss_family;
    if (from.ss_family == AF_INET) {
        auto four = reinterpret_cast<const sockaddr_in*>(&from);
        key.port = four->sin_port;
        std::memcpy(key.address, &four->sin_addr, 4);
    } else if (from.ss_family == AF_INET6) {
        auto six = reinterpret_cast<const sockaddr_in6*>(&from);
        key.port = six->sin6_port;
        key.scope = six->sin6_scope_id;
        std::memcpy(key.address, &six->sin6_addr, 16);
    }
    return key;
}

size_t SessionKeyHash::operator()(const SessionKey& key) const {
    uint64_t words[2];
    std::memcpy(words, key.address, sizeof words);
    uint64_t hash = Mix(ProcessSeed() ^ key.session);
    hash = Mix(hash ^ words[0]);
    hash = Mix(hash ^ words[1]);
    return static_cast<size_t>(Mix(hash ^ (uint64_t{key.scope} << 32 | uint64_t{key.family} << 16 | key.port)));
}

void SessionLog::Window::Set(uint64_t n, bool on) {
    uint64_t& word = taken[n / 64 % kWords];
    uint64_t bit = uint64_t{1} << (n % 64);
    word = on ? word | bit : word & ~bit;
}

// Goes down a word at a time, not bit by bit. With 60 to 66 taken and n 66, the first word gives
// bits 2 to 0, three numbers, and the next gives four from bit 63 before bit 59 differs: seven.
uint64_t SessionLog::Window::RunBelow(uint64_t n, uint64_t limit, bool on) const {
    uint64_t run = 0;
    while (run < limit) {
        uint64_t word = taken[n / 64 % kWords];
        if (!on) word = ~word;
        unsigned at = static_cast<unsigned>(n % 64);
        // The bits from at down: the run ends at the highest that differs.
        uint64_t below = at == 63 ? ~uint64_t{0} : (uint64_t{2} << at) - 1;
        uint64_t differs = ~word & below;
        uint64_t same = differs == 0 ? at + 1 : at - (63 - static_cast<unsigned>(std::countl_zero(differs)));
        // Stopping at limit keeps the walk from going round the ring into the newest numbers'
        // bits, and n from passing below 0.
        if (same >= limit - run) return limit;
        run += same;
        if (differs != 0) return run;
        n -= same;
    }
    return run;
}

// The digests reach from low to high: grown, those of the numbers taken
// move to their places in the larger ring.
void SessionLog::Window::Hold(uint64_t low, uint64_t high) {
    uint64_t span = high - low + 1;
    if (span <= capacity) return;
    // Holding 5 to 40, a span of 36, takes 64 slots.
    uint32_t grown = std::max(kLeastDigests, static_cast<uint32_t>(std::bit_ceil(std::min<uint64_t>(span, kWindow))));
    auto kept = std::make_unique<uint64_t[]>(grown);
    if (capacity > 0) {
        for (uint64_t n = std::max(lowest, Floor()); n <= highest; ++n) {
            if (Taken(n)) kept[n % grown] = digests[n % capacity];
        }
    }
    digests = std::move(kept);
    capacity = grown;
}

SessionVerdict SessionLog::Check(const SessionKey& key, uint64_t sequence, uint64_t digest) const {
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return SessionVerdict::New;
    const Window& window = found->second;
    if (sequence > window.highest) {
        return sequence - window.highest > kAhead ? SessionVerdict::FarAhead : SessionVerdict::New;
    }
    // The distance is tested first, since 1030 and 6 share a bit and Taken alone cannot tell them
    // apart.
    if (window.highest - sequence >= kWindow || !window.Taken(sequence)) return SessionVerdict::New;
    return window.digests[sequence % window.capacity] == digest ? SessionVerdict::Seen : SessionVerdict::New;
}

uint64_t SessionLog::Highest(const SessionKey& key) const {
    auto found = sessions_.find(key);
    return found == sessions_.end() ? 0 : found->second.highest;
}

void SessionLog::Note(const SessionKey& key, uint64_t sequence, uint64_t digest) {
    auto found = sessions_.find(key);
    if (found == sessions_.end()) {
        if (sessions_.size() == kMaxSessions) {
            // The erase reads its key from the list's node, so the node goes after it.
            sessions_.erase(ages_.back());
            ages_.pop_back();
        }
        ages_.push_front(key);
        found = sessions_.emplace(key, Window{}).first;
        found->second.highest = found->second.lowest = sequence;
        found->second.age = ages_.begin();
    } else {
        ages_.splice(ages_.begin(), ages_, found->second.age);
    }
    Window& window = found->second;
    if (sequence > window.highest) {
        // The numbers coming into the window were not taken yet; those
        // leaving it are forgotten.
        uint64_t floor = sequence - std::min(sequence, kWindow - 1);
        uint64_t low = std::max(window.lowest, floor);
        // Hold comes before highest and the bits move, as it finds the digests to copy by them.
        window.Hold(low, sequence);
        if (sequence - window.highest >= kWindow) {
            std::memset(window.taken, 0, sizeof window.taken);
        } else {
            // The bit of sequence itself is left to the Set below. Stopping on equality also ends
            // at UINT64_MAX, where n <= sequence would stay true for ever.
            for (uint64_t n = window.highest + 1; n != sequence; ++n) window.Set(n, false);
        }
        window.highest = sequence;
        window.lowest = low;
    } else if (window.highest - sequence >= kWindow) {
        return;  // too old to remember
    } else if (sequence < window.lowest) {
        window.Hold(sequence, window.highest);
        window.lowest = sequence;
    } else {
        // Gives a new session its first ring; for one already known the span fits and nothing
        // changes.
        window.Hold(window.lowest, window.highest);
    }
    window.Set(sequence, true);
    window.digests[sequence % window.capacity] = digest;
}
