// For tests: a console and a reply sink that write down, in one list and
// in order, what the collector printed, told and answered.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "console.h"
#include "receiver.h"

class RecordingConsole : public Console, public ReplySink {
public:
    std::vector<std::string> events;
    bool printing = true;  // false: the output fails, as a full disk would

    // "print K1 K2": the callsigns of the text lines printed.
    bool Print(std::string& lines) override {
        std::string event = "print";
        for (size_t at = 0; at < lines.size();) {
            size_t end = lines.find('\n', at);
            size_t word = at;
            for (int skip = 0; skip < 4; ++skip) word = lines.find(' ', word) + 1;
            event += " " + lines.substr(word, lines.find(' ', word) - word);
            at = end + 1;
        }
        lines.clear();
        if (!printing) return false;
        events.push_back(event);
        return true;
    }
    void Notice(std::string_view text) override { events.push_back("notice " + std::string(text)); }
    // "reply to 40001: {...}", by the port it went to.
    bool Reply(const sockaddr_storage& to, socklen_t, const LocalAddress&, std::string_view bytes) override {
        auto port = ntohs(reinterpret_cast<const sockaddr_in*>(&to)->sin_port);
        events.push_back("reply to " + std::to_string(port) + ": " + std::string(bytes));
        return true;
    }
    // The calls that sent answers, each with how many.
    std::vector<size_t> sends;
    size_t Send(const ReplyDatagram* replies, size_t count) override {
        sends.push_back(count);
        return ReplySink::Send(replies, count);
    }
    std::vector<std::string> Take() { return std::exchange(events, {}); }
};
