// A socket address as people read it, the same in the library's messages
// and the collector's lines: 192.0.2.1:17760, [2001:db8::1]:17760.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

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
