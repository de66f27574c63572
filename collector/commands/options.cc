#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "user_values.h"
#include "version.h"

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

// Each option once, with the commands that take it.
struct OptionWord {
    const char* name;
    int has;  // getopt's no_argument or required_argument
    Option option;
    unsigned commands;  // a bit for each Command
};

constexpr unsigned Of(Command command) { return 1u << static_cast<unsigned>(command); }
constexpr unsigned kListening = Of(Command::Listen), kQuerying = Of(Command::Query),
                   kSumming = Of(Command::Summary), kServing = Of(Command::Serve);
constexpr unsigned kEvery = kListening | kQuerying | kSumming | kServing;

constexpr OptionWord kOptionWords[] = {
    {"listen", required_argument, kListen, kListening},
    {"reuse-port", no_argument, kReusePort, kListening},
    {"json", no_argument, kJson, kListening | kQuerying | kSumming},
    {"count", required_argument, kCount, kListening},
    {"db", required_argument, kDatabase, kEvery},
    {"stats-every", required_argument, kStatsEvery, kListening},
    {"keep", required_argument, kKeep, kListening},
    {"http", required_argument, kHttp, kListening | kServing},
    {"tiles", required_argument, kTiles, kServing},
    {"callsign", required_argument, kCallsign, kQuerying},
    {"station", required_argument, kStation, kQuerying},
    {"band", required_argument, kBand, kQuerying},
    {"mode", required_argument, kMode, kQuerying},
    {"since", required_argument, kSince, kQuerying},
    {"limit", required_argument, kLimit, kQuerying},
    {"help", no_argument, kHelp, kEvery},
    {"version", no_argument, kVersion, kListening},
};

// The commands by their word; listening has none.
struct CommandWord {
    const char* word;
    Command command;
} constexpr kCommandWords[] = {{"query", Command::Query}, {"summary", Command::Summary}, {"serve", Command::Serve}};

const char* WordOf(Command command) {
    for (const CommandWord& named : kCommandWords) {
        if (named.command == command) return named.word;
    }
    return "";
}

}  // namespace

int ParseCommandLine(int argc, char** argv, CollectorOptions& options, int64_t now) {
    // getopt's own messages begin with argv[0]: the program's name, however it was started.
    argv[0] = const_cast<char*>(kProgram);
    int first = 1;
    for (const CommandWord& named : kCommandWords) {
        if (argc > 1 && std::string(argv[1]) == named.word) {
            options.command = named.command;
            first = 2;
        }
    }
    option table[std::size(kOptionWords) + 1] = {};
    size_t taken = 0;
    for (const OptionWord& word : kOptionWords) {
        if (word.commands & Of(options.command)) table[taken++] = {word.name, word.has, nullptr, word.option};
    }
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
        std::fprintf(stderr, "%s: %s needs --db PATH\n", kProgram, WordOf(options.command));
        return Mistake();
    }
    return -1;
}
