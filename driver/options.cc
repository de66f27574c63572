#include "options.h"

#include <iterator>
#include <string>
#include <string_view>

#include "entry.h"
#include "info_list.h"
#include "option_file.h"
#include "output.h"

namespace {

// A text of the command line is made ready for the library; one of an
// option file is read as the library gets it already.
void ForLibrary(const DriverState& state, WideString& text) {
    if (state.openFiles.empty()) MakeLibraryText(text);
}

void Reinitialize(DriverState& state) {
    ReportResult(VextalInitialize(state.host.c_str(), state.port.c_str()), "VextalInitialize");
}

void Report(DriverState& state) {
    uint32_t flags = state.testFlag | FLAG_ALWAYS | state.tentativeFlag;
    ReportResult(VextalSeenCallsign(state.remoteInformation.c_str(),
                                    state.localInformation.c_str(), flags),
                 "VextalSeenCallsign");
}

void SetHost(DriverState& state, const WideChar* value) {
    state.host = value;
    ForLibrary(state, state.host);
    Reinitialize(state);
}

void SetPort(DriverState& state, const WideChar* value) {
    state.port = value;
    ForLibrary(state, state.port);
    Reinitialize(state);
}

void SetLocal(DriverState& state, const WideChar* value) {
    MakeCommaList(value, state.localInformation);
    ForLibrary(state, state.localInformation);
}

void SetLocalRaw(DriverState& state, const WideChar* value) {
    MakeRawList(value, state.localInformation);
    ForLibrary(state, state.localInformation);
}

void ReportRemote(DriverState& state, const WideChar* value) {
    MakeCommaList(value, state.remoteInformation);
    ForLibrary(state, state.remoteInformation);
    Report(state);
}

void ReportRemoteRaw(DriverState& state, const WideChar* value) {
    MakeRawList(value, state.remoteInformation);
    ForLibrary(state, state.remoteInformation);
    Report(state);
}

void Wait(DriverState&, const WideChar* value) {
    FlushOutput();  // seen during the wait
    // In 64 bits, so that no number of seconds wraps around to a short wait.
    int64_t seconds = ReadWideLong(value);
    if (seconds > 0) SleepMilliseconds(static_cast<uint64_t>(seconds) * 1000);
}

void ShowStatistics(DriverState&, const WideChar*) {
    StatisticsRecord record{};
    int32_t result = VextalGetStatistics(&record, sizeof record);
    ReportResult(result, "VextalGetStatistics");
    PrintStatistics(record);
}

void SetTentative(DriverState& state, const WideChar* value) {
    state.tentativeFlag = value[0] == '1' ? FLAG_TENTATIVE : 0;
}

void Tickle(DriverState&, const WideChar*) {
    ReportResult(VextalTickle(), "VextalTickle");
}

void SetTest(DriverState& state, const WideChar* value) {
    state.testFlag = value[0] == '1' ? FLAG_TEST : 0;
}

struct Option {
    char letter;
    bool takesValue;
    void (*run)(DriverState& state, const WideChar* value);
};

constexpr Option kOptions[] = {
    {'h', true, SetHost},       {'p', true, SetPort},         {'l', true, SetLocal},
    {'L', true, SetLocalRaw},   {'r', true, ReportRemote},    {'R', true, ReportRemoteRaw},
    {'s', true, Wait},          {'S', false, ShowStatistics}, {'d', true, SetTentative},
    {'t', false, Tickle},       {'T', true, SetTest},
};

const Option* FindOption(WideChar letter) {
    for (const Option& option : kOptions) {
        if (letter == static_cast<WideChar>(option.letter)) return &option;
    }
    return nullptr;
}

// The letter is whatever character follows the dash: one unit, or two when
// they are a surrogate pair; the NUL of a lone dash is printed as such. A
// long option, --name, is named whole.
void PrintUnrecognized(const WideChar* letter) {
    size_t length = 1;
    if (letter[0] == '-') {
        length = std::char_traits<WideChar>::length(letter);
    } else if (letter[0] >= 0xD800 && letter[0] <= 0xDBFF && letter[1] >= 0xDC00 && letter[1] <= 0xDFFF) {
        length = 2;
    }
    std::string line = "Unrecognized argument '-" + NarrowInputText(letter, length) + "'\n";
    PrintText(line);
}

bool Is(const WideChar* token, std::string_view text) {
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if (token[i] != static_cast<WideChar>(text[i])) return false;
    }
    return token[i] == 0;
}

}  // namespace

void RunOptions(DriverState& state, int count, const WideChar* const* tokens) {
    // A request to stop ends the walk of every list, and the run closes.
    for (int i = 0; i < count && !StopRequested(); ++i) {
        const WideChar* token = tokens[i];
        if (token[0] == '@') {
            RunOptionFile(state, token + 1);
            continue;
        }
        if (token[0] != '-') continue;
        const Option* option = FindOption(token[1]);
        if (option == nullptr) {
            PrintUnrecognized(token + 1);
            continue;
        }
        const WideChar* value = nullptr;
        if (option->takesValue) {
            if (i + 1 == count) {
                Print("Missing value for '-%c'\n", option->letter);
                continue;
            }
            value = tokens[++i];
        }
        option->run(state, value);
    }
}

Request FindRequest(int count, const WideChar* const* tokens) {
    for (int i = 0; i < count; ++i) {
        if (Is(tokens[i], "--help")) return Request::Help;
        if (Is(tokens[i], "--version")) return Request::Version;
        const Option* option = tokens[i][0] == '-' ? FindOption(tokens[i][1]) : nullptr;
        if (option != nullptr && option->takesValue) ++i;
    }
    return Request::Run;
}

void PrintStatistics(StatisticsRecord record) {
    // The library may have left the record unfilled or filled a text field to
    // its end; either way nothing may be read beyond a field.
    record.serverHost[std::size(record.serverHost) - 1] = 0;
    record.serverPort[std::size(record.serverPort) - 1] = 0;
    record.callsign[std::size(record.callsign) - 1] = 0;
    Print("Host=%s:%s, conn=%d, Sent=%d, buffered=%d, discarded=%d, last=%d, next=%d, cs=%s\n",
          NarrowLibraryText(record.serverHost).c_str(),
          NarrowLibraryText(record.serverPort).c_str(), record.connected,
          static_cast<int>(record.sent), static_cast<int>(record.buffered),
          static_cast<int>(record.discarded), static_cast<int>(record.last),
          static_cast<int>(record.next), NarrowLibraryText(record.callsign).c_str());
    Print("Sent=%d/%d, total=%d/%d\n", static_cast<int>(record.sentA),
          static_cast<int>(record.sentB), static_cast<int>(record.totalA),
          static_cast<int>(record.totalB));
}
