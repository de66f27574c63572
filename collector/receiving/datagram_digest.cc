#include "datagram_digest.h"

// Compiled in here, so that the program needs no library of it as it runs.
#define XXH_INLINE_ALL
#include <xxhash.h>

uint64_t DatagramDigest(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }
