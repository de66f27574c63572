// The option interpreter and the state that all option lists share.
#pragma once

#include <cstdint>
#include <vector>

#include "platform.h"

struct OptionReader;

// The host, the port and the lists are held as the library gets them
// (MakeLibraryText).
struct DriverState {
    WideString host;
    WideString port;
    WideString localInformation;
    WideString remoteInformation;
    uint32_t testFlag = FLAG_TEST;
    uint32_t tentativeFlag = 0;
    std::vector<const OptionReader*> openFiles;  // being read now, outermost first
    size_t openings = 0;                         // by the @ of the command line being run
};

// Runs count tokens from left to right; tokens[count] is null.
void RunOptions(DriverState& state, int count, const WideChar* const* tokens);

// What a command line asks of the tool itself, as GNU tools take it: the
// first --help or --version among its options (a value of an option is no
// option), before anything runs.
enum class Request { Run, Help, Version };
Request FindRequest(int count, const WideChar* const* tokens);

void PrintStatistics(StatisticsRecord record);
