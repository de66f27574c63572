#include "report_line.h"

#include <charconv>
#include <cstdio>

#include "escape.h"

ReportView ViewOf(const ReceivedDatagram& datagram, const ReceivedReport& report, std::string_view sender,
                  int64_t received) {
    std::span<const TextPair> info(datagram.info.data() + report.infoBegin, report.infoEnd - report.infoBegin);
    return {received, sender, datagram.station, report.callsign, report.flags, report.time, info};
}

namespace {

// The civil date of a day counted from 1970-01-01, in the proleptic
// Gregorian calendar, by the well-known civil_from_days arithmetic.
void CivilDate(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

}  // namespace

std::string_view UtcTimes::Text(int64_t seconds) {
    for (const Made& made : made_) {
        if (made.length > 0 && made.seconds == seconds) return std::string_view(made.text, made.length);
    }
    Made& made = made_[next_];
    next_ = 1 - next_;
    made.seconds = seconds;
    int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    CivilDate(days, year, month, day);
    int length = std::snprintf(made.text, sizeof made.text, "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                               static_cast<long long>(year), month, day, static_cast<unsigned>(rest / 3600),
                               static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60));
    made.length = static_cast<size_t>(length);
    return std::string_view(made.text, made.length);
}

namespace {

// " flags=0x81": two hexadecimal digits at least, as printf's %02x.
void AppendFlags(std::string& out, uint32_t flags) {
    static constexpr char kHex[] = "0123456789abcdef";
    char text[8];
    int length = 0;
    do {
        text[length++] = kHex[flags & 0xF];
        flags >>= 4;
    } while (flags != 0);
    if (length == 1) text[length++] = '0';
    out += " flags=0x";
    while (length > 0) out += text[--length];
}

}  // namespace

void AppendTextLine(std::string& out, const ReportView& report, UtcTimes& times) {
    out += times.Text(report.received);
    out += ' ';
    out += times.Text(report.time);
    out += ' ';
    out += report.sender;
    out += ' ';
    std::string_view station = "-";
    bool named = false;
    for (const TextPair& pair : report.station) {
        if (pair.key == "callsign") {
            station = pair.value;
            named = true;
        }
    }
    if (named) {
        AppendShown(out, station);
    } else {
        out += station;
    }
    out += ' ';
    AppendShown(out, report.callsign);
    AppendFlags(out, report.flags);
    for (const TextPair& pair : report.info) {
        out += ' ';
        AppendShown(out, pair.key);
        out += '=';
        AppendShown(out, pair.value);
    }
    out += '\n';
}

void AppendJsonObject(std::string& out, std::span<const TextPair> pairs) {
    out += '{';
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += ',';
        AppendJsonString(out, pairs[i].key);
        out += ':';
        AppendJsonString(out, pairs[i].value);
    }
    out += '}';
}

void AppendJsonLine(std::string& out, const ReportView& report, UtcTimes& times) {
    out += "{\"received\":\"";
    out += times.Text(report.received);
    out += "\",\"from\":";
    AppendJsonString(out, report.sender);
    out += ",\"station\":";
    AppendJsonObject(out, report.station);
    out += ",\"callsign\":";
    AppendJsonString(out, report.callsign);
    char number[16];
    out += ",\"flags\":";
    out.append(number, static_cast<size_t>(std::to_chars(number, number + sizeof number, report.flags).ptr - number));
    out += ",\"time\":\"";
    out += times.Text(report.time);
    out += "\",\"info\":";
    AppendJsonObject(out, report.info);
    out += "}\n";
}
