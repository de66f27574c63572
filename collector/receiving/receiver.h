// The collector's UDP sockets: datagrams taken in batches, each with where
// and when it came from, and a count of those the system had to drop;
// answers sent in batches, each from the socket and address its datagram
// came to. On one loopback address, the other family's loopback is taken
// on the same port too, as localhost names both.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The address a datagram was sent to, so that an answer comes from it: on
// a socket of every address the system would pick any of its own. An IPv4
// address is AF_INET whatever the socket's family, however the system
// told it.
struct LocalAddress {
    int family = 0;  // 0: not known
    unsigned interface = 0;
    unsigned char address[16];
    int socket = 0;  // of the receiver's sockets, the one it came in on: the answer goes out on it
};

// An answer, and where it goes: to the sender of a datagram, from the
// address the datagram came to.
struct ReplyDatagram {
    const sockaddr_storage* to;
    socklen_t toLength;
    const LocalAddress* from;
    std::string_view bytes;
};

// Where the collector's answers go: the socket, or a test's record.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Sends bytes to the sender of a datagram, from the address it came to.
    virtual bool Reply(const sockaddr_storage& to, socklen_t toLength, const LocalAddress& from,
                       std::string_view bytes) = 0;
    // Sends them all, in as few calls to the system as it takes; how many
    // went. One that does not go is lost, as any datagram may be.
    virtual size_t Send(const ReplyDatagram* replies, size_t count) {
        size_t went = 0;
        for (size_t i = 0; i < count; ++i) {
            went += Reply(*replies[i].to, replies[i].toLength, *replies[i].from, replies[i].bytes) ? 1 : 0;
        }
        return went;
    }
};

struct Datagram {
    std::string_view bytes;  // what was read of it
    size_t size;             // its whole size, which may be more
    sockaddr_storage from;
    socklen_t fromLength;
    LocalAddress to;
    int64_t received;  // seconds since the epoch, when the system took it in
};

class Receiver : public ReplySink {
public:
    static constexpr int kBatch = 64;

    Receiver();
    ~Receiver() override;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Binds host (empty: every IPv4 and IPv6 address) and port; bound gets
    // the address taken, error what went wrong. With sharePort, other
    // processes of the same user that ask for it too may bind the same
    // address and port, and the system spreads the senders across them, each
    // sender (address and port) to one socket while their number stays.
    // Bound to 127.0.0.1 or ::1, it binds the other on the same port too
    // (port 0: one free on both, a few tried); notice then says why it
    // could not, else is empty.
    bool Open(const std::string& host, const std::string& port, bool sharePort, std::string& bound,
              std::string& notice, std::string& error);

    // Waits up to milliseconds (-1: for ever) for datagrams, or for one of
    // wakes (-1: none) to be readable, and takes those there, up to kBatch:
    // how many; 0 when the time ran out or a wake woke it, -1 on an error,
    // which errno tells.
    int Receive(int milliseconds, std::span<const int> wakes = {});
    const Datagram& operator[](int index) const { return datagrams_[index]; }

    bool Reply(const sockaddr_storage& to, socklen_t toLength, const LocalAddress& from,
               std::string_view bytes) override;
    // sendmmsg, each socket's answers together.
    size_t Send(const ReplyDatagram* replies, size_t count) override;

    // Datagrams the system dropped so far for want of room to hold them.
    uint64_t Dropped() const { return dropped_[0] + dropped_[1]; }

private:
    static constexpr int kMostSockets = 2;
    bool Bind(const sockaddr* address, socklen_t length, bool sharePort, bool bothFamilies, int& fd,
              std::string& error);
    void PairLoopback(bool sharePort, bool anyPort, std::string& notice);
    void Prepare(int index);
    int Take(int index, int first, int64_t now);

    int sockets_[kMostSockets] = {-1, -1};
    // Bound to one address, whose answers go from it without being told.
    bool specific_[kMostSockets] = {};
    int count_ = 0;
    uint64_t dropped_[kMostSockets] = {};
    struct Buffers;
    Buffers* buffers_;
    Datagram datagrams_[kBatch];
};

// An address as text, an IPv4 sender on the dual-stack socket as itself.
std::string SenderText(const sockaddr_storage& address, socklen_t length);
