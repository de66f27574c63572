// The library's C boundary: UTF-16 and UTF-8 in and out, result codes, one
// lock around every operation, a message for each calling thread, and no
// exception ever crossing it.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>

#include "lock.h"
#include "reporter.h"
#include "utf.h"
#include "utf8_list.h"
#include "vextal.h"

namespace {

ReporterState& State() {
    static ReporterState state;
    return state;
}

}  // namespace

ReporterState& TheStateForTesting() { return State(); }

namespace {

// The message on the last operation that this thread called, as UTF-8: other
// threads' calls leave it alone. Room for a whole message of any call that
// is not given a text longer than the message could say; such a one is cut,
// between characters. Plain storage, so that a thread that ends, or a
// library that is unloaded, leaves nothing to undo.
constexpr size_t kMessageBytes = 2048;
thread_local char thread_message[kMessageBytes];
thread_local size_t thread_message_length = 0;

// Without allocating, so that a call that did its job is not failed here.
void KeepMessage(const char* text, size_t length) noexcept {
    thread_message_length = Utf8Cut(text, length, kMessageBytes - 1);
    std::memcpy(thread_message, text, thread_message_length);
}

std::optional<std::string> Utf8(const VextalChar* text) {
    if (text == nullptr) return std::nullopt;
    return Utf16ToUtf8(text, std::char_traits<VextalChar>::length(text), Utf16Invalid::Replace);
}

std::optional<std::string> WellFormed(const char* text) {
    if (text == nullptr) return std::nullopt;
    return WellFormedUtf8(text, std::strlen(text));
}

template <typename Operation>
int32_t Guarded(Operation operation) {
    LibraryLock lock;
    int32_t result;
    try {
        result = operation();
        KeepMessage(State().message.data(), State().message.size());
        return result;
    } catch (const std::bad_alloc&) {
        result = VEXTAL_OUT_OF_MEMORY;
    } catch (...) {
        result = VEXTAL_INTERNAL_ERROR;
    }
    // Even a message may not be had: these need no allocation.
    static constexpr std::string_view kOutOfMemory = "Out of memory", kInternal = "Internal error";
    std::string_view text = result == VEXTAL_OUT_OF_MEMORY ? kOutOfMemory : kInternal;
    KeepMessage(text.data(), text.size());
    return result;
}

int32_t Initialized(const std::optional<std::string>& host, const std::optional<std::string>& port) {
    return Initialize(State(), host ? &*host : nullptr, port ? &*port : nullptr);
}

// A report of UTF-8 lists is a report of the UTF-16 lists made of them;
// bytes that were no UTF-8 make it one with a mistake, which the message names.
int32_t SeenCallsignUtf8(const char* remote, size_t remoteLength, const char* local, size_t localLength,
                         uint32_t flags) {
    // Under the lock: the lists' room is kept from call to call.
    static std::basic_string<VextalChar> remoteUnits, localUnits;
    Utf8List remoteList = MakeUtf8List(remote, remoteLength, "Remote information", remoteUnits);
    Utf8List localList = MakeUtf8List(local, localLength, "Local information", localUnits);
    ReporterState& state = State();
    if (!remoteList.error.empty() || !localList.error.empty()) {
        if (state.session == nullptr) return NotInitialized(state);
        state.message = !remoteList.error.empty() ? remoteList.error : localList.error;
        return VEXTAL_BAD_ARGUMENT;
    }
    int32_t result = SeenCallsign(state, remoteUnits.c_str(), localUnits.c_str(), flags);
    if (result < 0 || result == VEXTAL_DUPLICATE || (remoteList.wellFormed && localList.wellFormed)) return result;
    const char* which = !remoteList.wellFormed ? "Remote information" : "Local information";
    if (!state.message.empty()) state.message += "; ";
    state.message += std::string(which) + " is not all UTF-8: U+FFFD stands for the bytes that were not";
    return result == VEXTAL_OLDEST_DROPPED ? result : VEXTAL_DATA_MISTAKE;
}

const char* NameOf(int32_t result) {
    switch (result) {
        case VEXTAL_OK: return "VEXTAL_OK";
        case VEXTAL_DUPLICATE: return "VEXTAL_DUPLICATE";
        case VEXTAL_OLDEST_DROPPED: return "VEXTAL_OLDEST_DROPPED";
        case VEXTAL_NOT_SENT_YET: return "VEXTAL_NOT_SENT_YET";
        case VEXTAL_DATA_MISTAKE: return "VEXTAL_DATA_MISTAKE";
        case VEXTAL_UNDELIVERED: return "VEXTAL_UNDELIVERED";
        case VEXTAL_UNKNOWN_FLAGS: return "VEXTAL_UNKNOWN_FLAGS";
        case VEXTAL_NOT_INITIALIZED: return "VEXTAL_NOT_INITIALIZED";
        case VEXTAL_BAD_ARGUMENT: return "VEXTAL_BAD_ARGUMENT";
        case VEXTAL_TOO_LARGE: return "VEXTAL_TOO_LARGE";
        case VEXTAL_OUT_OF_MEMORY: return "VEXTAL_OUT_OF_MEMORY";
        case VEXTAL_INTERNAL_ERROR: return "VEXTAL_INTERNAL_ERROR";
    }
    return "unknown result code";
}

}  // namespace

extern "C" {

VEXTAL_API int32_t VEXTAL_CALL VextalInitialize(const VextalChar* host, const VextalChar* port) {
    return Guarded([&] { return Initialized(Utf8(host), Utf8(port)); });
}

VEXTAL_API int32_t VEXTAL_CALL VextalInitializeUtf8(const char* host, const char* port) {
    return Guarded([&] { return Initialized(WellFormed(host), WellFormed(port)); });
}

VEXTAL_API int32_t VEXTAL_CALL VextalUninitialize(void) {
    return Guarded([] { return Uninitialize(State(), kCloseMilliseconds); });
}

VEXTAL_API int32_t VEXTAL_CALL VextalUninitializeWithin(int32_t milliseconds) {
    return Guarded([&]() -> int32_t {
        if (milliseconds >= 0) return Uninitialize(State(), std::min<int64_t>(milliseconds, kCloseMilliseconds));
        State().message = "The close's bound must not be negative, not " + std::to_string(milliseconds) + " ms";
        return VEXTAL_BAD_ARGUMENT;
    });
}

VEXTAL_API int32_t VEXTAL_CALL VextalSeenCallsign(const VextalChar* remoteInformation,
                                                  const VextalChar* localInformation, uint32_t flags) {
    return Guarded([&] { return SeenCallsign(State(), remoteInformation, localInformation, flags); });
}

VEXTAL_API int32_t VEXTAL_CALL VextalSeenCallsignUtf8(const char* remoteInformation, size_t remoteLength,
                                                      const char* localInformation, size_t localLength,
                                                      uint32_t flags) {
    return Guarded([&] { return SeenCallsignUtf8(remoteInformation, remoteLength, localInformation, localLength, flags); });
}

VEXTAL_API int32_t VEXTAL_CALL VextalGetStatistics(VextalStatisticsRecord* record, int32_t size) {
    return Guarded([&] { return GetStatistics(State(), record, size); });
}

VEXTAL_API int32_t VEXTAL_CALL VextalTickle(void) {
    return Guarded([] { return Tickle(State()); });
}

VEXTAL_API int32_t VEXTAL_CALL VextalGetInformation(VextalChar* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return VEXTAL_BAD_ARGUMENT;
    // Whole characters only: never half of a surrogate pair.
    size_t length = Utf8ToUtf16Into(thread_message, thread_message_length, buffer, static_cast<size_t>(capacity) - 1);
    buffer[length] = 0;
    return VEXTAL_OK;
}

VEXTAL_API int32_t VEXTAL_CALL VextalGetInformationLength(void) {
    return static_cast<int32_t>(Utf16Length(thread_message, thread_message_length));
}

VEXTAL_API int32_t VEXTAL_CALL VextalGetInformationUtf8(char* buffer, int32_t capacity) {
    if (capacity < 0 || (buffer == nullptr && capacity != 0)) return VEXTAL_BAD_ARGUMENT;
    if (capacity > 0) {
        size_t length = Utf8Cut(thread_message, thread_message_length, static_cast<size_t>(capacity) - 1);
        std::memcpy(buffer, thread_message, length);
        buffer[length] = '\0';
    }
    return static_cast<int32_t>(thread_message_length);
}

VEXTAL_API const char* VEXTAL_CALL VextalResultName(int32_t result) { return NameOf(result); }

VEXTAL_API int32_t VEXTAL_CALL VextalVersion(void) { return VEXTAL_VERSION_NUMBER; }

}
