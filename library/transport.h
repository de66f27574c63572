// A connected, non-blocking UDP socket to the collection server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Transport;
struct addrinfo;

// The name lookup, getaddrinfo unless a test stands in for it (null restores it).
using AddressLookup = int (*)(const char* host, const char* port, const addrinfo* hints, addrinfo** found);
void SetAddressLookupForTesting(AddressLookup lookup);

// Resolves host and port (IPv4 or IPv6) and connects to the first address
// that takes a socket. On failure returns null and says why in error.
// address gets the resolved address in printable form.
Transport* OpenTransport(const std::string& host, const std::string& port, std::string& address,
                         std::string& error);

enum class SendResult {
    Sent,
    Refused,  // the server refused the datagram sent before; this one did not go
    Failed,   // this one did not go, for another reason
};

// Sends one datagram without waiting; on failure error says why.
SendResult SendDatagram(Transport* transport, const std::string& datagram, std::string& error);

// Whether the system holds an error for a datagram already sent (Refused
// when the server's port is closed); the error is then taken. Does not wait.
SendResult CheckTransport(Transport* transport, std::string& error);

// The next datagram the server sent, without waiting: its size, 0 when none
// waits, or -1 with error set (Refused when the server's port is closed).
ptrdiff_t ReceiveDatagram(Transport* transport, char* buffer, size_t size, SendResult& error, std::string& text);

// Waits up to milliseconds for a datagram from the server (or a signal).
void WaitForDatagram(Transport* transport, int64_t milliseconds);

void CloseTransport(Transport* transport);
