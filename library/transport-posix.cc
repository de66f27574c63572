#include "transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket_address.h"

struct Transport {
    int socket;
};

void SetAddressLookupForTesting(AddressLookup lookup) { address_lookup = lookup; }

Transport* OpenTransport(const std::string& host, const std::string& port, std::string& address,
                         std::string& error) {
    addrinfo* found = nullptr;
    int status = FindServerAddresses(host, port, &found);
    if (status != 0) {
        error = gai_strerror(status);
        if (status == EAI_SYSTEM) error += std::string(": ") + std::strerror(errno);
        return nullptr;
    }
    error = "no address to connect to";
    Transport* transport = nullptr;
    for (addrinfo* at = found; at != nullptr && transport == nullptr; at = at->ai_next) {
        int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0 || connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            error = std::strerror(errno);
            if (fd >= 0) close(fd);
            continue;
        }
        address = AddressText(at->ai_addr, at->ai_addrlen);
        transport = new Transport{fd};
    }
    freeaddrinfo(found);
    return transport;
}

namespace {

SendResult Failure(int code, std::string& error) {
    error = std::strerror(code);
    return code == ECONNREFUSED ? SendResult::Refused : SendResult::Failed;
}

}  // namespace

SendResult SendDatagram(Transport* transport, const std::string& datagram, std::string& error) {
    for (;;) {
        ssize_t sent = send(transport->socket, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        if (sent >= 0) return SendResult::Sent;
        if (errno != EINTR) return Failure(errno, error);
    }
}

SendResult CheckTransport(Transport* transport, std::string& error) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(transport->socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
    return pending == 0 ? SendResult::Sent : Failure(pending, error);
}

ptrdiff_t ReceiveDatagram(Transport* transport, char* buffer, size_t size, SendResult& error, std::string& text) {
    for (;;) {
        ssize_t got = recv(transport->socket, buffer, size, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        error = Failure(errno, text);
        return -1;
    }
}

void WaitForDatagram(Transport* transport, int64_t milliseconds) {
    pollfd wait{transport->socket, POLLIN, 0};
    poll(&wait, 1, static_cast<int>(milliseconds < 0 ? 0 : milliseconds > 60000 ? 60000 : milliseconds));
}

void CloseTransport(Transport* transport) {
    close(transport->socket);
    delete transport;
}
