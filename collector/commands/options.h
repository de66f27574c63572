// The collector's command line.
#pragma once

#include <cstdint>
#include <string>

enum class Command { Listen, Query, Summary, Serve };

constexpr long long kMaxStatsEvery = 86400;  // a day
constexpr long long kDefaultKeepDays = 30;
constexpr long long kMaxKeepDays = 100000;

struct CollectorOptions {
    Command command = Command::Listen;
    std::string host;  // empty: every address
    std::string port = "17760";
    bool reusePort = false;  // other collectors may listen on the same address and port
    bool json = false;
    long long count = -1;     // reports to take before ending; -1: no end
    std::string database;     // empty: none
    long long statsEvery = 0; // seconds between count lines, at most kMaxStatsEvery; 0: none
    long long keepDays = kDefaultKeepDays;  // reports older are forgotten; 0: none is
    // HTTP: the counts when listening, the page when serving
    bool http = false;         // listening: whether to serve the counts
    std::string httpHost = "127.0.0.1", httpPort = "17761";
    std::string tiles;         // serve: a map tile address, or empty
    // query
    std::string callsign, station, band, mode;
    int64_t since = INT64_MIN;  // seconds since the epoch
    long long limit = 100;
};

// Reads the command line into options. Returns -1 when the command is to be
// run, else the status to exit with at once: 0 after --help or --version,
// 2 after a mistake, which it has described on standard error.
int ParseCommandLine(int argc, char** argv, CollectorOptions& options, int64_t now);
