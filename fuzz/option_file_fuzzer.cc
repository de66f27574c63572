// Option-file contents through RunOptionFile, SplitOptionLine and
// RunOptions. The input is up to three files, f0, f1 and f2, separated by
// "####"; f0 is run, and the files may name each other.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "option_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnterSandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (int file = 0; file < 3; ++file) {
        size_t end = input.find("####");
        std::string contents(input.substr(0, end));
        KeepInSandbox(contents);
        std::string name = "f" + std::to_string(file);
        FILE* out = std::fopen(name.c_str(), "wb");
        std::fwrite(contents.data(), 1, contents.size(), out);
        std::fclose(out);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 4);
    }
    DriverState state;
    WideString path = {'f', '0'};
    RunOptionFile(state, path.c_str());
    return 0;
}
