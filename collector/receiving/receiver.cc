#include "receiver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

// Answers go to the system this many at a time, at most.
constexpr size_t kSendAtOnce = 256;

struct Receiver::Buffers {
    mmsghdr messages[kBatch];
    iovec pieces[kBatch];
    char bytes[kBatch][kReadBytes];
    alignas(cmsghdr) char control[kBatch][kControlBytes];
    mmsghdr replies[kSendAtOnce];
    iovec replyPieces[kSendAtOnce];
    alignas(cmsghdr) char replyControl[kSendAtOnce][CMSG_SPACE(sizeof(in6_pktinfo))];
};

namespace {

// Tries to pick another port free on both loopbacks this many times.
constexpr int kPairTries = 8;

uint16_t PortOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

void SetPort(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = port;
    } else {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = port;
    }
}

socklen_t LengthOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The other family's loopback, on the same port, where address is one
// loopback: 127.0.0.1 for ::1, ::1 for 127.0.0.1. False for any other.
bool OtherLoopback(const sockaddr_storage& address, sockaddr_storage& other) {
    other = {};
    if (address.ss_family == AF_INET &&
        reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        auto& six = reinterpret_cast<sockaddr_in6&>(other);
        six.sin6_family = AF_INET6;
        six.sin6_addr = in6addr_loopback;
    } else if (address.ss_family == AF_INET6 &&
               IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)) {
        auto& four = reinterpret_cast<sockaddr_in&>(other);
        four.sin_family = AF_INET;
        four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        return false;
    }
    SetPort(other, PortOf(address));
    return true;
}

}  // namespace

Receiver::Receiver() : buffers_(new Buffers) {}

Receiver::~Receiver() {
    for (int i = 0; i < count_; ++i) close(sockets_[i]);
    delete buffers_;
}

// A socket bound to address, or false with error (and errno) saying why.
bool Receiver::Bind(const sockaddr* address, socklen_t length, bool sharePort, bool bothFamilies, int& fd,
                    std::string& error) {
    fd = socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    if (bothFamilies) {
        int off = 0;  // IPv4 too, as mapped addresses
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    int on = 1;
    if (sharePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        error = std::string("cannot share the port (SO_REUSEPORT): ") + std::strerror(errno);
    } else if (bind(fd, address, length) != 0) {
        error = "cannot bind " + AddressText(address, length) + ": " + std::strerror(errno);
    } else {
        return true;
    }
    int failure = errno;
    close(fd);
    fd = -1;
    errno = failure;
    return false;
}

void Receiver::Prepare(int index) {
    int fd = sockets_[index];
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    specific_[index] =
        bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_addr.s_addr != htonl(INADDR_ANY)
                                   : !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(bound).sin6_addr);
    EnlargeReceiveBuffer(fd);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
}

bool Receiver::Open(const std::string& host, const std::string& port, bool sharePort, std::string& bound,
                    std::string& notice, std::string& error) {
    notice.clear();
    std::string why;
    Addresses found = ListeningAddresses(host, port, SOCK_DGRAM, why);
    if (found == nullptr) {
        error = "cannot listen on '" + host + "' port " + port + ": " + why;
        return false;
    }
    int fd = -1;
    bool anyPort = false;
    for (addrinfo* at = found.get(); at != nullptr && fd < 0; at = at->ai_next) {
        if (Bind(at->ai_addr, at->ai_addrlen, sharePort, TakesIPv4Too(*at, host), fd, error)) {
            anyPort = PortOf(*reinterpret_cast<const sockaddr_storage*>(at->ai_addr)) == 0;
        } else if (error.rfind("cannot share", 0) == 0) {
            return false;
        }
    }
    if (fd < 0) return false;
    sockets_[0] = fd;
    count_ = 1;
    Prepare(0);
    PairLoopback(sharePort, anyPort, notice);
    bound = BoundAddress(sockets_[0]);
    return true;
}

// No other program of the machine may answer for localhost on this port:
// the other loopback is taken too, where it can be; on a port the system
// picked, another that is free on both where the first is not.
void Receiver::PairLoopback(bool sharePort, bool anyPort, std::string& notice) {
    for (int tries = 0;; ++tries) {
        sockaddr_storage mine{}, other;
        socklen_t length = sizeof mine;
        getsockname(sockets_[0], reinterpret_cast<sockaddr*>(&mine), &length);
        if (!OtherLoopback(mine, other)) return;
        int fd;
        std::string why;
        if (Bind(reinterpret_cast<sockaddr*>(&other), LengthOf(other), sharePort, false, fd, why)) {
            sockets_[count_] = fd;
            Prepare(count_++);
            return;
        }
        int failure = errno;
        if (anyPort && failure == EADDRINUSE && tries + 1 < kPairTries) {
            SetPort(mine, 0);
            int again;
            if (Bind(reinterpret_cast<sockaddr*>(&mine), LengthOf(mine), sharePort, false, again, why)) {
                close(sockets_[0]);
                sockets_[0] = again;
                Prepare(0);
                continue;
            }
        }
        notice = "cannot listen on " + AddressText(reinterpret_cast<sockaddr*>(&other), LengthOf(other)) +
                 " as well (" + std::strerror(failure) +
                 "): a sender to localhost that tries it first reaches whatever listens there, not this collector";
        return;
    }
}

int Receiver::Receive(int milliseconds, std::span<const int> wakes) {
    pollfd wait[kMostSockets + 4];
    nfds_t count = 0;
    for (int i = 0; i < count_; ++i) wait[count++] = {sockets_[i], POLLIN, 0};
    for (int fd : wakes) {
        if (fd >= 0 && count < std::size(wait)) wait[count++] = {fd, POLLIN, 0};
    }
    int ready = poll(wait, count, milliseconds);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    int got = 0;
    for (int i = 0; i < count_ && got < kBatch; ++i) {
        if ((wait[i].revents & POLLIN) == 0) continue;
        int took = Take(i, got, static_cast<int64_t>(std::time(nullptr)));
        if (took < 0) return -1;
        got += took;
    }
    return got;
}

// From socket index into datagrams_ from first on: how many, -1 on an error.
int Receiver::Take(int index, int first, int64_t now) {
    int room = kBatch - first;
    for (int i = first; i < kBatch; ++i) {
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
    int got = recvmmsg(sockets_[index], buffers_->messages + first, static_cast<unsigned>(room),
                       MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
    for (int i = first; i < first + got; ++i) {
        msghdr& header = buffers_->messages[i].msg_hdr;
        Datagram& datagram = datagrams_[i];
        datagram.size = buffers_->messages[i].msg_len;
        datagram.bytes = std::string_view(buffers_->bytes[i], datagram.size < kReadBytes ? datagram.size : kReadBytes);
        datagram.fromLength = header.msg_namelen;
        datagram.received = now;
        datagram.to.family = 0;
        datagram.to.socket = index;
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
                dropped_[index] = count;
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
    ReplyDatagram reply{&to, toLength, &from, bytes};
    return Send(&reply, 1) == 1;
}

size_t Receiver::Send(const ReplyDatagram* replies, size_t count) {
    size_t went = 0;
    for (size_t first = 0; first < count;) {
        int index = replies[first].from->socket;
        if (index < 0 || index >= count_) index = 0;
        int fd = sockets_[index];
        size_t n = 0;
        for (; first + n < count && n < kSendAtOnce && (replies[first + n].from->socket == index ||
                                                        replies[first + n].from->socket >= count_);
             ++n) {
            const ReplyDatagram& reply = replies[first + n];
            buffers_->replyPieces[n] = {const_cast<char*>(reply.bytes.data()), reply.bytes.size()};
            msghdr& header = buffers_->replies[n].msg_hdr;
            header = {};
            header.msg_name = const_cast<sockaddr_storage*>(reply.to);
            header.msg_namelen = reply.toLength;
            header.msg_iov = &buffers_->replyPieces[n];
            header.msg_iovlen = 1;
            const LocalAddress& source = *reply.from;
            char* control = buffers_->replyControl[n];
            // IP_PKTINFO sets the source of an IPv4 reply on an IPv6 socket too.
            if (specific_[index]) {
                continue;
            } else if (source.family == AF_INET && IsFour(*reply.to)) {
                in_pktinfo info{};
                std::memcpy(&info.ipi_spec_dst, source.address, 4);
                AttachPacketInfo(header, control, IPPROTO_IP, IP_PKTINFO, info);
            } else if (source.family == AF_INET6 && reply.to->ss_family == AF_INET6 && !IsFour(*reply.to)) {
                in6_pktinfo info{};
                std::memcpy(&info.ipi6_addr, source.address, 16);
                info.ipi6_ifindex = source.interface;
                AttachPacketInfo(header, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
            }
        }
        // One that the system refuses is passed over, lost as on the way.
        for (size_t sent = 0; sent < n;) {
            int done = sendmmsg(fd, buffers_->replies + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (done > 0) {
                sent += static_cast<size_t>(done);
                went += static_cast<size_t>(done);
            } else if (done == 0 || errno != EINTR) {
                ++sent;
            }
        }
        first += n;
    }
    return went;
}

namespace {

// An IPv4 address in dotted decimal, as inet_ntop writes it but without
// its printf.
void WriteFour(const void* address, char* text) {
    auto bytes = static_cast<const unsigned char*>(address);
    for (int i = 0; i < 4; ++i) {
        text = std::to_chars(text, text + 3, bytes[i]).ptr;
        *text++ = i < 3 ? '.' : '\0';
    }
}

}  // namespace

// As AddressText writes it, without the resolver's formatting for the
// common kinds: a sender's text is made for most datagrams that come from
// many senders in turn.
std::string SenderText(const sockaddr_storage& address, socklen_t length) {
    char host[INET6_ADDRSTRLEN];
    uint16_t port;
    bool six = false;
    if (address.ss_family == AF_INET) {
        auto& four = reinterpret_cast<const sockaddr_in&>(address);
        WriteFour(&four.sin_addr, host);
        port = ntohs(four.sin_port);
    } else if (address.ss_family == AF_INET6 && reinterpret_cast<const sockaddr_in6&>(address).sin6_scope_id == 0) {
        auto& other = reinterpret_cast<const sockaddr_in6&>(address);
        six = !IN6_IS_ADDR_V4MAPPED(&other.sin6_addr);
        if (six) {
            inet_ntop(AF_INET6, &other.sin6_addr, host, sizeof host);
        } else {
            WriteFour(&other.sin6_addr.s6_addr[12], host);
        }
        port = ntohs(other.sin6_port);
    } else {
        return AddressText(reinterpret_cast<const sockaddr*>(&address), length);
    }
    char digits[8];
    std::string text = six ? "[" : "";
    text += host;
    text += six ? "]:" : ":";
    return text.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, port).ptr - digits));
}
