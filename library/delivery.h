// Getting the waiting reports to the server: the connection, datagrams
// made of the queue's front, and, once the server acknowledges, confirmed
// delivery: datagrams kept until acknowledged, sent again when that is
// late, and no more out at once than the window allows.
#pragma once

#include <cstdint>
#include <string>

#include "transport.h"

struct ReporterState;

enum class Flush { FullDatagrams, Everything };

// host:port, with an IPv6 address in brackets as every tool writes it.
std::string Server(const ReporterState& state);

// Reports taken and not yet sent.
size_t Waiting(const ReporterState& state);

// Reports not yet confirmed, when the server acknowledges; else not yet sent.
size_t Buffered(const ReporterState& state);

// "; 3 reports wait", "; 1 report waits", or nothing when none does.
std::string WaitNote(const ReporterState& state);

// Waits up to milliseconds for what the server sends, to be read next.
void WatchTheServer(ReporterState& state, int64_t milliseconds);

// Looks the server up and connects to it.
bool Connect(ReporterState& state);

// Without a socket, the lookup and connect are tried again, at most every
// few seconds unless whatever: a lookup can take the caller's thread for
// seconds.
bool Reconnect(ReporterState& state, bool whatever);

// Sends datagrams from the front of the waiting reports: with FullDatagrams
// only those that no later report could join, and never more than the
// window. Stops at the first send error, keeping its reports, and says so in
// the message.
bool SendWaiting(ReporterState& state, Flush how);

// When a call reads what the server sent: a tickle always, as it is what an
// application calls when it has nothing to report; the statistics once the
// server acknowledges; a report only when a datagram is late (or goes).
enum class Look { Always, WhenAcknowledging, WhenLate };

// What every call does first: send what has waited long enough, or whatever
// waits once a lost connection is made again; and, as look says, read the
// acknowledgements and send again what is late.
bool SendDue(ReporterState& state, Look look);

// Whether the system holds the server's refusal of a datagram sent before
// the server acknowledged anything; if so, the one sent last waits again.
SendResult CheckRefusal(ReporterState& state, std::string& error);

// Before another server takes over: the datagrams out are given up to the
// old one (what it acknowledged is done, what it refused or left
// unacknowledged waits again).
void LeaveServer(ReporterState& state);

// At the end: waits up to kConfirmMilliseconds for the acknowledgements of
// what is out, sending again as needed. The server's error, if any.
std::string AwaitConfirmation(ReporterState& state);

// The reports of the datagram at index in flight: where its records start in the queue.
size_t FlightOffset(const ReporterState& state, size_t index);
