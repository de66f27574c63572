#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The folder the inputs' files are made in, gone with the process.
std::string sandbox;

void LeaveSandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(sandbox, ignored);
}

}  // namespace

void EnterSandbox() {
    char folder[] = "/tmp/vextal-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0) std::abort();
    sandbox = folder;
    std::atexit(LeaveSandbox);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

std::basic_string<VextalChar> UnitsFromPairs(const uint8_t* data, size_t size) {
    std::basic_string<VextalChar> units;
    for (size_t i = 0; i + 1 < size; i += 2) units += static_cast<VextalChar>(data[i] | data[i + 1] << 8);
    return units;
}
