// Which datagrams of each sender's session have been committed already,
// and what each of them was, so that one sent again (its answer lost, or
// late) is printed and stored once, a datagram of other bytes under a
// number taken is no repeat, and an answer can say again what was
// committed lately. A session is known by its number and the address it
// comes from together: its number travels in clear text, and a datagram
// from another address is another session, whatever number it bears, never
// a repeat. Bounded: the latest sessions, each by the latest numbers it
// showed.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "wire.h"

struct SessionKey {
    uint64_t session = 0;
    uint32_t scope = 0;  // of an IPv6 address, its interface
    uint16_t family = 0;
    uint16_t port = 0;   // in network order, as it came
    unsigned char address[16] = {};
    bool operator==(const SessionKey& other) const;
};

SessionKey KeyOf(uint64_t session, const sockaddr_storage& from);

// Sessions' keys hashed over a seed of the process's: their numbers and
// addresses are the senders' to choose.
struct SessionKeyHash {
    size_t operator()(const SessionKey& key) const;
};

enum class SessionVerdict {
    New,       // not known to have been taken, or taken with other bytes; the store may know better
    Seen,      // taken before, the same bytes: answered again, not taken again
    FarAhead,  // further past the session's highest number than any sender runs ahead: refused
};

class SessionLog {
public:
    static constexpr size_t kMaxSessions = 4096;
    // The numbers below a session's highest that are remembered; one older
    // than these is not known to be taken, and the store decides.
    static constexpr uint64_t kWindow = 1024;
    // How far past its highest number a session's next may be (wire.h). A
    // number further on is no sender's, and taking it would move the
    // session's window past every real one.
    static constexpr uint64_t kAhead = kMostAhead;

    // digest: of the datagram's bytes (datagram_digest.h).
    SessionVerdict Check(const SessionKey& key, uint64_t sequence, uint64_t digest) const;
    // The session's highest number taken, or 0 for a session not known.
    uint64_t Highest(const SessionKey& key) const;
    // Remembers a datagram committed, or known to the store as taken, with
    // the digest of its bytes: the latest taken under a number is the one
    // its repeats are told by.
    void Note(const SessionKey& key, uint64_t sequence, uint64_t digest);
    // Calls each(first, last) for the runs of numbers it knows committed,
    // the newest first, until each returns false.
    template <typename Each>
    void EachTakenRun(const SessionKey& key, const Each& each) const;

    size_t Sessions() const { return sessions_.size(); }

private:
    static constexpr size_t kWords = kWindow / 64;
    static constexpr uint32_t kLeastDigests = 16;
    // The numbers in [Floor(), highest] that were taken, each at its
    // number modulo kWindow in taken, and its digest at its number modulo
    // capacity in digests: capacity, a power of two, holds every number
    // from lowest to highest, and grows with them up to kWindow, so that a
    // session of a few datagrams costs a few digests. The invariant is
    // kept by Note alone.
    struct Window {
        uint64_t highest = 0, lowest = 0;
        uint64_t taken[kWords] = {};
        uint32_t capacity = 0;
        std::unique_ptr<uint64_t[]> digests;
        std::list<SessionKey>::iterator age;

        uint64_t Floor() const { return highest - (highest < kWindow ? highest : kWindow - 1); }
        bool Taken(uint64_t n) const { return (taken[n / 64 % kWords] >> (n % 64) & 1) != 0; }
        void Set(uint64_t n, bool on);
        // How many numbers from n down, n among them and at most limit,
        // are all taken (on) or all not.
        uint64_t RunBelow(uint64_t n, uint64_t limit, bool on) const;
        void Hold(uint64_t low, uint64_t high);
    };
    std::unordered_map<SessionKey, Window, SessionKeyHash> sessions_;
    std::list<SessionKey> ages_;  // sessions, the one seen last first
};

template <typename Each>
void SessionLog::EachTakenRun(const SessionKey& key, const Each& each) const {
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return;
    const Window& window = found->second;
    uint64_t n = window.highest, left = window.highest - std::max(window.Floor(), window.lowest) + 1;
    while (left > 0) {
        uint64_t gap = window.RunBelow(n, left, false);
        if (gap == left) return;
        n -= gap;
        left -= gap;
        uint64_t length = window.RunBelow(n, left, true);
        if (!each(n - length + 1, n)) return;
        n -= length;
        left -= length;
    }
}
