// How the commands that run until told (listening and serve) are told to
// stop, by SIGINT, SIGTERM or SIGHUP, and, listening, to print the counts,
// by SIGUSR1. The signals are blocked in the process before any thread of
// it starts, so that every thread inherits the mask and no handler runs
// anywhere; they are read from a descriptor (signalfd) that the command
// waits on beside whatever else it waits for, so that one that comes
// between a look and a wait wakes the wait all the same.
#pragma once

#include <string>

class StopSignals {
public:
    // Blocks them, and opens the descriptor; before any thread starts.
    // SIGPIPE is ignored as well, so that an output error is seen where it
    // happens. False, with error, when the system has no descriptor to give.
    bool Open(std::string& error);
    ~StopSignals();

    // Readable once one came.
    int Fd() const { return fd_; }
    // What came since the last call, without waiting.
    struct Came {
        bool stop = false, counts = false;
    };
    Came Take();
    // Waits until a stop came.
    void WaitForStop();

private:
    int fd_ = -1;
};
