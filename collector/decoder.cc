#include "decoder.h"

#include <nlohmann/json.hpp>

namespace {

// The ordered form keeps the pairs in the order they were sent.
using json = nlohmann::ordered_json;

// Reads an object whose values must all be texts.
bool ReadTexts(const json& object, TextPairs& pairs) {
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items()) {
        if (!value.is_string()) return false;
        pairs.emplace_back(key, value.get<std::string>());
    }
    return true;
}

std::string ReadReport(const json& item, ReceivedReport& report) {
    if (!item.is_object()) return "a report is not an object";
    auto callsign = item.find("callsign");
    if (callsign == item.end() || !callsign->is_string() || callsign->get_ref<const std::string&>().empty()) {
        return "a report has no callsign";
    }
    report.callsign = callsign->get<std::string>();
    auto flags = item.find("flags");
    if (flags == item.end() || !flags->is_number_unsigned() || flags->get<uint64_t>() > UINT32_MAX) {
        return "report of " + report.callsign + " has no valid flags";
    }
    report.flags = static_cast<uint32_t>(flags->get<uint64_t>());
    auto time = item.find("time");
    if (time == item.end() || !time->is_number_integer()) return "report of " + report.callsign + " has no time";
    report.time = time->get<int64_t>();
    auto info = item.find("info");
    if (info != item.end() && !ReadTexts(*info, report.info)) {
        return "report of " + report.callsign + " has info that is not texts";
    }
    return {};
}

}  // namespace

std::string DecodeDatagram(std::string_view bytes, ReceivedDatagram& out) {
    out = {};
    if (bytes.size() > kMaxDatagramBytes) {
        return "larger than " + std::to_string(kMaxDatagramBytes) + " bytes";
    }
    json document = json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return "not a JSON document";
    if (!document.is_object()) return "not a JSON object";
    auto version = document.find("v");
    if (version == document.end() || *version != 1) return "not version 1";
    auto station = document.find("station");
    if (station == document.end() || !ReadTexts(*station, out.station)) return "no valid station";
    auto reports = document.find("reports");
    if (reports == document.end() || !reports->is_array() || reports->empty()) return "no reports";
    for (const auto& item : *reports) {
        ReceivedReport report;
        std::string error = ReadReport(item, report);
        if (!error.empty()) return error;
        out.reports.push_back(std::move(report));
    }
    return {};
}
