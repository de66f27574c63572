// The platform layer on POSIX systems: what Windows would give the driver,
// built on the C library. Wide units are UTF-16; the C library's wchar_t is
// wider, so the standard wide functions are used unit by unit.
#include "platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <ctime>

#include "utf.h"

bool IsWideSpace(WideChar unit) {
    return std::iswspace(static_cast<wint_t>(unit)) != 0;
}

int32_t ReadWideLong(const WideChar* text) {
    // wcstol stops at the first unit that cannot belong to the number, so the
    // copy only needs as many units as a long's digits could take.
    wchar_t copy[128];
    size_t length = 0;
    while (text[length] != 0 && length + 1 < std::size(copy)) {
        copy[length] = static_cast<wchar_t>(text[length]);
        ++length;
    }
    copy[length] = 0;
    long value = std::wcstol(copy, nullptr, 0);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void SleepMilliseconds(uint64_t milliseconds) {
    timespec wait{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

std::string NarrowLibraryText(const WideChar* text, size_t length) {
    return Utf16ToUtf8(text, length, Utf16Invalid::Replace);
}

std::string NarrowInputText(const WideChar* text, size_t length) {
    return Utf16ToUtf8(text, length, Utf16Invalid::RestoreBytes);
}

struct OptionStream {
    FILE* file;
};

OptionStream* OpenOptionStream(const WideChar* path) {
    std::string name = NarrowInputText(path);
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return nullptr;
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return new OptionStream{file};
}

bool ReadOptionLine(OptionStream* stream, WideString& line) {
    line.clear();
    bool ended = false;
    int c;
    while ((c = getc_unlocked(stream->file)) != EOF) {
        if (c == '\n') {
            ended = true;
            break;
        }
        line.push_back(static_cast<WideChar>(c));  // getc gives the byte's unsigned value
    }
    if (std::ferror(stream->file)) return false;
    if (!ended && line.empty()) return false;
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

void CloseOptionStream(OptionStream* stream) {
    std::fclose(stream->file);
    delete stream;
}
