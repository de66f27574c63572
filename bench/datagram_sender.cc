// Sends datagrams that bench/plain_sink recorded to a port of 127.0.0.1,
// with send() one at a time or with sendmmsg() in batches: what the system
// itself costs for the same bytes, the limit a sender's path is set beside.
//
//   datagram_sender FILE PORT send|sendmmsg [BATCH]
//
// Prints "datagrams D wall S cpu C system Y" of the sending alone: CPU
// seconds, and of them those in the system.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; }

// CPU seconds so far, and of them those in the system.
double CpuSeconds(double& system) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    system = Seconds(usage.ru_stime);
    return Seconds(usage.ru_utime) + system;
}

std::vector<std::string> Read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> datagrams;
    uint32_t size;
    while (in.read(reinterpret_cast<char*>(&size), sizeof size)) {
        std::string datagram(size, '\0');
        if (!in.read(datagram.data(), size)) break;
        datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

// Sends them all, waiting for room when the socket's buffer is full, as the
// library does not (it keeps what did not go): the system's pace alone.
void SendEach(int fd, const std::vector<std::string>& datagrams) {
    for (const std::string& datagram : datagrams) {
        while (send(fd, datagram.data(), datagram.size(), 0) < 0) {
        }
    }
}

void SendBatches(int fd, const std::vector<std::string>& datagrams, size_t batch) {
    std::vector<mmsghdr> messages(datagrams.size());
    std::vector<iovec> pieces(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        pieces[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t sent = 0; sent < datagrams.size();) {
        size_t count = std::min(batch, datagrams.size() - sent);
        int went = sendmmsg(fd, messages.data() + sent, static_cast<unsigned>(count), 0);
        if (went > 0) sent += static_cast<size_t>(went);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return std::fprintf(stderr, "usage: %s FILE PORT send|sendmmsg [BATCH]\n", argv[0]), 2;
    std::vector<std::string> datagrams = Read(argv[1]);
    std::string how = argv[3];
    size_t batch = argc > 4 ? std::stoul(argv[4]) : 16;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(argv[2])));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::perror("connect"), 1;
    double system = 0, systemAfter = 0;
    double cpu = CpuSeconds(system);
    auto start = std::chrono::steady_clock::now();
    if (how == "send") {
        SendEach(fd, datagrams);
    } else {
        SendBatches(fd, datagrams, batch);
    }
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    cpu = CpuSeconds(systemAfter) - cpu;
    std::printf("datagrams %zu wall %.3f cpu %.3f system %.3f\n", datagrams.size(), wall.count(), cpu,
                systemAfter - system);
    close(fd);
    return 0;
}
