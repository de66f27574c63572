#include "datagram.h"

#include <charconv>
#include <vector>

#include "session_number.h"

namespace {

// The pairs of a list as the members of a JSON object, but the one skipped.
void WriteMembers(JsonWriter& out, const InformationList& list, const Item* skipped) {
    bool first = true;
    for (size_t i = 0; i < list.count; i += 2) {
        if (&list.items[i + 1] == skipped) continue;
        if (!first) WriteRaw(out, ",");
        first = false;
        WriteText(out, list.items[i].units, list.items[i].length, true);
        WriteRaw(out, ":");
        WriteText(out, list.items[i + 1].units, list.items[i + 1].length);
    }
}

}  // namespace

std::string StationJson(const InformationList& local) {
    // At most 32 pairs of 32 and 256 units, six bytes a unit at the most;
    // written there, and kept in a text of its own size, as many are kept.
    std::vector<char> room(2 + kMaxPairs * (3 + 2 + 6 * (kMaxKeywordLength + kMaxValueLength)));
    JsonWriter out{room.data(), room.data() + room.size()};
    WriteRaw(out, "{");
    WriteMembers(out, local, nullptr);
    WriteRaw(out, "}");
    return std::string(room.data(), out.at);
}

void WriteReport(JsonWriter& out, const InformationList& remote, const Item& callsign, uint32_t flags,
                 int64_t time, ReportMiddle& middle) {
    if (middle.time != time || middle.flags != flags || middle.length == 0) {
        JsonWriter text{middle.text, middle.text + sizeof middle.text};
        WriteRaw(text, ",\"flags\":");
        WriteNumber(text, flags);
        WriteRaw(text, ",\"time\":");
        WriteNumber(text, time);
        WriteRaw(text, ",\"info\":{");
        middle.flags = flags;
        middle.time = time;
        middle.length = static_cast<size_t>(text.at - middle.text);
    }
    WriteRaw(out, "{\"callsign\":");
    WriteText(out, callsign.units, callsign.length);
    WriteRaw(out, std::string_view(middle.text, middle.length));
    WriteMembers(out, remote, &callsign);
    WriteRaw(out, "}}");
}

size_t Digits(uint64_t number) {
    size_t digits = 1;
    for (; number >= 10; number /= 10) ++digits;
    return digits;
}

void StartDatagram(std::string& datagram, uint64_t session, uint64_t sequence, std::string_view station) {
    char session_text[kSessionDigits];
    WriteSessionNumber(session, session_text);
    char sequence_text[kMostSequenceDigits];
    auto written = std::to_chars(sequence_text, sequence_text + sizeof sequence_text, sequence).ptr;
    datagram.assign(kDatagramHead)
        .append(session_text, kSessionDigits)
        .append(kDatagramSequence)
        .append(sequence_text, static_cast<size_t>(written - sequence_text))
        .append(kDatagramStation)
        .append(station)
        .append(kDatagramReports);
}

void AddReport(std::string& datagram, std::string_view report, bool first) {
    if (!first) datagram += ',';
    datagram.append(report);
}

void FinishDatagram(std::string& datagram) { datagram.append(kDatagramTail); }
