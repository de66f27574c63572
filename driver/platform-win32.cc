// The platform layer on Windows: the C runtime's own wide functions, and
// narrow output in the console's code page.
#include "platform.h"

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <cwchar>
#include <cwctype>

bool IsWideSpace(WideChar unit) { return std::iswspace(unit) != 0; }

int32_t ReadWideLong(const WideChar* text) { return std::wcstol(text, nullptr, 0); }

namespace {

std::string ToConsole(const WideChar* text, size_t length) {
    if (length == 0) return {};
    UINT page = GetConsoleOutputCP();
    if (page == 0) page = GetACP();  // no console: output goes to a file or pipe
    int size = WideCharToMultiByte(page, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(page, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::string NarrowLibraryText(const WideChar* text, size_t length) { return ToConsole(text, length); }

std::string NarrowInputText(const WideChar* text, size_t length) { return ToConsole(text, length); }

struct OptionStream {
    FILE* file;
    BY_HANDLE_FILE_INFORMATION identity;
};

OptionStream* OpenOptionStream(const WideChar* path) {
    // Text mode under the default locale: each byte becomes the unit of the
    // same value and CR LF becomes one line end.
    FILE* file = _wfopen(path, L"rt");
    if (file == nullptr) return nullptr;
    auto stream = new OptionStream{file, {}};
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!GetFileInformationByHandle(handle, &stream->identity)) stream->identity = {};
    return stream;
}

bool SameFile(const OptionStream* one, const OptionStream* other) {
    const BY_HANDLE_FILE_INFORMATION &a = one->identity, &b = other->identity;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool ReadOptionLine(OptionStream* stream, WideString& line) {
    // Unit by unit rather than by fgetws, which cannot tell a NUL read from
    // the file from the end of what it read.
    line.clear();
    wint_t unit;
    bool ended = false;
    while ((unit = std::fgetwc(stream->file)) != WEOF) {
        if (unit == L'\n') {
            ended = true;
            break;
        }
        line.push_back(static_cast<WideChar>(unit));
    }
    if (std::ferror(stream->file)) return false;
    return ended || !line.empty();
}

void CloseOptionStream(OptionStream* stream) {
    std::fclose(stream->file);
    delete stream;
}
