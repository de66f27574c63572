// Bits no one can guess: session numbers and the seed of the duplicate keys.
#pragma once

#include <cstdint>

uint64_t RandomBits();
