#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "version.h"
#include "web_view.h"

namespace {

constexpr const char* kUsage =
    "Usage: vextal-collector [--listen ADDRESS:PORT] [--reuse-port] [--json] [--count N] [--db PATH]\n"
    "                        [--keep DAYS] [--stats-every SECONDS] [--http ADDRESS:PORT]\n"
    "       vextal-collector query --db PATH [--callsign CS] [--station CS] [--band BAND] [--mode MODE]\n"
    "                              [--since TIME] [--limit N] [--json]\n"
    "       vextal-collector summary --db PATH [--json]\n"
    "       vextal-collector serve --db PATH [--http ADDRESS:PORT] [--tiles URL]\n"
    "Receives reports on UDP, prints one line for each, and keeps them in a database.\n"
    "  --listen ADDRESS:PORT  where to listen (default: port 17760 of every address,\n"
    "                         IPv4 and IPv6; [::1]:0 picks a free port of ::1)\n"
    "  --reuse-port           share the address and port with other collectors of the\n"
    "                         same user that are given this too; the system spreads\n"
    "                         the senders across them\n"
    "  --json                 print each report as a JSON object\n"
    "  --count N              end after N reports\n"
    "  --db PATH              store every report in this SQLite database; a report is\n"
    "                         acknowledged to its sender once it is stored there\n"
    "                         (or PostgreSQL's: postgresql://USER@HOST/DB, or host=...\n"
    "                         dbname=..., a libpq connection string)\n"
    "  --keep DAYS            with --db, forget reports received more than DAYS ago\n"
    "                         (default 30; 0 keeps every report)\n"
    "  --stats-every SECONDS  print the counts on standard error this often, at most\n"
    "                         86400 (a day), and on SIGUSR1\n"
    "  --http ADDRESS:PORT    serve the counts at /metrics and /healthz over HTTP\n"
    "  --help                 print this and end\n"
    "  --version              print the version and end\n"
    "query prints the stored reports, newest first:\n"
    "  --callsign CS          heard of this remote station (any case)\n"
    "  --station CS           from this local station (any case)\n"
    "  --band BAND            on this band, as summary names it (20m, 70cm, 13MHz) in\n"
    "                         any case, or of a frequency in hertz (14074000)\n"
    "  --mode MODE            in this mode (any case)\n"
    "  --since TIME           received since TIME: 2026-12-18T10:00:00Z, seconds since\n"
    "                         1970, or a span back from now: 90s, 30m, 2h, 1d\n"
    "  --limit N              at most N reports (default 100); standard error says when\n"
    "                         more matched\n"
    "  --json                 as JSON lines\n"
    "summary prints how many reports each station and each band had in the\n"
    "last hour and the last day, counted by five minutes; --json as one object.\n"
    "serve shows the stored reports on a web page, with its JSON API, /metrics\n"
    "and /healthz, reading the database only:\n"
    "  --http ADDRESS:PORT    where (default 127.0.0.1:17761; [::]:8080 every address)\n"
    "  --tiles URL            draw the map on tiles: https://host/{z}/{x}/{y}.png\n";

constexpr const char* kProgram = "vextal-collector";

int Mistake() {
    std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgram);
    return 2;
}

bool ParseNumber(const char* text, long long low, long long& number, long long high = LLONG_MAX) {
    char* end;
    errno = 0;
    number = std::strtoll(text, &end, 10);
    return *text != 0 && *end == 0 && errno == 0 && number >= low && number <= high;
}

bool ParseAddress(const std::string& text, std::string& host, std::string& port) {
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
    }
    port = text.substr(colon + 1);
    return true;
}

// 0 is a port here too: the system picks a free one.
bool ValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return std::atoi(port.c_str()) <= 65535;
}

enum Option {
    kListen = 1000, kReusePort, kJson, kCount, kDatabase, kStatsEvery, kKeep, kCallsign, kStation, kBand, kMode, kSince, kLimit, kHttp,
    kTiles, kHelp, kVersion
};

// ADDRESS:PORT of --listen or --http; false when it said what is wrong.
bool TakeAddress(const char* option, const char* text, std::string& host, std::string& port) {
    if (!ParseAddress(text, host, port)) {
        std::fprintf(stderr, "%s: '%s' is not ADDRESS:PORT\n", kProgram, text);
        return false;
    }
    if (!ValidPort(port)) {
        std::fprintf(stderr, "%s: %s port '%s' is not a number from 0 to 65535\n", kProgram, option, port.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool ParseSince(const std::string& text, int64_t now, int64_t& seconds) {
    // Every form begins with a digit: no blank, no sign.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    long long number;
    if (ParseNumber(text.c_str(), 0, number)) {
        seconds = number;
        return true;
    }
    if (text.size() >= 2) {
        std::string digits = text.substr(0, text.size() - 1);
        long long unit = 0;
        switch (text.back()) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
        }
        if (unit > 0 && ParseNumber(digits.c_str(), 0, number) && number < INT64_MAX / unit) {
            seconds = now - number * unit;
            return true;
        }
    }
    std::tm parts{};
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &used) == 6 &&
        used == static_cast<int>(text.size())) {
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        std::tm given = parts;
        seconds = timegm(&parts);
        // timegm carries what is out of range (the 30th of February, 24:30)
        // into the next field; such a date is a mistake, not a time.
        return given.tm_year == parts.tm_year && given.tm_mon == parts.tm_mon && given.tm_mday == parts.tm_mday &&
               given.tm_hour == parts.tm_hour && given.tm_min == parts.tm_min && given.tm_sec == parts.tm_sec;
    }
    return false;
}

int ParseCommandLine(int argc, char** argv, CollectorOptions& options, int64_t now) {
    // getopt's own messages begin with argv[0]: the program's name, however it was started.
    argv[0] = const_cast<char*>(kProgram);
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "query") {
        options.command = Command::Query;
        first = 2;
    } else if (argc > 1 && std::string(argv[1]) == "summary") {
        options.command = Command::Summary;
        first = 2;
    } else if (argc > 1 && std::string(argv[1]) == "serve") {
        options.command = Command::Serve;
        first = 2;
    }
    static const option kListenOptions[] = {
        {"listen", required_argument, nullptr, kListen},        {"json", no_argument, nullptr, kJson},
        {"reuse-port", no_argument, nullptr, kReusePort},
        {"count", required_argument, nullptr, kCount},          {"db", required_argument, nullptr, kDatabase},
        {"stats-every", required_argument, nullptr, kStatsEvery}, {"keep", required_argument, nullptr, kKeep},
        {"http", required_argument, nullptr, kHttp},            {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},            {nullptr, 0, nullptr, 0}};
    static const option kQueryOptions[] = {
        {"db", required_argument, nullptr, kDatabase},   {"callsign", required_argument, nullptr, kCallsign},
        {"station", required_argument, nullptr, kStation}, {"since", required_argument, nullptr, kSince},
        {"limit", required_argument, nullptr, kLimit},   {"json", no_argument, nullptr, kJson},
        {"band", required_argument, nullptr, kBand},     {"mode", required_argument, nullptr, kMode},
        {"help", no_argument, nullptr, kHelp},           {nullptr, 0, nullptr, 0}};
    static const option kSummaryOptions[] = {{"db", required_argument, nullptr, kDatabase},
                                             {"json", no_argument, nullptr, kJson},
                                             {"help", no_argument, nullptr, kHelp},
                                             {nullptr, 0, nullptr, 0}};
    static const option kServeOptions[] = {
        {"db", required_argument, nullptr, kDatabase}, {"http", required_argument, nullptr, kHttp},
        {"tiles", required_argument, nullptr, kTiles}, {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0}};
    const option* table = options.command == Command::Query     ? kQueryOptions
                          : options.command == Command::Summary ? kSummaryOptions
                          : options.command == Command::Serve   ? kServeOptions
                                                                : kListenOptions;
    // Parsing starts again for this list; the subcommand's word is its program name.
    optind = 0;
    int count = argc - first + 1;
    char** words = argv + first - 1;
    words[0] = const_cast<char*>(kProgram);
    long long number;
    bool keepGiven = false;
    for (int found; (found = getopt_long(count, words, "", table, nullptr)) != -1;) {
        switch (found) {
            case kListen:
                if (!TakeAddress("--listen", optarg, options.host, options.port)) return Mistake();
                break;
            case kReusePort: options.reusePort = true; break;
            case kHttp:
                if (!TakeAddress("--http", optarg, options.httpHost, options.httpPort)) return Mistake();
                options.http = true;
                break;
            case kTiles:
                if (!ValidTileUrl(optarg)) {
                    std::fprintf(stderr,
                                 "%s: --tiles '%s' is not an http or https address with {z}, {x} and {y} in it\n",
                                 kProgram, optarg);
                    return Mistake();
                }
                options.tiles = optarg;
                break;
            case kJson: options.json = true; break;
            case kCount:
                if (!ParseNumber(optarg, 1, options.count)) {
                    std::fprintf(stderr, "%s: --count '%s' is not a number from 1 up\n", kProgram, optarg);
                    return Mistake();
                }
                break;
            case kDatabase:
                // An empty one, from a variable left unset, would store nothing
                // while senders are told their reports were stored.
                if (*optarg == '\0') {
                    std::fprintf(stderr, "%s: --db needs a database, not an empty word\n", kProgram);
                    return Mistake();
                }
                options.database = optarg;
                break;
            case kStatsEvery:
                if (!ParseNumber(optarg, 1, options.statsEvery, kMaxStatsEvery)) {
                    std::fprintf(stderr, "%s: --stats-every '%s' is not a number of seconds from 1 to %lld (a day)\n",
                                 kProgram, optarg, kMaxStatsEvery);
                    return Mistake();
                }
                break;
            case kKeep:
                if (!ParseNumber(optarg, 0, options.keepDays, kMaxKeepDays)) {
                    std::fprintf(stderr, "%s: --keep '%s' is not a number of days from 0 to %lld\n", kProgram, optarg,
                                 kMaxKeepDays);
                    return Mistake();
                }
                keepGiven = true;
                break;
            case kCallsign: options.callsign = optarg; break;
            case kStation: options.station = optarg; break;
            case kBand: options.band = optarg; break;
            case kMode: options.mode = optarg; break;
            case kSince:
                if (!ParseSince(optarg, now, options.since)) {
                    std::fprintf(stderr, "%s: --since '%s' is no time: give 2026-12-18T10:00:00Z, seconds, or 2h\n",
                                 kProgram, optarg);
                    return Mistake();
                }
                break;
            case kLimit:
                if (!ParseNumber(optarg, 1, number)) {
                    std::fprintf(stderr, "%s: --limit '%s' is not a number from 1 up\n", kProgram, optarg);
                    return Mistake();
                }
                options.limit = number;
                break;
            case kHelp: std::fputs(kUsage, stdout); return 0;
            case kVersion: std::printf("%s %s\n", kProgram, kVextalVersion); return 0;
            default: return Mistake();  // getopt has said what
        }
    }
    if (optind < count) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", kProgram, words[optind]);
        return Mistake();
    }
    if (keepGiven && options.database.empty()) {
        std::fprintf(stderr, "%s: --keep goes with --db: without a database nothing is kept\n", kProgram);
        return Mistake();
    }
    if (options.command != Command::Listen && options.database.empty()) {
        const char* names[] = {"", "query", "summary", "serve"};
        std::fprintf(stderr, "%s: %s needs --db PATH\n", kProgram, names[static_cast<int>(options.command)]);
        return Mistake();
    }
    return -1;
}
