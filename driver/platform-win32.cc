// The platform layer on Windows: the C runtime's own wide functions, and
// narrow output in the console's code page.
#include "platform.h"

#include <windows.h>

#include <fcntl.h>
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

// The command line arrives as wide texts: they go to the library as they are.
void MakeLibraryText(WideString&) {}

std::string NarrowLibraryText(const WideChar* text, size_t length) { return ToConsole(text, length); }

std::string NarrowInputText(const WideChar* text, size_t length) { return ToConsole(text, length); }

struct OptionFile {
    int descriptor;
    bool identified;  // whether identity could be read
    BY_HANDLE_FILE_INFORMATION identity;
};

namespace {

HANDLE HandleOf(const OptionFile* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(file->descriptor)); }

}  // namespace

OptionFile* OpenOptionFile(const WideChar* path) {
    // Bytes as they are: line ends and encodings are the reader's business.
    // The runtime's own reads, not its buffered stream, which would wait for
    // a pipe to fill the whole buffer before it hands over a line.
    int descriptor = _wopen(path, _O_RDONLY | _O_BINARY);
    if (descriptor < 0) return nullptr;
    auto opened = new OptionFile{descriptor, false, {}};
    opened->identified = GetFileInformationByHandle(HandleOf(opened), &opened->identity) != 0;
    return opened;
}

ptrdiff_t ReadOptionFile(OptionFile* file, unsigned char* buffer, size_t size) {
    return _read(file->descriptor, buffer, static_cast<unsigned>(size));
}

bool OptionFileReady(OptionFile* file) {
    HANDLE handle = HandleOf(file);
    switch (GetFileType(handle)) {
        case FILE_TYPE_PIPE: {
            DWORD available = 0;
            // A pipe whose writer has gone reads its end at once; one that
            // cannot be looked into is not waited for.
            if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
                return GetLastError() == ERROR_BROKEN_PIPE;
            }
            return available > 0;
        }
        case FILE_TYPE_CHAR:
            return false;  // a console hands over a line when one is typed
        default:
            return true;
    }
}

bool SameFile(const OptionFile* one, const OptionFile* other) {
    if (!one->identified || !other->identified) return false;
    const BY_HANDLE_FILE_INFORMATION &a = one->identity, &b = other->identity;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

void CloseOptionFile(OptionFile* file) {
    _close(file->descriptor);
    delete file;
}
