#include "entry.h"

#include "options.h"
#include "output.h"
#include "version.h"

int DriverMain(int argumentCount, const WideChar* const* arguments) {
    if (argumentCount <= 1) {
        PrintUsage();
        return 0;
    }
    switch (FindRequest(argumentCount - 1, arguments + 1)) {
        case Request::Help:
            PrintHelp();
            return 0;
        case Request::Version:
            PrintVersion();
            return 0;
        case Request::Run:
            break;
    }
    // Ctrl-C and the like end the walk, not the run: what the library holds
    // is delivered by VextalUninitialize.
    CatchStopRequests();
    ReportResult(VextalInitialize(nullptr, nullptr), "VextalInitialize");
    DriverState state;
    RunOptions(state, argumentCount - 1, arguments + 1);
    if (StopRequested()) Print("Stop requested; the remaining options were not run\n");
    FlushOutput();  // the closing may wait for the server
    ReportResult(VextalUninitialize(), "VextalUninitialize");
    EndAsStopRequested();
    return 0;
}

void PrintUsage() {
    PrintText(
        "Usage: vextaltest options | @file\n"
        "The file can contain a list of options\n"
        "Options:\n"
        "    -h hostname     Set the hostname and re-initialize the library\n"
        "    -p port         Set the port and re-initialize the library\n"
        "    -l information  Provide local information\n"
        "    -r information  Provide remote information and report this callsign\n"
        "    -L information  Provide local information (using any seps)\n"
        "    -R information  Provide remote information and report this callsign (using any seps)\n"
        "    -s seconds\t    Sleep this many seconds\n"
        "    -S       \t    print Statistics\n"
        "    -d 0/1    \t    Set the dodgy callsign flag (aka TENTATIVE)\n"
        "    -t        \t    Tickle the library\n\n"
        "    -T 0/1          Set the testflag (default)\n"
        "The information is in the form keyword,value,keyword,value,...\n");
}

void PrintHelp() {
    PrintUsage();
    PrintText(
        "    --help          Print this text and exit\n"
        "    --version       Print the version and exit\n"
        "Options run from left to right; those of a file line by line, 31 tokens a line at most.\n"
        "Exit status: 0, whatever the library returned; a run that a signal stopped ends\n"
        "by that signal once the library has closed.\n");
}

void PrintVersion() { Print("vextaltest %s\n", kVextalVersion); }

void ReportResult(int32_t result, const char* operationName) {
    constexpr int32_t kCapacity = 256;
    WideChar message[kCapacity];
    message[0] = 0;  // a library that writes nothing has no message
    VextalGetInformation(message, kCapacity);
    message[kCapacity - 1] = 0;  // one that fills the whole buffer must not make us read past it
    if (message[0] != 0 || result < 0) {
        Print("%s: returned rc=%d and message '%s'\n", operationName, static_cast<int>(result),
              NarrowLibraryText(message).c_str());
    }
}
