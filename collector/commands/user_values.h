// The values people write on the collector's command line and in the web
// view's addresses, read alike by both: numbers, times, ADDRESS:PORT and
// map tile addresses.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

// A decimal number within [low, high], and nothing else.
bool ParseNumber(const char* text, long long low, long long& number, long long high = LLONG_MAX);

// ADDRESS:PORT, an IPv6 address in brackets; the port is not checked.
bool ParseAddress(const std::string& text, std::string& host, std::string& port);

// A port from 0 to 65535: 0 is a port here too, and the system picks a free one.
bool ValidPort(const std::string& port);

// A time as --since takes it: 2026-12-18T10:00:00Z, seconds since the
// epoch, or a span back from now (90s, 30m, 2h, 1d). False if it is none.
bool ParseSince(const std::string& text, int64_t now, int64_t& seconds);

// Whether text is a tile address the page can take: http or https, with
// {z}, {x} and {y}, and nothing that needs quoting.
bool ValidTileUrl(const std::string& url);
