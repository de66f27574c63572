/*
 * Tells refused datagrams to the console by cause: Add tells the first of a quiet cause at once
 * and counts the others, and SayHeld tells that count, whether Add, Tick or Flush calls it.
 */
#include "complaints.h"

#include <algorithm>

void Complaints::Add(Fault fault, int64_t now, size_t size, std::string_view sender, std::string_view why) {
    Cause& cause = causes_[static_cast<size_t>(fault)];
    ++cause.total;
    // said starts far below zero, so the first of a cause is not held.
    bool quiet = now >= cause.said + kQuiet;
    // With a count not yet told, this one joins it instead of overtaking it.
    if (quiet && cause.held == 0) {
        line_.assign("malformed datagram of ").append(std::to_string(size)).append(" bytes from ");
        line_.append(sender).append(": ").append(why);
        console_.Notice(line_);
        cause.said = now;
        return;
    }
    ++cause.held;
    cause.size = size;
    // Copied, as it is told after the caller's views may be gone.
    cause.sender.assign(sender);
    cause.why.assign(why);
    if (quiet) SayHeld(fault, cause, now);
}

void Complaints::SayHeld(Fault fault, Cause& cause, int64_t now) {
    line_.assign(std::to_string(cause.held)).append(" more malformed datagram").append(cause.held == 1 ? "" : "s");
    line_.append(" (").append(FaultName(fault)).append("), the last of ").append(std::to_string(cause.size));
    line_.append(" bytes from ").append(cause.sender).append(": ").append(cause.why);
    console_.Notice(line_);
    cause.held = 0;
    cause.said = now;
}

void Complaints::Tick(int64_t now) {
    for (size_t f = 0; f < kFaults; ++f) {
        Cause& cause = causes_[f];
        if (cause.held > 0 && now >= cause.said + kQuiet) SayHeld(static_cast<Fault>(f), cause, now);
    }
}

void Complaints::Flush() {
    for (size_t f = 0; f < kFaults; ++f) {
        Cause& cause = causes_[f];
        // Passing the old time leaves said as it was.
        if (cause.held > 0) SayHeld(static_cast<Fault>(f), cause, cause.said);
    }
}

int64_t Complaints::Due() const {
    int64_t due = INT64_MAX;
    for (const Cause& cause : causes_) {
        if (cause.held > 0) due = std::min(due, cause.said + kQuiet);
    }
    return due;
}
