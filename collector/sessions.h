// Which datagrams of each sender's session have been taken already, so that
// one sent again (its acknowledgement lost, or late) is printed and stored
// once. A session is known by its number and the address it comes from
// together: its number travels in clear text, and a datagram from another
// address is another session, whatever number it bears, never a repeat.
// Bounded: the latest sessions, each by the latest numbers it showed.
#pragma once

#include <sys/socket.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <list>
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

enum class SessionVerdict {
    New,       // not known to have been taken; the store may know better
    Seen,      // taken before: acknowledged again, not taken again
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

    SessionVerdict Check(const SessionKey& key, uint64_t sequence) const;
    // The session's highest number taken, or 0 for a session not known.
    uint64_t Highest(const SessionKey& key) const;
    // Remembers a datagram stored, or known to the store as taken.
    void Note(const SessionKey& key, uint64_t sequence);

private:
    struct Hash {
        size_t operator()(const SessionKey& key) const;
    };
    // The numbers in (highest - kWindow, highest] that were taken, each at
    // its number modulo kWindow; the invariant is kept by Note alone.
    struct Window {
        uint64_t highest = 0;
        std::bitset<kWindow> taken;
        std::list<SessionKey>::iterator age;
    };
    std::unordered_map<SessionKey, Window, Hash> sessions_;
    std::list<SessionKey> ages_;  // sessions, the one seen last first
};
