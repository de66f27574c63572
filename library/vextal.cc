// The library's C boundary: UTF-16 in and out, result codes, and no
// exception ever crossing it.
#include <algorithm>
#include <exception>
#include <new>
#include <optional>

#include "reporter.h"
#include "utf.h"
#include "vextal.h"

namespace {

ReporterState& State() {
    static ReporterState state;
    return state;
}

std::optional<std::string> Utf8(const VextalChar* text) {
    if (text == nullptr) return std::nullopt;
    return Utf16ToUtf8(text, std::char_traits<VextalChar>::length(text), Utf16Invalid::Replace);
}

template <typename Operation>
int32_t Guarded(Operation operation) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        State().message = "Out of memory";
        return -100;
    } catch (...) {
        // Even a message may not be had; a short one needs no allocation.
        State().message = "Internal error";
        return -101;
    }
}

}  // namespace

extern "C" {

VEXTAL_API int32_t VextalInitialize(const VextalChar* host, const VextalChar* port) {
    return Guarded([&] {
        std::optional<std::string> hostText = Utf8(host), portText = Utf8(port);
        return Initialize(State(), hostText ? &*hostText : nullptr, portText ? &*portText : nullptr);
    });
}

VEXTAL_API int32_t VextalUninitialize(void) {
    return Guarded([] { return Uninitialize(State()); });
}

VEXTAL_API int32_t VextalSeenCallsign(const VextalChar* remoteInformation,
                                      const VextalChar* localInformation, uint32_t flags) {
    return Guarded([&] { return SeenCallsign(State(), remoteInformation, localInformation, flags); });
}

VEXTAL_API int32_t VextalGetStatistics(StatisticsRecord* record, int32_t size) {
    return Guarded([&] { return GetStatistics(State(), record, size); });
}

VEXTAL_API int32_t VextalTickle(void) {
    return Guarded([] { return Tickle(State()); });
}

VEXTAL_API int32_t VextalGetInformation(VextalChar* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return -1;
    try {
        const std::string& message = State().message;
        std::basic_string<VextalChar> units = Utf8ToUtf16(message.data(), message.size());
        size_t length = std::min(units.size(), static_cast<size_t>(capacity) - 1);
        // Never end on half of a surrogate pair.
        if (length > 0 && length < units.size() && units[length - 1] >= 0xD800 && units[length - 1] <= 0xDBFF) {
            --length;
        }
        std::copy_n(units.data(), length, buffer);
        buffer[length] = 0;
        return 0;
    } catch (...) {
        buffer[0] = 0;
        return -100;
    }
}

}
