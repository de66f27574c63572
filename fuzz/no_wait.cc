// Fuzzers wait for nothing: the value of -s is read, and no time passes.
#include "platform.h"

void SleepMilliseconds(uint64_t) {}
