// A UDP socket on loopback that stands in for the collection
// server where a test or a benchmark needs to see the datagrams themselves.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class LoopbackReceiver {
public:
    // On a free port of 127.0.0.1, or of ::1 with six, or on the port given.
    explicit LoopbackReceiver(bool six = false, int port = 0) {
        fd_ = socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (six) {
            auto in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof *in6;
        } else {
            auto in4 = reinterpret_cast<sockaddr_in*>(&address);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in4->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof *in4;
        }
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        uint16_t bound = six ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port;
        port_ = std::to_string(ntohs(bound));
        // Room for a whole buffer's worth of datagrams, where we may have it.
        int size = 32 * 1024 * 1024;
        large_ = setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
    }
    ~LoopbackReceiver() { close(fd_); }
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    const std::string& PortText() const { return port_; }
    // Whether the kernel holds a burst of thousands of datagrams for us.
    bool Large() const { return large_; }

    // Every datagram that has arrived, waiting up to waitMilliseconds for each next one.
    std::vector<std::string> Receive(int waitMilliseconds) {
        std::vector<std::string> datagrams;
        pollfd wait{fd_, POLLIN, 0};
        while (poll(&wait, 1, waitMilliseconds) == 1) {
            char buffer[65536];
            ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0) break;
            datagrams.emplace_back(buffer, static_cast<size_t>(got));
        }
        return datagrams;
    }

    // Whether a datagram comes within waitMilliseconds.
    bool Wait(int waitMilliseconds) {
        pollfd wait{fd_, POLLIN, 0};
        return poll(&wait, 1, waitMilliseconds) == 1;
    }

    struct From {
        std::string datagram;
        sockaddr_storage sender;
        socklen_t length;
    };

    // Like Receive, with who sent each.
    std::vector<From> ReceiveFrom(int waitMilliseconds) {
        std::vector<From> datagrams;
        pollfd wait{fd_, POLLIN, 0};
        while (poll(&wait, 1, waitMilliseconds) == 1) {
            char buffer[65536];
            From from{};
            from.length = sizeof from.sender;
            ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from.sender), &from.length);
            if (got < 0) break;
            from.datagram.assign(buffer, static_cast<size_t>(got));
            datagrams.push_back(std::move(from));
        }
        return datagrams;
    }

    void SendTo(const From& to, const std::string& bytes) {
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.sender), to.length);
    }

private:
    int fd_;
    bool large_;
    std::string port_;
};

// A receiver on loopback that acknowledges what reaches it, on a thread of
// its own, as the collector does once it has stored a datagram: for runs
// where a server that shows nothing would be waited for. It counts what came.
class AcknowledgingReceiver {
public:
    AcknowledgingReceiver() : thread_([this] { Run(); }) {}
    ~AcknowledgingReceiver() {
        done_ = true;
        thread_.join();
    }
    AcknowledgingReceiver(const AcknowledgingReceiver&) = delete;
    AcknowledgingReceiver& operator=(const AcknowledgingReceiver&) = delete;

    const std::string& PortText() const { return receiver_.PortText(); }
    long long Datagrams() const { return datagrams_; }
    long long Reports() const { return reports_; }
    long long Bytes() const { return bytes_; }

private:
    void Run() {
        while (!done_) {
            // What has come is answered at once, not after a lull.
            if (!receiver_.Wait(1)) continue;
            for (const LoopbackReceiver::From& from : receiver_.ReceiveFrom(0)) {
                const std::string& datagram = from.datagram;
                size_t session = datagram.find("\"session\":\""), sequence = datagram.find("\"seq\":");
                size_t reports = datagram.find("\"reports\":[");
                if (session == std::string::npos || sequence == std::string::npos || reports == std::string::npos) continue;
                size_t digits = sequence + 6, end = datagram.find_first_not_of("0123456789", digits);
                receiver_.SendTo(from, "{\"v\":3,\"session\":\"" + datagram.substr(session + 11, 16) + "\",\"acks\":[" +
                                           datagram.substr(digits, end - digits) + "]}");
                for (size_t at = datagram.find("{\"callsign\":", reports); at != std::string::npos;
                     at = datagram.find("{\"callsign\":", at + 1)) {
                    ++reports_;
                }
                ++datagrams_;
                bytes_ += static_cast<long long>(datagram.size());
            }
        }
    }

    LoopbackReceiver receiver_;
    std::atomic<bool> done_{false};
    std::atomic<long long> datagrams_{0}, reports_{0}, bytes_{0};
    std::thread thread_;
};
