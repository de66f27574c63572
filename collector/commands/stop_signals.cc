#include "stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, signal);
    return set;
}

}  // namespace

bool StopSignals::Open(std::string& error) {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        error = std::string("no descriptor for the stop signals: ") + std::strerror(errno);
        return false;
    }
    return true;
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) close(fd_);
}

StopSignals::Came StopSignals::Take() {
    Came came;
    signalfd_siginfo info;
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
            came.counts = true;
        } else {
            came.stop = true;
        }
    }
    return came;
}

void StopSignals::WaitForStop() {
    for (;;) {
        pollfd wait{fd_, POLLIN, 0};
        poll(&wait, 1, -1);
        if (Take().stop) return;
    }
}
