// The option interpreter and the state that all option lists share.
#pragma once

#include <cstdint>

#include "platform.h"

struct DriverState {
    WideString host;
    WideString port;
    WideString localInformation;
    WideString remoteInformation;
    uint32_t testFlag = FLAG_TEST;
    uint32_t tentativeFlag = 0;
    int openFiles = 0;  // option files being read now, one inside the other
};

// Runs count tokens from left to right; tokens[count] is null.
void RunOptions(DriverState& state, int count, const WideChar* const* tokens);

void PrintStatistics(StatisticsRecord record);
