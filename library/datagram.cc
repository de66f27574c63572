#include "datagram.h"

#include <nlohmann/json.hpp>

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
