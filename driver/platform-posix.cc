// The platform layer on POSIX systems: what Windows would give the driver,
// built on the C library. Wide units are UTF-16; the C library's wchar_t is
// wider, so the standard wide functions are used unit by unit.
#include "platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cwchar>

#include "utf.h"

bool IsWideSpace(WideChar unit) {
    // The Windows runtime's set, whatever the C library's locale would say:
    // an option file is split alike on every platform.
    if (unit < 0x80) return unit == ' ' || (unit >= '\t' && unit <= '\r');
    return unit == 0xA0 || unit == 0x1680 || (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 ||
           unit == 0x2029 || unit == 0x202F || unit == 0x205F || unit == 0x3000;
}

int32_t ReadWideLong(const WideChar* text) {
    while (IsWideSpace(*text)) ++text;
    std::wstring copy(text, text + std::char_traits<WideChar>::length(text));
    long value = std::wcstol(copy.c_str(), nullptr, 0);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void MakeLibraryText(WideString& text) {
    bool afterHigh = false;  // a low surrogate there is half of a character
    for (WideChar& unit : text) {
        bool lowByte = unit >= 0xDC80 && unit <= 0xDCFF && !afterHigh;
        afterHigh = unit >= 0xD800 && unit <= 0xDBFF;
        if (lowByte) unit = static_cast<WideChar>(unit - 0xDC00);
    }
}

std::string NarrowLibraryText(const WideChar* text, size_t length) {
    return Utf16ToUtf8(text, length, Utf16Invalid::Replace);
}

std::string NarrowInputText(const WideChar* text, size_t length) {
    return Utf16ToUtf8(text, length, Utf16Invalid::RestoreBytes);
}

struct OptionFile {
    int descriptor;
    dev_t device;
    ino_t inode;
};

OptionFile* OpenOptionFile(const WideChar* path) {
    std::string name = NarrowInputText(path);
    int descriptor = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(descriptor);
        return nullptr;
    }
    return new OptionFile{descriptor, status.st_dev, status.st_ino};
}

ptrdiff_t ReadOptionFile(OptionFile* file, unsigned char* buffer, size_t size) {
    for (;;) {
        ssize_t got = read(file->descriptor, buffer, size);
        // A wait for a pipe ends when a stop is requested.
        if (got < 0 && errno == EINTR && !StopRequested()) continue;
        return got;
    }
}

bool OptionFileReady(OptionFile* file) {
    pollfd look{file->descriptor, POLLIN, 0};
    return poll(&look, 1, 0) > 0;
}

bool SameFile(const OptionFile* one, const OptionFile* other) {
    return one->device == other->device && one->inode == other->inode;
}

void CloseOptionFile(OptionFile* file) {
    close(file->descriptor);
    delete file;
}
