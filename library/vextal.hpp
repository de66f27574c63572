// The reporting library for C++17 and later: texts in UTF-8, and a list of
// keyword/value pairs that knows its own length. Header only, over the
// operations of vextal.h that end in Utf8, so that the same source builds
// wherever the library does (g++ on Linux, mingw-w64 for Windows, MSVC with
// /utf-8 so that its narrow literals are UTF-8):
//
//   #include <vextal.hpp>
//
//   vextal::Initialize("collector.example.org");
//   vextal::Information station{{"callsign", "W1AW"}, {"locator", "FN31"}};
//   int32_t result = vextal::Report({{"callsign", "DL2ÄÖ"}, {"mode", "FT8"}}, station);
//   if (result != VEXTAL_OK) std::printf("%s: %s\n", vextal::ResultName(result), vextal::Message().c_str());
//   vextal::Uninitialize();
//
// Results and messages are those of vextal.h; so are the rules of threads.
#ifndef VEXTAL_HPP
#define VEXTAL_HPP

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "vextal.h"

namespace vextal {

// The keyword/value pairs of a station, in the order given. A value that is
// empty says nothing: its pair is left out. A keyword or a value ends at a
// NUL in it.
class Information {
public:
    Information() = default;
    Information(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
        for (const auto& pair : pairs) Add(pair.first, pair.second);
    }

    Information& Add(std::string_view keyword, std::string_view value) {
        value = value.substr(0, value.find('\0'));
        if (value.empty()) return *this;
        bytes_.append(keyword.substr(0, keyword.find('\0'))).push_back('\0');
        bytes_.append(value).push_back('\0');
        return *this;
    }

    // The list as VextalSeenCallsignUtf8 takes it.
    const char* Data() const { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }
    bool Empty() const { return bytes_.empty(); }

private:
    std::string bytes_;  // every keyword and every value followed by a NUL
};

// Empty texts are the defaults, as null ones are for VextalInitialize.
inline int32_t Initialize(std::string_view host = {}, std::string_view port = {}) {
    std::string hostText(host), portText(port);
    return VextalInitializeUtf8(hostText.c_str(), portText.c_str());
}

inline int32_t Report(const Information& remote, const Information& local = {},
                      uint32_t flags = VEXTAL_FLAG_ALWAYS) {
    return VextalSeenCallsignUtf8(remote.Data(), remote.Size(), local.Data(), local.Size(), flags);
}

inline int32_t Tickle() { return VextalTickle(); }

inline int32_t Uninitialize() { return VextalUninitialize(); }

// Waits no longer than most in all.
inline int32_t Uninitialize(std::chrono::milliseconds most) {
    auto count = most.count() < 0 ? 0 : most.count() > INT32_MAX ? INT32_MAX : most.count();
    return VextalUninitializeWithin(static_cast<int32_t>(count));
}

// The message on this thread's last call, whole; empty when it had none.
inline std::string Message() {
    std::string text(static_cast<size_t>(VextalGetInformationUtf8(nullptr, 0)), '\0');
    if (!text.empty()) VextalGetInformationUtf8(&text[0], static_cast<int32_t>(text.size() + 1));
    return text;
}

inline const char* ResultName(int32_t result) { return VextalResultName(result); }

}  // namespace vextal

#endif
