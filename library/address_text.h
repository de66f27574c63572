// A socket address as text: 192.0.2.1:17760, [2001:db8::1]:17760. The same
// on every platform, so this comes after the platform's socket headers.
#pragma once

#include <string>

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
