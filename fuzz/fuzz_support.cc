#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void EnterSandbox() {
    char folder[] = "/tmp/vextal-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0) std::abort();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

WideString UnitsFromPairs(const uint8_t* data, size_t size) {
    WideString units;
    for (size_t i = 0; i + 1 < size; i += 2) units += static_cast<WideChar>(data[i] | data[i + 1] << 8);
    return units;
}

void KeepInSandbox(WideString& text) {
    for (WideChar& unit : text) {
        if (unit == '/' || unit == '\\') unit = '_';
    }
}
