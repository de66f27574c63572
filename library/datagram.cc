#include "datagram.h"

#include <nlohmann/json.hpp>

namespace {

constexpr char kClosing[] = "]}";

}  // namespace

std::string StationJson(const Pairs& local) {
    nlohmann::ordered_json station = nlohmann::ordered_json::object();
    for (const Pair& pair : local) station[pair.keyword] = pair.value;
    return station.dump();
}

std::string ReportJson(const Pairs& remote, const std::string& callsign, uint32_t flags, int64_t time) {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    for (const Pair& pair : remote) {
        if (pair.keyword != "callsign") info[pair.keyword] = pair.value;
    }
    nlohmann::ordered_json report = {{"callsign", callsign}, {"flags", flags}, {"time", time}, {"info", info}};
    return report.dump();
}

DatagramBuilder::DatagramBuilder(const std::string& station)
    : text_("{\"v\":1,\"station\":" + station + ",\"reports\":[") {}

bool DatagramBuilder::Add(const std::string& report) {
    size_t comma = reports_ == 0 ? 0 : 1;
    if (text_.size() + comma + report.size() + sizeof kClosing - 1 > kMaxDatagramBytes) return false;
    if (comma != 0) text_ += ',';
    text_ += report;
    ++reports_;
    return true;
}

std::string DatagramBuilder::Finish() { return std::move(text_) + kClosing; }

bool FitsAlone(const std::string& station, const std::string& report) {
    DatagramBuilder builder(station);
    return builder.Add(report);
}
