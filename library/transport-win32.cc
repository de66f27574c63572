#include "transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "socket_address.h"

struct Transport {
    SOCKET socket;
};

namespace {

std::string ErrorText(int code) {
    char text[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) {
        --length;
    }
    if (length == 0) return "error " + std::to_string(code);
    return std::string(text, length);
}

bool StartWinsock(std::string& error) {
    static int started = -1;
    if (started < 0) {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data);
    }
    if (started != 0) error = ErrorText(started);
    return started == 0;
}

}  // namespace

void SetAddressLookupForTesting(AddressLookup lookup) { address_lookup = lookup; }

Transport* OpenTransport(const std::string& host, const std::string& port, std::string& address,
                         std::string& error) {
    if (!StartWinsock(error)) return nullptr;
    addrinfo* found = nullptr;
    int status = FindServerAddresses(host, port, &found);
    if (status != 0) {
        error = ErrorText(status);
        return nullptr;
    }
    error = "no address to connect to";
    Transport* transport = nullptr;
    for (addrinfo* at = found; at != nullptr && transport == nullptr; at = at->ai_next) {
        SOCKET s = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        u_long nonBlocking = 1;
        if (s == INVALID_SOCKET || ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
            connect(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) {
            error = ErrorText(WSAGetLastError());
            if (s != INVALID_SOCKET) closesocket(s);
            continue;
        }
        address = AddressText(at->ai_addr, static_cast<socklen_t>(at->ai_addrlen));
        transport = new Transport{s};
    }
    freeaddrinfo(found);
    return transport;
}

namespace {

SendResult Failure(int code, std::string& error) {
    error = ErrorText(code);
    // Windows tells of a closed port as a reset.
    return code == WSAECONNREFUSED || code == WSAECONNRESET ? SendResult::Refused : SendResult::Failed;
}

}  // namespace

SendResult SendDatagram(Transport* transport, const std::string& datagram, std::string& error) {
    if (send(transport->socket, datagram.data(), static_cast<int>(datagram.size()), 0) != SOCKET_ERROR) {
        return SendResult::Sent;
    }
    return Failure(WSAGetLastError(), error);
}

SendResult CheckTransport(Transport* transport, std::string& error) {
    int pending = 0;
    int length = sizeof pending;
    if (getsockopt(transport->socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0) {
        pending = WSAGetLastError();
    }
    return pending == 0 ? SendResult::Sent : Failure(pending, error);
}

ptrdiff_t ReceiveDatagram(Transport* transport, char* buffer, size_t size, SendResult& error, std::string& text) {
    int got = recv(transport->socket, buffer, static_cast<int>(size), 0);  // the socket does not block
    if (got != SOCKET_ERROR) return got;
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return 0;
    // A datagram larger than the buffer is no acknowledgement: taken, and ignored.
    if (code == WSAEMSGSIZE) return static_cast<ptrdiff_t>(size);
    error = Failure(code, text);
    return -1;
}

void WaitForDatagram(Transport* transport, int64_t milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(transport->socket, &readable);
    int64_t bounded = milliseconds < 0 ? 0 : milliseconds > 60000 ? 60000 : milliseconds;
    timeval wait{static_cast<long>(bounded / 1000), static_cast<long>(bounded % 1000) * 1000};
    select(0, &readable, nullptr, nullptr, &wait);
}

void CloseTransport(Transport* transport) {
    closesocket(transport->socket);
    delete transport;
}
