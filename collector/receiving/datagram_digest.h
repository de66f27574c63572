// A digest of a datagram's bytes, kept with its number so that a datagram
// that comes again under the number is taken for a repeat only when it is
// the same one (docs/protocol.md, "Repeats"). The same bytes give the same
// digest in every process and every run, as the stores keep it across
// restarts: XXH3 with its fixed secret, whose output its makers hold
// stable from version 0.8.0 on.
#pragma once

#include <cstdint>
#include <string_view>

uint64_t DatagramDigest(std::string_view bytes);
