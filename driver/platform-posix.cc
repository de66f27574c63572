// The platform layer on POSIX systems: what Windows would give the driver,
// built on the C library. Wide units are UTF-16; the C library's wchar_t is
// wider, so the standard wide functions are used unit by unit.
#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "utf.h"

bool IsWideSpace(WideChar unit) {
    // Every locale agrees on the ASCII white space; only the rest needs asking.
    if (unit < 0x80) return unit == ' ' || (unit >= '\t' && unit <= '\r');
    return std::iswspace(static_cast<wint_t>(unit)) != 0;
}

int32_t ReadWideLong(const WideChar* text) {
    std::wstring copy(text, text + std::char_traits<WideChar>::length(text));
    long value = std::wcstol(copy.c_str(), nullptr, 0);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

std::string NarrowLibraryText(const WideChar* text, size_t length) {
    return Utf16ToUtf8(text, length, Utf16Invalid::Replace);
}

std::string NarrowInputText(const WideChar* text, size_t length) {
    return Utf16ToUtf8(text, length, Utf16Invalid::RestoreBytes);
}

struct OptionStream {
    int descriptor;
    dev_t device;
    ino_t inode;
    bool atEnd = false;
    size_t begin = 0, end = 0;  // the bytes of buffer not yet delivered
    unsigned char buffer[64 * 1024];
};

OptionStream* OpenOptionStream(const WideChar* path) {
    std::string name = NarrowInputText(path);
    int descriptor = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(descriptor);
        return nullptr;
    }
    auto stream = new OptionStream;
    stream->descriptor = descriptor;
    stream->device = status.st_dev;
    stream->inode = status.st_ino;
    return stream;
}

namespace {

// False on a read error; at the end of the file it leaves the buffer empty.
bool Refill(OptionStream* stream) {
    for (;;) {
        ssize_t got = read(stream->descriptor, stream->buffer, sizeof stream->buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        stream->begin = 0;
        stream->end = static_cast<size_t>(got);
        stream->atEnd = got == 0;
        return true;
    }
}

}  // namespace

bool ReadOptionLine(OptionStream* stream, WideString& line) {
    // The line keeps its storage from line to line; only its length is reset,
    // so that the units are written once and never cleared first.
    size_t length = 0;
    bool ended = false;
    while (!ended) {
        if (stream->begin == stream->end) {
            if (stream->atEnd) break;
            if (!Refill(stream)) return false;
            continue;
        }
        const unsigned char* start = stream->buffer + stream->begin;
        size_t available = stream->end - stream->begin;
        auto newline = static_cast<const unsigned char*>(std::memchr(start, '\n', available));
        size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : available;
        if (line.size() < length + take) line.resize(length + take);
        std::copy(start, start + take, line.begin() + static_cast<ptrdiff_t>(length));
        length += take;
        stream->begin += take;
        if (newline != nullptr) {
            ++stream->begin;
            ended = true;
        }
    }
    if (!ended && length == 0) return false;
    if (ended && length > 0 && line[length - 1] == '\r') --length;
    line.resize(length);
    return true;
}

bool SameFile(const OptionStream* one, const OptionStream* other) {
    return one->device == other->device && one->inode == other->inode;
}

void CloseOptionStream(OptionStream* stream) {
    close(stream->descriptor);
    delete stream;
}
