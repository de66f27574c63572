// Which datagrams of each sender's session have been taken already, so that
// one sent again (its acknowledgement lost, or late) is printed and stored
// once. Bounded: the latest sessions, each by the latest 1024 numbers.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

class SessionLog {
public:
    static constexpr size_t kMaxSessions = 4096;
    static constexpr uint64_t kWindow = 1024;

    // Whether the datagram was taken before: a number below the session's
    // window counts as taken, as none that old can be new.
    bool Seen(uint64_t session, uint64_t sequence);
    void Note(uint64_t session, uint64_t sequence);

private:
    struct Window {
        uint64_t base = 0;  // the numbers from base on are in taken
        std::bitset<kWindow> taken;
        std::list<uint64_t>::iterator age;
    };
    std::unordered_map<uint64_t, Window> sessions_;
    std::list<uint64_t> ages_;  // sessions, the one seen last first
};
