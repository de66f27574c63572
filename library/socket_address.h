// What both platforms do alike with socket addresses. Their socket headers
// differ, so this comes after them.
#pragma once

#include <string>

#include "transport.h"

// Set by SetAddressLookupForTesting, in each transport.
inline AddressLookup address_lookup = nullptr;

// The addresses of a UDP server. The port must be a number: a service name
// would make the lookup read the services database.
inline int FindServerAddresses(const std::string& host, const std::string& port, addrinfo** found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    if (address_lookup != nullptr) return address_lookup(host.c_str(), port.c_str(), &hints, found);
    return getaddrinfo(host.c_str(), port.c_str(), &hints, found);
}

// A socket address as text: 192.0.2.1:17760, [2001:db8::1]:17760.
inline std::string AddressText(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) !=
        0) {
        return "?";
    }
    bool six = address->sa_family == AF_INET6;
    std::string text = six ? "[" : "";
    text += host;
    text += six ? "]:" : ":";
    return text += service;
}
