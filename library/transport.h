// A connected, non-blocking UDP socket to one address of the collection
// server; tests stand in for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server_address.h"

enum class SendResult {
    Sent,
    Refused,  // the server's port is closed: what went before did not arrive, and this did not go
    Failed,   // it did not go, for another reason
};

class Transport {
public:
    virtual ~Transport() = default;

    // Sends datagrams in order without waiting, up to the first that does
    // not go: how many went. result says why the rest did not, and error in words.
    // Several may go in one call to the system, which then tells the
    // refusal of one of them only on a later call (or Check): where what went
    // before a refusal must be known, they are given one at a time.
    virtual size_t Send(const std::string* datagrams, size_t count, SendResult& result, std::string& error) = 0;

    // Hands datagrams to a thread of the transport's own, which gives them
    // to the system in order, several to a call, while the caller goes on:
    // how many it took (its room is bounded; 0 where there is no such
    // thread). A failure the system meets with them is told by Check, and
    // a refusal by Receive as well.
    virtual size_t Queue(const std::string* datagrams, size_t count) {
        (void)datagrams;
        (void)count;
        return 0;
    }
    // Whether Queue can take datagrams here.
    virtual bool SendsInBackground() const { return false; }

    // The next datagram that came, without waiting: its size, 0 when none
    // waits, or -1 with result and error set.
    virtual ptrdiff_t Receive(char* buffer, size_t size, SendResult& result, std::string& error) = 0;

    // Whether the system holds an error for a datagram already sent (Refused
    // when the port is closed), or met one with a datagram queued; it is
    // then taken. Does not wait.
    virtual SendResult Check(std::string& error) = 0;

    // Waits up to milliseconds for a datagram to come.
    virtual void Wait(int64_t milliseconds) = 0;
};

// Opens a transport to address; on failure null, with error saying why.
using TransportOpener = std::unique_ptr<Transport> (*)(const ServerAddress& address, std::string& error);
std::unique_ptr<Transport> OpenUdpTransport(const ServerAddress& address, std::string& error);
