#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "system_error.h"
#include "transport.h"

namespace {

SendResult Failure(int code, std::string& error) {
    error = SystemErrorText(code);
    return code == ECONNREFUSED ? SendResult::Refused : SendResult::Failed;
}

class UdpTransport : public Transport {
public:
    explicit UdpTransport(int socket) : socket_(socket) {}
    ~UdpTransport() override { close(socket_); }

    size_t Send(const std::string* datagrams, size_t count, SendResult& result, std::string& error) override {
        for (size_t sent = 0; sent < count;) {
            size_t batch = std::min(count - sent, kAtOnce);
            int code = 0;
            size_t went = SendBatch(datagrams + sent, batch, code);
            sent += went;
            if (went < batch) {
                result = Failure(code, error);
                return sent;
            }
        }
        result = SendResult::Sent;
        return count;
    }

    ptrdiff_t Receive(char* buffer, size_t size, SendResult& result, std::string& error) override {
        for (;;) {
            ssize_t got = recv(socket_, buffer, size, MSG_DONTWAIT);
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            result = Failure(errno, error);
            return -1;
        }
    }

    SendResult Check(std::string& error) override {
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
        return pending == 0 ? SendResult::Sent : Failure(pending, error);
    }

    void Wait(int64_t milliseconds) override {
        pollfd wait{socket_, POLLIN, 0};
        poll(&wait, 1, static_cast<int>(milliseconds < 0 ? 0 : milliseconds > 60000 ? 60000 : milliseconds));
    }

private:
    // Up to kAtOnce datagrams in one call: how many went, and when not all,
    // why the next did not (code). The system answers a call that sent
    // some with their count alone and keeps no word of why the next failed:
    // it is sent again, so that a lasting cause (a full buffer, a datagram
    // too large) fails it alone and is told. A passing one, the network's
    // refusal of a datagram before, was taken by that failure: the refusal of
    // those sent after is told by a later call (see transport.h).
    size_t SendBatch(const std::string* datagrams, size_t count, int& code) {
        mmsghdr messages[kAtOnce];
        iovec pieces[kAtOnce];
        for (size_t i = 0; i < count; ++i) {
            pieces[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        size_t gone = 0;
        while (gone < count) {
            int went = sendmmsg(socket_, messages + gone, static_cast<unsigned>(count - gone), MSG_NOSIGNAL);
            if (went < 0 && errno == EINTR) continue;
            if (went <= 0) {
                code = went < 0 ? errno : EAGAIN;
                break;
            }
            gone += static_cast<size_t>(went);
        }
        return gone;
    }

    static constexpr size_t kAtOnce = 16;
    int socket_;
};

}  // namespace

std::unique_ptr<Transport> OpenUdpTransport(const ServerAddress& address, std::string& error) {
    int fd = socket(address.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = SystemErrorText(errno);
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(address.bytes), address.length) != 0) {
        error = SystemErrorText(errno);
        close(fd);
        return nullptr;
    }
    try {
        return std::make_unique<UdpTransport>(fd);
    } catch (...) {
        close(fd);
        throw;
    }
}
