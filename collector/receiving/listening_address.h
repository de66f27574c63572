// Where a server of the collector's listens: the addresses a host and port
// name, and the address a bound socket took.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

struct FreeAddresses {
    void operator()(addrinfo* found) const { freeaddrinfo(found); }
};
using Addresses = std::unique_ptr<addrinfo, FreeAddresses>;

// The addresses to bind a socket of this type to; an empty host is every
// address, IPv6 first (IPv4 joins it as mapped addresses: see
// TakesIPv4Too), or every IPv4 address where the host has no IPv6. Null
// with why, the resolver's word, when there are none.
Addresses ListeningAddresses(const std::string& host, const std::string& port, int socketType, std::string& why);

// Whether a socket on this address of that host is to take IPv4 too.
inline bool TakesIPv4Too(const addrinfo& address, const std::string& host) {
    return address.ai_family == AF_INET6 && host.empty();
}

// The address a bound socket took, as text: a port of 0 becomes the one given.
std::string BoundAddress(int socket);
