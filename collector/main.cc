// vextal-collector: receives the library's datagrams and prints every report.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "decoder.h"
#include "report_line.h"
#include "socket_address.h"

namespace {

constexpr const char* kUsage =
    "Usage: vextal-collector [--listen ADDRESS:PORT] [--json] [--count N]\n"
    "Receives reports on UDP and prints one line for each.\n"
    "  --listen ADDRESS:PORT  where to listen (default: port 17760 of every address,\n"
    "                         IPv4 and IPv6; [::1]:0 picks a free port of ::1)\n"
    "  --json                 print each report as a JSON object\n"
    "  --count N              end after N reports\n";

volatile std::sig_atomic_t stopping = 0;

void Stop(int) { stopping = 1; }

struct Options {
    std::string host;  // empty: every address
    std::string port = "17760";
    bool json = false;
    long long count = -1;
};

bool ParseListen(const std::string& text, Options& options) {
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        options.host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        options.host = text.substr(0, colon);
    }
    options.port = text.substr(colon + 1);
    return !options.port.empty();
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--json") {
            options.json = true;
        } else if (option == "--listen" && i + 1 < argc) {
            if (!ParseListen(argv[++i], options)) return false;
        } else if (option == "--count" && i + 1 < argc) {
            char* end;
            options.count = std::strtoll(argv[++i], &end, 10);
            if (*end != 0 || options.count < 1) return false;
        } else {
            return false;
        }
    }
    return true;
}

// A large receive buffer, so that a burst of datagrams waits in the kernel
// rather than being dropped while lines are printed.
void EnlargeReceiveBuffer(int fd) {
    int size = 16 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

int OpenSocket(const Options& options, std::string& bound) {
    addrinfo hints{};
    hints.ai_family = options.host.empty() ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const char* host = options.host.empty() ? nullptr : options.host.c_str();
    int status = getaddrinfo(host, options.port.c_str(), &hints, &found);
    if (status != 0 && options.host.empty()) {
        hints.ai_family = AF_INET;  // no IPv6 here: every IPv4 address then
        status = getaddrinfo(host, options.port.c_str(), &hints, &found);
    }
    if (status != 0) {
        std::fprintf(stderr, "vextal-collector: cannot listen on '%s' port %s: %s\n", options.host.c_str(),
                     options.port.c_str(), gai_strerror(status));
        return -1;
    }
    int fd = -1;
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        if (at->ai_family == AF_INET6 && options.host.empty()) {
            int off = 0;  // IPv4 too, as mapped addresses
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        if (bind(fd, at->ai_addr, at->ai_addrlen) != 0) {
            std::fprintf(stderr, "vextal-collector: cannot bind %s: %s\n",
                         AddressText(at->ai_addr, at->ai_addrlen).c_str(), std::strerror(errno));
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    EnlargeReceiveBuffer(fd);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound = AddressText(reinterpret_cast<sockaddr*>(&address), length);
    return fd;
}

// An IPv4 sender on a dual-stack socket shows as itself, not as ::ffff:a.b.c.d.
std::string Sender(const sockaddr_storage& address, socklen_t length) {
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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = Stop;  // no SA_RESTART: the wait for a datagram ends
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string bound;
    int fd = OpenSocket(options, bound);
    if (fd < 0) return 1;
    std::fprintf(stderr, "vextal-collector: listening on %s\n", bound.c_str());

    long long reports = 0, datagrams = 0, malformed = 0;
    std::set<std::string> senders;
    std::vector<char> buffer(64 * 1024);
    ReceivedDatagram datagram;
    while (!stopping && (options.count < 0 || reports < options.count)) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "vextal-collector: receiving failed: %s\n", std::strerror(errno));
            break;
        }
        std::string sender = Sender(from, fromLength);
        // MSG_TRUNC gives the whole size even when the buffer held less; the
        // part it held is still too large to decode, and says so.
        size_t size = static_cast<size_t>(got);
        std::string error = DecodeDatagram(std::string_view(buffer.data(), std::min(size, buffer.size())), datagram);
        if (!error.empty()) {
            ++malformed;
            std::fprintf(stderr, "vextal-collector: malformed datagram of %zu bytes from %s: %s\n", size,
                         sender.c_str(), error.c_str());
            continue;
        }
        ++datagrams;
        senders.insert(sender);
        int64_t now = static_cast<int64_t>(std::time(nullptr));
        for (const ReceivedReport& report : datagram.reports) {
            if (options.count >= 0 && reports == options.count) break;
            std::string line = options.json ? JsonLine(datagram, report, sender, now)
                                            : TextLine(datagram, report, sender);
            std::fputs(line.c_str(), stdout);
            std::fputc('\n', stdout);
            ++reports;
        }
        std::fflush(stdout);
    }
    close(fd);
    std::fprintf(stderr, "vextal-collector: reports %lld, datagrams %lld, senders %zu, malformed %lld\n",
                 reports, datagrams, senders.size(), malformed);
    return 0;
}
