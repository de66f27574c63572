// How the collector prints what it received.
#pragma once

#include <string>

#include "decoder.h"

// time sender station callsign flags=0x.. keyword=value ...; values that
// hold anything but plain printable characters are quoted as JSON texts.
std::string TextLine(const ReceivedDatagram& datagram, const ReceivedReport& report,
                     const std::string& sender);

// One JSON object a line, with everything the report carried.
std::string JsonLine(const ReceivedDatagram& datagram, const ReceivedReport& report,
                     const std::string& sender, int64_t received);
