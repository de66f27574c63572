// A receiver on loopback that stores nothing: it acknowledges each datagram
// at once, those of one read and one sender's session together as a
// collector does after its commit (in version 3's form, or version 2's to
// a datagram of version 2), so that the library's path is timed without a
// store's. It can keep what came, length before bytes, for
// bench/datagram_sender to send again.
//
//   plain_sink [--no-acks] [--record FILE] [--count REPORTS]
//
// Prints "port N" when bound, and at the end (REPORTS seen, or SIGTERM)
// "datagrams D reports R bytes B cpu S".
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "answer.h"
#include "session_number.h"

namespace {

volatile std::sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

constexpr int kAtOnce = 64;
constexpr size_t kMostBytes = 65536;

// The version, session and sequence number of a datagram of a session: false for another.
bool Numbers(std::string_view datagram, int& version, uint64_t& session, uint64_t& sequence) {
    size_t at = datagram.find("\"session\":\""), seq = datagram.find("\"seq\":");
    if (at == std::string_view::npos || seq == std::string_view::npos || at + 11 + 16 > datagram.size()) return false;
    size_t digits = seq + 6, end = datagram.find_first_not_of("0123456789", digits);
    if (end == std::string_view::npos || end == digits) return false;
    size_t v = datagram.find("\"v\":");
    version = v != std::string_view::npos && v + 4 < datagram.size() && datagram[v + 4] == '2' ? 2 : 3;
    return ReadSessionNumber(datagram.substr(at + 11, 16), session) &&
           std::from_chars(datagram.data() + digits, datagram.data() + end, sequence).ec == std::errc();
}

// One answer: a sender's numbers of one session in a read.
struct Owed {
    sockaddr_in* to;
    socklen_t toLength;
    int version;
    uint64_t session;
    std::vector<uint64_t> numbers;
};

void Write(Owed& owed, std::string& out) {
    if (owed.version == 2) {
        WriteVersion2Acks(out, owed.session, owed.numbers.data(), owed.numbers.size());
        return;
    }
    std::sort(owed.numbers.begin(), owed.numbers.end());
    std::vector<NumberRange> ranges;
    for (uint64_t n : owed.numbers) {
        if (!ranges.empty() && ranges.back().last + 1 >= n) {
            ranges.back().last = std::max(ranges.back().last, n);
        } else {
            ranges.push_back({n, n});
        }
    }
    WriteAnswer(out, owed.session, ranges.data(), ranges.size(), nullptr, 0, 0);
}

// The reports' objects, which follow the station's.
long long Reports(std::string_view datagram) {
    long long reports = 0;
    size_t start = datagram.find("\"reports\":[");
    if (start == std::string_view::npos) return 0;
    for (size_t at = datagram.find("{\"callsign\":", start); at != std::string_view::npos;
         at = datagram.find("{\"callsign\":", at + 1)) {
        ++reports;
    }
    return reports;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    bool acks = true;
    const char* record = nullptr;
    long long count = -1;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--no-acks") acks = false;
        else if (option == "--record" && i + 1 < argc) record = argv[++i];
        else if (option == "--count" && i + 1 < argc) count = std::stoll(argv[++i]);
        else return std::fprintf(stderr, "unknown option %s\n", argv[i]), 2;
    }
    std::signal(SIGTERM, Stop);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int size = 64 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::perror("bind"), 1;
    }
    std::printf("port %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    FILE* out = record != nullptr ? std::fopen(record, "wb") : nullptr;
    if (record != nullptr && out == nullptr) return std::perror(record), 1;

    static char buffers[kAtOnce][kMostBytes];
    mmsghdr messages[kAtOnce];
    iovec pieces[kAtOnce];
    sockaddr_in senders[kAtOnce];
    std::string answers[kAtOnce];
    Owed owed[kAtOnce];
    mmsghdr replies[kAtOnce];
    iovec replyPieces[kAtOnce];
    long long datagrams = 0, reports = 0, bytes = 0;
    while (!stopping && (count < 0 || reports < count)) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) continue;
        for (int i = 0; i < kAtOnce; ++i) {
            pieces[i] = {buffers[i], kMostBytes};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
        int got = recvmmsg(fd, messages, kAtOnce, MSG_DONTWAIT, nullptr);
        if (got <= 0) continue;
        int answered = 0;
        for (int i = 0; i < got; ++i) {
            std::string_view datagram(buffers[i], messages[i].msg_len);
            ++datagrams;
            reports += Reports(datagram);
            bytes += static_cast<long long>(datagram.size());
            if (out != nullptr) {
                uint32_t size32 = static_cast<uint32_t>(datagram.size());
                std::fwrite(&size32, sizeof size32, 1, out);
                std::fwrite(datagram.data(), 1, datagram.size(), out);
            }
            if (!acks) continue;
            // As the collector does: one answer for the datagrams of a read
            // from one sender and session (of version 2, up to 48 of them).
            int version;
            uint64_t session, sequence;
            if (!Numbers(datagram, version, session, sequence)) continue;
            Owed* last = answered > 0 ? &owed[answered - 1] : nullptr;
            bool joins = last != nullptr && last->version == version && last->session == session &&
                         std::memcmp(last->to, &senders[i], sizeof senders[i]) == 0 &&
                         (version != 2 || last->numbers.size() < 48);
            if (!joins) {
                last = &owed[answered++];
                *last = {&senders[i], messages[i].msg_hdr.msg_namelen, version, session, {}};
            }
            last->numbers.push_back(sequence);
        }
        for (int n = 0; n < answered; ++n) {
            Write(owed[n], answers[n]);
            replies[n] = {};
            replies[n].msg_hdr.msg_name = owed[n].to;
            replies[n].msg_hdr.msg_namelen = owed[n].toLength;
        }
        for (int n = 0; n < answered; ++n) {
            replyPieces[n] = {answers[n].data(), answers[n].size()};
            replies[n].msg_hdr.msg_iov = &replyPieces[n];
            replies[n].msg_hdr.msg_iovlen = 1;
        }
        for (int sent = 0; sent < answered;) {
            int went = sendmmsg(fd, replies + sent, static_cast<unsigned>(answered - sent), 0);
            if (went <= 0) break;  // an acknowledgement lost is sent again by the library's timeout
            sent += went;
        }
    }
    if (out != nullptr) std::fclose(out);
    std::printf("datagrams %lld reports %lld bytes %lld cpu %.3f\n", datagrams, reports, bytes, CpuSeconds());
    return 0;
}
