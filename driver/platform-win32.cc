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

const bool kControlZEndsText = true;

struct OptionFile {
    FILE* file;
    BY_HANDLE_FILE_INFORMATION identity;
};

OptionFile* OpenOptionFile(const WideChar* path) {
    // Bytes as they are: line ends and encodings are the reader's business.
    FILE* file = _wfopen(path, L"rb");
    if (file == nullptr) return nullptr;
    auto opened = new OptionFile{file, {}};
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!GetFileInformationByHandle(handle, &opened->identity)) opened->identity = {};
    return opened;
}

ptrdiff_t ReadOptionFile(OptionFile* file, unsigned char* buffer, size_t size) {
    size_t got = std::fread(buffer, 1, size, file->file);
    if (got == 0 && std::ferror(file->file)) return -1;
    return static_cast<ptrdiff_t>(got);
}

bool SameFile(const OptionFile* one, const OptionFile* other) {
    const BY_HANDLE_FILE_INFORMATION &a = one->identity, &b = other->identity;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

void CloseOptionFile(OptionFile* file) {
    std::fclose(file->file);
    delete file;
}
