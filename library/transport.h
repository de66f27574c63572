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

    // Whether several datagrams given at once cost the system less than
    // each alone: only then is it worth letting datagrams wait for company.
    virtual bool SendsSeveralInOneCall() const { return false; }

    // The next datagram that came, without waiting: its size, 0 when none
    // waits, or -1 with result and error set.
    virtual ptrdiff_t Receive(char* buffer, size_t size, SendResult& result, std::string& error) = 0;

    // Whether the system holds an error for a datagram already sent (Refused
    // when the port is closed); it is then taken. Does not wait.
    virtual SendResult Check(std::string& error) = 0;

    // Waits up to milliseconds for a datagram to come.
    virtual void Wait(int64_t milliseconds) = 0;
};

// Opens a transport to address; on failure null, with error saying why.
using TransportOpener = std::unique_ptr<Transport> (*)(const ServerAddress& address, std::string& error);
std::unique_ptr<Transport> OpenUdpTransport(const ServerAddress& address, std::string& error);
