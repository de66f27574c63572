#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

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

    bool SendsSeveralInOneCall() const override { return true; }

    ptrdiff_t Receive(char* buffer, size_t size, SendResult& result, std::string& error) override {
        if (next_ == received_ && !Fill(result, error)) return -1;
        if (next_ == received_) return 0;
        size_t length = std::min<size_t>(lengths_[next_], size);
        std::memcpy(buffer, &slots_[next_ * kSlotBytes], length);
        ++next_;
        return static_cast<ptrdiff_t>(length);
    }

    SendResult Check(std::string& error) override {
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
        return pending == 0 ? SendResult::Sent : Failure(pending, error);
    }

    void Wait(int64_t milliseconds) override {
        if (next_ < received_) return;  // some came already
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
        if (count == 1) return SendOne(datagrams[0], code);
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

    // One alone costs the system less this way.
    size_t SendOne(const std::string& datagram, int& code) {
        for (;;) {
            if (send(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return 1;
            if (errno != EINTR) break;
        }
        code = errno;
        return 0;
    }

    // Reads what came, up to kAtOnce, into the slots: false on a failure
    // (result and error set). A datagram larger than a slot is cut to it, as
    // one larger than the buffer given is cut to that.
    bool Fill(SendResult& result, std::string& error) {
        next_ = received_ = 0;
        mmsghdr messages[kAtOnce];
        iovec pieces[kAtOnce];
        for (size_t i = 0; i < kAtOnce; ++i) {
            pieces[i] = {&slots_[i * kSlotBytes], kSlotBytes};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            // A failure after some came is kept by the system for the next call.
            int got = recvmmsg(socket_, messages, kAtOnce, MSG_DONTWAIT, nullptr);
            if (got >= 0) {
                for (int i = 0; i < got; ++i) lengths_[i] = messages[i].msg_len;
                received_ = static_cast<size_t>(got);
                return true;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            result = Failure(errno, error);
            return false;
        }
    }

    static constexpr size_t kAtOnce = 16;
    // Beyond the largest datagram the server sends, and beyond the buffers
    // given, so that one cut here is cut there alike.
    static constexpr size_t kSlotBytes = 2048;
    int socket_;
    // What one read took and the calls have not: slots next_ to received_.
    std::unique_ptr<char[]> slots_ = std::make_unique<char[]>(kAtOnce * kSlotBytes);
    unsigned lengths_[kAtOnce] = {};
    size_t next_ = 0, received_ = 0;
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
