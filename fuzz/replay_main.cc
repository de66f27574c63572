// Runs a fuzz target once on every file it is given, or in the folders it is
// given: the seeds and the inputs that once failed, in builds without the
// fuzzing engine.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

int RunFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 1;
}

int Run(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return -1;
    }
    if (!S_ISDIR(status.st_mode)) return RunFile(path);
    int count = 0;
    DIR* folder = opendir(path.c_str());
    while (dirent* entry = folder != nullptr ? readdir(folder) : nullptr) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name[0] != '.') count += RunFile(path + "/" + name);
    }
    if (folder != nullptr) closedir(folder);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    // Folders first, as given: the target may change the current folder.
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) paths.emplace_back(argv[i]);
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    int total = 0;
    for (const std::string& path : paths) {
        int count = Run(path);
        if (count < 0) return 1;
        total += count;
    }
    std::fprintf(stderr, "%d inputs ran\n", total);
    return 0;
}
