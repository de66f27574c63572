// The tool's entry and the result line that follows every library call.
#pragma once

#include <cstdint>

#include "platform.h"

// arguments[0] is the program's name; arguments[argumentCount] is null.
int DriverMain(int argumentCount, const WideChar* const* arguments);

void PrintUsage();

// --help: the usage, and what it leaves unsaid.
void PrintHelp();

// --version.
void PrintVersion();

// Prints the library's message on the call just made, if it has one or the
// call failed.
void ReportResult(int32_t result, const char* operationName);
