// A connected, non-blocking UDP socket to the collection server.
#pragma once

#include <string>

struct Transport;

// Resolves host and port (IPv4 or IPv6) and connects to the first address
// that takes a socket. On failure returns null and says why in error.
// address gets the resolved address in printable form.
Transport* OpenTransport(const std::string& host, const std::string& port, std::string& address,
                         std::string& error);

// Sends one datagram without waiting. False, with the reason, when the system
// refuses it; that includes an error it reports for an earlier datagram, such
// as the server's port being closed.
bool SendDatagram(Transport* transport, const std::string& datagram, std::string& error);

// False, with the reason, when the system holds an error that an earlier
// datagram met, such as the server's port being closed; the error is then
// taken. Does not wait.
bool CheckTransport(Transport* transport, std::string& error);

void CloseTransport(Transport* transport);
