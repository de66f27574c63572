#include "report_line.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

std::string UtcTime(int64_t seconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32];
    if (gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

bool Plain(const std::string& value) {
    if (value.empty()) return false;
    for (unsigned char c : value) {
        if (c <= ' ' || c == '"' || c == '\\' || c == 0x7F) return false;
    }
    return true;
}

std::string Shown(const std::string& value) {
    return Plain(value) ? value : json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

json Object(const TextPairs& pairs) {
    json object = json::object();
    for (const auto& [key, value] : pairs) object[key] = value;
    return object;
}

}  // namespace

std::string TextLine(const ReceivedDatagram& datagram, const ReceivedReport& report,
                     const std::string& sender) {
    std::string station = "-";
    for (const auto& [key, value] : datagram.station) {
        if (key == "callsign") station = Shown(value);
    }
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%02x", static_cast<unsigned>(report.flags));
    std::string line = UtcTime(report.time) + " " + sender + " " + station + " " + Shown(report.callsign) +
                       " flags=" + flags;
    for (const auto& [key, value] : report.info) {
        line += ' ';
        line += Shown(key);
        line += '=';
        line += Shown(value);
    }
    return line;
}

std::string JsonLine(const ReceivedDatagram& datagram, const ReceivedReport& report,
                     const std::string& sender, int64_t received) {
    json line = {{"received", UtcTime(received)}, {"from", sender},      {"station", Object(datagram.station)},
                 {"callsign", report.callsign},   {"flags", report.flags}, {"time", report.time},
                 {"info", Object(report.info)}};
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}
