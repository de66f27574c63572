// Token lists through RunOptions: the input is UTF-16 units, little-endian,
// and a NUL unit ends each token. Two option files lie ready to be named,
// @a and @b, which name each other.
#include <cstdio>
#include <vector>

#include "fuzz_support.h"
#include "options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnterSandbox();
    FILE* a = std::fopen("a", "wb");
    std::fputs("-l callsign,W1AW -r callsign,K1ABC @b\n-S\n", a);
    std::fclose(a);
    FILE* b = std::fopen("b", "wb");
    std::fputs("-R callsign=K2 @a -t\n", b);
    std::fclose(b);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WideString units = UnitsFromPairs(data, size);
    KeepInSandbox(units);
    std::vector<WideString> tokens;
    size_t start = 0;
    for (size_t at = 0; at <= units.size() && tokens.size() < 64; ++at) {
        if (at == units.size() || units[at] == 0) {
            tokens.push_back(units.substr(start, at - start));
            start = at + 1;
        }
    }
    std::vector<const WideChar*> list;
    for (const WideString& token : tokens) list.push_back(token.c_str());
    list.push_back(nullptr);
    DriverState state;
    RunOptions(state, static_cast<int>(tokens.size()), list.data());
    return 0;
}
