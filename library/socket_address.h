// What both platforms do alike with socket addresses. Their socket headers
// differ, so this comes after them.
#pragma once

#include <cstring>
#include <string>

#include "address_text.h"
#include "lookup.h"

// The lookup's questions for a UDP server. The port must be a number: a
// service name would make the lookup read the services database.
inline addrinfo ServerHints(bool numeric) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
    return hints;
}

// The addresses found, in their order, as the library keeps them; what was
// found is released (by release, or as the system's lookup found it).
inline void KeepAddresses(addrinfo* found, AddressRelease release, LookupResult& result) {
    struct Release {
        addrinfo* found;
        AddressRelease release;
        ~Release() {
            if (release != nullptr) {
                release(found);
            } else {
                freeaddrinfo(found);
            }
        }
    } held{found, release};
    std::vector<ServerAddress>& addresses = result.addresses;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_addr == nullptr || at->ai_addrlen > sizeof(ServerAddress::bytes)) continue;
        if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
        ServerAddress address{};
        std::memcpy(address.bytes, at->ai_addr, at->ai_addrlen);
        address.length = static_cast<uint32_t>(at->ai_addrlen);
        address.family = at->ai_family;
        address.text = AddressText(at->ai_addr, static_cast<socklen_t>(at->ai_addrlen));
        addresses.push_back(std::move(address));
    }
    if (addresses.empty()) result.error = "no IPv4 or IPv6 address";
}
