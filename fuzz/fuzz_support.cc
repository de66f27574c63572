#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void EnterSandbox() {
    char folder[] = "/tmp/vextal-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0) std::abort();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

std::basic_string<VextalChar> UnitsFromPairs(const uint8_t* data, size_t size) {
    std::basic_string<VextalChar> units;
    for (size_t i = 0; i + 1 < size; i += 2) units += static_cast<VextalChar>(data[i] | data[i + 1] << 8);
    return units;
}
