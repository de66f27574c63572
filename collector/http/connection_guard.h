// What keeps a few clients from taking the HTTP server from everyone else:
// how many connections one host (an IPv4 address, an IPv6 /64) and one
// IPv6 site (a /48) may hold at once, and how long a connection may take
// to send a request's headers, from when it opened or its last answer was
// sent; idle connections between requests are held to the same time.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

struct GuardLimits {
    int perHost = 16;   // an IPv4 address, an IPv6 /64
    int perSite = 64;   // an IPv6 /48
    std::chrono::milliseconds headers{10'000};
};

// The host and the site an address belongs to, as bytes; an IPv4 address
// mapped into IPv6 is the IPv4 address, which is its own site.
struct AddressKeys {
    std::string host, site;
};
AddressKeys KeysOf(const sockaddr* address);

class ConnectionGuard {
public:
    using Clock = std::chrono::steady_clock;
    explicit ConnectionGuard(GuardLimits limits = {}) : limits_(limits) {}

    // Whether a new connection from this address stays within the limits:
    // a quick look before it is taken. Connections taken at once on the
    // server's threads may all pass it; Opened has the last word.
    bool Admits(const sockaddr* address) const;
    // A connection opened and closed; id names it until it closes, and
    // socket is what Late hands back. False when this one is beyond its
    // host's or site's limit: the caller ends it, and it counts until Closed.
    bool Opened(const void* id, const sockaddr* address, int socket, Clock::time_point now);
    void Closed(const void* id);
    // The request's headers are all in; an answer was sent, and the next
    // request's headers are waited for from now.
    void HeadersIn(const void* id);
    void Answered(const void* id, Clock::time_point now);
    // Calls late with the socket of each connection past its time, once,
    // under the guard's lock: the connection stays open until Closed.
    void Late(Clock::time_point now, const std::function<void(int socket)>& late);

    int Open() const;

private:
    struct Entry {
        AddressKeys keys;
        int socket;
        Clock::time_point due;  // max: its headers are in
    };
    void Count(const AddressKeys& keys, int by);

    GuardLimits limits_;
    // Each open connection, and the connections each host and site holds,
    // changed together under mutex_; a host or site holding none is absent.
    mutable std::mutex mutex_;
    std::map<const void*, Entry> open_;
    std::map<std::string, int> hosts_, sites_;
};
