#include "receiver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "listening_address.h"
#include "address_text.h"

namespace {

// Datagrams longer than the protocol allows are refused on their size alone,
// so a little more than the largest is all that is read of one.
constexpr size_t kReadBytes = 2048;
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timeval)) +
                                 CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));

// A large receive buffer, so that a burst of datagrams waits in the kernel
// rather than being dropped while lines are printed.
void EnlargeReceiveBuffer(int fd) {
    int size = 16 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

// The reply goes from the address the datagram came to: on a host of many
// addresses, the one the sender knows.
template <typename Info>
void AttachPacketInfo(msghdr& header, char* control, int level, int type, const Info& info) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof info);
    cmsghdr* part = CMSG_FIRSTHDR(&header);
    part->cmsg_level = level;
    part->cmsg_type = type;
    part->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(part), &info, sizeof info);
}

// A dual-stack socket tells the address an IPv4 datagram came to twice, as
// itself and as an IPv4-mapped IPv6 address: both are kept as the IPv4
// address, so that whichever comes last, the reply has its source.
void SetFour(LocalAddress& to, const void* address) {
    to.family = AF_INET;
    to.interface = 0;
    std::memcpy(to.address, address, 4);
}

void SetSix(LocalAddress& to, const in6_pktinfo& info) {
    if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) {
        SetFour(to, &info.ipi6_addr.s6_addr[12]);
        return;
    }
    to.family = AF_INET6;
    to.interface = info.ipi6_ifindex;
    std::memcpy(to.address, &info.ipi6_addr, 16);
}

// An IPv4 peer, on an IPv4 socket or as a mapped address on an IPv6 one.
bool IsFour(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return true;
    auto six = reinterpret_cast<const sockaddr_in6*>(&address);
    return address.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&six->sin6_addr);
}

}  // namespace

struct Receiver::Buffers {
    mmsghdr messages[kBatch];
    iovec pieces[kBatch];
    char bytes[kBatch][kReadBytes];
    alignas(cmsghdr) char control[kBatch][kControlBytes];
};

Receiver::Receiver() : buffers_(new Buffers) {}

Receiver::~Receiver() {
    if (socket_ >= 0) close(socket_);
    delete buffers_;
}

bool Receiver::Open(const std::string& host, const std::string& port, bool sharePort, std::string& bound,
                    std::string& error) {
    std::string why;
    Addresses found = ListeningAddresses(host, port, SOCK_DGRAM, why);
    if (found == nullptr) {
        error = "cannot listen on '" + host + "' port " + port + ": " + why;
        return false;
    }
    for (addrinfo* at = found.get(); at != nullptr && socket_ < 0; at = at->ai_next) {
        socket_ = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (socket_ < 0) continue;
        if (TakesIPv4Too(*at, host)) {
            int off = 0;  // IPv4 too, as mapped addresses
            setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        int on = 1;
        if (sharePort && setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
            error = std::string("cannot share the port (SO_REUSEPORT): ") + std::strerror(errno);
            close(socket_);
            socket_ = -1;
            break;
        }
        if (bind(socket_, at->ai_addr, at->ai_addrlen) != 0) {
            error = "cannot bind " + AddressText(at->ai_addr, at->ai_addrlen) + ": " + std::strerror(errno);
            close(socket_);
            socket_ = -1;
        }
    }
    if (socket_ < 0) return false;
    EnlargeReceiveBuffer(socket_);
    int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(socket_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    bound = BoundAddress(socket_);
    return true;
}

int Receiver::Receive(int milliseconds, int wake) {
    pollfd wait[2] = {{socket_, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = poll(wait, wake >= 0 ? 2 : 1, milliseconds);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if ((wait[0].revents & POLLIN) == 0) return 0;
    for (int i = 0; i < kBatch; ++i) {
        buffers_->pieces[i] = {buffers_->bytes[i], kReadBytes};
        msghdr& header = buffers_->messages[i].msg_hdr;
        header = {};
        header.msg_name = &datagrams_[i].from;
        header.msg_namelen = sizeof datagrams_[i].from;
        header.msg_iov = &buffers_->pieces[i];
        header.msg_iovlen = 1;
        header.msg_control = buffers_->control[i];
        header.msg_controllen = kControlBytes;
    }
    int got = recvmmsg(socket_, buffers_->messages, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (int i = 0; i < got; ++i) {
        msghdr& header = buffers_->messages[i].msg_hdr;
        Datagram& datagram = datagrams_[i];
        datagram.size = buffers_->messages[i].msg_len;
        datagram.bytes = std::string_view(buffers_->bytes[i], datagram.size < kReadBytes ? datagram.size : kReadBytes);
        datagram.fromLength = header.msg_namelen;
        datagram.received = now;
        datagram.to.family = 0;
        for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
            if (part->cmsg_level == IPPROTO_IP && part->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(part), sizeof info);
                SetFour(datagram.to, &info.ipi_addr);
                continue;
            }
            if (part->cmsg_level == IPPROTO_IPV6 && part->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(part), sizeof info);
                SetSix(datagram.to, info);
                continue;
            }
            if (part->cmsg_level != SOL_SOCKET) continue;
            if (part->cmsg_type == SO_RXQ_OVFL) {
                uint32_t count;
                std::memcpy(&count, CMSG_DATA(part), sizeof count);
                dropped_ = count;
            } else if (part->cmsg_type == SCM_TIMESTAMP) {
                timeval stamp;
                std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
                datagram.received = stamp.tv_sec;
            }
        }
    }
    return got;
}

bool Receiver::Reply(const sockaddr_storage& to, socklen_t toLength, const LocalAddress& from, std::string_view bytes) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_name = const_cast<sockaddr_storage*>(&to);
    header.msg_namelen = toLength;
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    // IP_PKTINFO sets the source of an IPv4 reply on an IPv6 socket too.
    if (from.family == AF_INET && IsFour(to)) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, from.address, 4);
        AttachPacketInfo(header, control, IPPROTO_IP, IP_PKTINFO, info);
    } else if (from.family == AF_INET6 && to.ss_family == AF_INET6 && !IsFour(to)) {
        in6_pktinfo info{};
        std::memcpy(&info.ipi6_addr, from.address, 16);
        info.ipi6_ifindex = from.interface;
        AttachPacketInfo(header, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
    for (;;) {
        ssize_t sent = sendmsg(socket_, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return true;
        if (errno != EINTR) return false;
    }
}

std::string SenderText(const sockaddr_storage& address, socklen_t length) {
    if (address.ss_family == AF_INET6) {
        auto six = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
            sockaddr_in four{};
            four.sin_family = AF_INET;
            four.sin_port = six->sin6_port;
            std::memcpy(&four.sin_addr, &six->sin6_addr.s6_addr[12], 4);
            return AddressText(reinterpret_cast<const sockaddr*>(&four), sizeof four);
        }
    }
    return AddressText(reinterpret_cast<const sockaddr*>(&address), length);
}
