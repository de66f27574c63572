// The least a library can do to put the same bytes on the wire: each
// report written beside the one before, and a datagram sent once the next
// report would not fit. No buffer kept, no acknowledgement read, no
// duplicate dropped, no list checked: what the real library's path per
// report is set beside (bench/send_path.py).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <string>

#include "json_writer.h"
#include "vextal.h"
#include "wire.h"

namespace {

constexpr size_t kMostBytes = kMaxDatagramBytes;

struct Minimal {
    int fd = -1;
    uint64_t session = 0, sequence = 0;
    std::u16string local;  // the units of the local list, to tell when it changes
    std::string station;   // its JSON object
    std::string datagram;  // the reports so far, after the head
    size_t reports = 0;
    size_t frame = 0;  // the bytes of the datagram around its reports
} state;

// The items up to the empty one that ends the list.
size_t ListUnits(const VextalChar* list) {
    if (list == nullptr) return 0;
    const VextalChar* end = list;
    while (*end != 0) end += std::char_traits<VextalChar>::length(end) + 1;
    return static_cast<size_t>(end - list) + 1;
}

// The pairs as members of a JSON object, keywords in lower case, all but
// the pair whose keyword is skip.
void Members(JsonWriter& out, const VextalChar* list, const char* skip) {
    bool first = true;
    while (list != nullptr && *list != 0) {
        size_t keyLength = std::char_traits<VextalChar>::length(list);
        const VextalChar* value = list + keyLength + 1;
        size_t valueLength = std::char_traits<VextalChar>::length(value);
        bool skipped = skip != nullptr && keyLength == std::char_traits<char>::length(skip);
        for (size_t i = 0; skipped && i < keyLength; ++i) skipped = (list[i] | 0x20) == skip[i];
        if (!skipped) {
            if (!first) WriteRaw(out, ",");
            first = false;
            WriteText(out, list, keyLength, true);
            WriteRaw(out, ":");
            WriteText(out, value, valueLength);
        }
        list = value + valueLength + 1;
    }
}

const VextalChar* Callsign(const VextalChar* list, size_t& length) {
    while (list != nullptr && *list != 0) {
        size_t keyLength = std::char_traits<VextalChar>::length(list);
        const VextalChar* value = list + keyLength + 1;
        length = std::char_traits<VextalChar>::length(value);
        if (keyLength == 8) {
            bool same = true;
            for (size_t i = 0; same && i < 8; ++i) same = (list[i] | 0x20) == "callsign"[i];
            if (same) return value;
        }
        list = value + length + 1;
    }
    return nullptr;
}

std::string Head() {
    char text[96];
    int length = std::snprintf(text, sizeof text, "{\"v\":%d,\"session\":\"%016llx\",\"seq\":%llu,\"station\":",
                               kProtocolVersion, static_cast<unsigned long long>(state.session),
                               static_cast<unsigned long long>(state.sequence + 1));
    return std::string(text, static_cast<size_t>(length)) + state.station + ",\"reports\":[";
}

void SendDatagram() {
    if (state.reports == 0) return;
    std::string bytes = Head() + state.datagram + "]}";
    send(state.fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    ++state.sequence;
    state.datagram.clear();
    state.reports = 0;
}

}  // namespace

extern "C" {

VEXTAL_API int32_t VEXTAL_CALL VextalInitialize(const VextalChar* host, const VextalChar* port) {
    std::string hostText = "127.0.0.1", portText = "17760";
    if (host != nullptr && *host != 0) hostText.assign(host, host + std::char_traits<VextalChar>::length(host));
    if (port != nullptr && *port != 0) portText.assign(port, port + std::char_traits<VextalChar>::length(port));
    if (state.fd < 0) {
        state.session = std::random_device{}() | static_cast<uint64_t>(std::random_device{}()) << 32;
        state.datagram.reserve(kMostBytes);
    } else {
        SendDatagram();
        close(state.fd);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(portText)));
    inet_pton(AF_INET, hostText.c_str(), &address.sin_addr);
    state.fd = socket(AF_INET, SOCK_DGRAM, 0);
    return connect(state.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1;
}

VEXTAL_API int32_t VEXTAL_CALL VextalUninitialize(void) {
    SendDatagram();
    close(state.fd);
    state.fd = -1;
    return 0;
}

VEXTAL_API int32_t VEXTAL_CALL VextalSeenCallsign(const VextalChar* remote, const VextalChar* local, uint32_t flags) {
    size_t localUnits = ListUnits(local);
    if (state.local.compare(0, std::u16string::npos, reinterpret_cast<const char16_t*>(local), localUnits) != 0 ||
        state.station.empty()) {
        SendDatagram();
        state.local.assign(reinterpret_cast<const char16_t*>(local), localUnits);
        char room[4096];
        JsonWriter out{room, room + sizeof room};
        WriteRaw(out, "{");
        Members(out, local, nullptr);
        WriteRaw(out, "}");
        state.station.assign(room, out.at);
    }
    size_t callsignLength = 0;
    const VextalChar* callsign = Callsign(remote, callsignLength);
    if (callsign == nullptr) return VEXTAL_BAD_ARGUMENT;
    char text[kMostBytes];
    JsonWriter out{text, text + sizeof text};
    WriteRaw(out, "{\"callsign\":");
    WriteText(out, callsign, callsignLength);
    WriteRaw(out, ",\"flags\":");
    WriteNumber(out, flags);
    WriteRaw(out, ",\"time\":");
    WriteNumber(out, static_cast<int64_t>(std::time(nullptr)));
    WriteRaw(out, ",\"info\":{");
    Members(out, remote, "callsign");
    WriteRaw(out, "}}");
    size_t length = static_cast<size_t>(out.at - text);
    if (state.reports > 0 && state.frame + state.datagram.size() + 1 + length > kMostBytes) SendDatagram();
    if (state.reports == 0) state.frame = Head().size() + 2;
    if (state.reports > 0) state.datagram += ',';
    state.datagram.append(text, length);
    ++state.reports;
    return 0;
}

VEXTAL_API int32_t VEXTAL_CALL VextalGetStatistics(StatisticsRecord* record, int32_t size) {
    if (record != nullptr && size == static_cast<int32_t>(sizeof *record)) *record = StatisticsRecord{};
    return 0;
}

VEXTAL_API int32_t VEXTAL_CALL VextalGetInformation(VextalChar* buffer, int32_t capacity) {
    if (buffer != nullptr && capacity > 0) buffer[0] = 0;
    return 0;
}

VEXTAL_API int32_t VEXTAL_CALL VextalTickle(void) { return 0; }
}
