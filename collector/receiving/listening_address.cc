/*
 * Turns a host and port into addresses to bind to, by way of getaddrinfo, and reads back the
 * address that a bound socket got.
 */
#include "listening_address.h"

#include <sys/socket.h>

#include "address_text.h"

Addresses ListeningAddresses(const std::string& host, const std::string& port, int socketType, std::string& why) {
    addrinfo hints{};
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = socketType;
    // With AI_PASSIVE a null name gives the wildcard address; without it, loopback. AI_NUMERICSERV
    // takes the port only as a number, so no service name is looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const char* name = host.empty() ? nullptr : host.c_str();
    int status = getaddrinfo(name, port.c_str(), &hints, &found);
    if (status != 0 && host.empty()) {
        hints.ai_family = AF_INET;  // no IPv6 here: every IPv4 address then
        status = getaddrinfo(name, port.c_str(), &hints, &found);
    }
    if (status != 0) {
        why = gai_strerror(status);
        return nullptr;
    }
    return Addresses(found);
}

std::string BoundAddress(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return AddressText(reinterpret_cast<sockaddr*>(&address), length);
}
