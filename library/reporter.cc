#include "reporter.h"

#include <algorithm>
#include <cstring>

#include "band.h"
#include "clock.h"
#include "datagram.h"
#include "utf.h"

namespace {

// host:port, with an IPv6 address in brackets as every tool writes it.
std::string Server(const ReporterState& state) {
    bool six = state.host.find(':') != std::string::npos;
    return (six ? "[" + state.host + "]:" : state.host + ":") + state.port;
}

bool ValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    int number = std::stoi(port);
    return number >= 1 && number <= 65535;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string Plural(int64_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// "; 3 reports wait", "; 1 report waits", or nothing when none does.
std::string WaitNote(const ReporterState& state) {
    if (state.waiting.empty()) return {};
    return "; " + Plural(static_cast<int64_t>(state.waiting.size()), "report") +
           (state.waiting.size() == 1 ? " waits" : " wait");
}

enum class Flush { FullDatagrams, Everything };

// Looks the server up and connects to it.
bool Connect(ReporterState& state) {
    state.lastConnect = NowSeconds();
    state.transport = OpenTransport(state.host, state.port, state.address, state.connectError);
    return state.transport != nullptr;
}

// The lookup or the network may fail for a while (a resolver not up yet, a
// link coming back), so without a socket it is tried again, but not at
// every call: a lookup can take the caller's thread for seconds.
bool Reconnect(ReporterState& state, bool whatever) {
    if (state.transport != nullptr) return true;
    if (!ValidPort(state.port)) return false;
    if (!whatever && NowSeconds() - state.lastConnect < kReconnectSeconds) return false;
    return Connect(state);
}

// The server refused the datagram sent last: its reports did not arrive, so
// they wait again, first, and count as unsent.
void TakeBackLastDatagram(ReporterState& state) {
    if (state.lastDatagram.empty()) return;
    --state.datagramsSent;
    for (auto report = state.lastDatagram.rbegin(); report != state.lastDatagram.rend(); ++report) {
        (report->test ? state.sentTest : state.sentLive)--;
        state.waiting.push_front(std::move(*report));
    }
    state.lastDatagram.clear();
    while (state.waiting.size() > kMaxBuffered) {
        state.waiting.pop_front();
        ++state.discarded;
    }
}

// Sends datagrams from the front of the queue: with FullDatagrams only those
// that no later report could join. Stops at the first send error, keeping its
// reports, and says so in the message.
bool SendWaiting(ReporterState& state, Flush how) {
    if (state.transport == nullptr && !state.waiting.empty()) {
        if (!Reconnect(state, false)) {
            state.message = "No connection to " + Server(state) + ": " + state.connectError + WaitNote(state);
            return false;
        }
        how = Flush::Everything;  // what waited for the connection goes now
    }
    while (state.transport != nullptr && !state.waiting.empty()) {
        std::shared_ptr<const std::string> station = state.waiting.front().station;  // the front goes below
        size_t bytes = EmptyDatagramBytes(*station), count = 0;
        while (count < state.waiting.size() && state.waiting[count].station == station) {
            size_t more = state.waiting[count].json.size() + (count == 0 ? 0 : 1);
            if (bytes + more > kMaxDatagramBytes) break;
            bytes += more;
            ++count;
        }
        if (how == Flush::FullDatagrams && count == state.waiting.size()) return true;
        auto first = state.waiting.begin();
        std::string datagram = AssembleDatagram(*station, first, first + static_cast<ptrdiff_t>(count),
                                                [](const WaitingReport& report) -> const std::string& {
                                                    return report.json;
                                                });
        SendResult result = SendDatagram(state.transport, datagram, state.sendError);
        if (result != SendResult::Sent) {
            if (result == SendResult::Refused) TakeBackLastDatagram(state);
            state.message = "Sending to " + Server(state) + " failed: " + state.sendError + WaitNote(state);
            return false;
        }
        ++state.datagramsSent;
        state.lastSent = NowSeconds();
        state.lastDatagram.clear();
        for (size_t i = 0; i < count; ++i) {
            (state.waiting.front().test ? state.sentTest : state.sentLive)++;
            state.lastDatagram.push_back(std::move(state.waiting.front()));
            state.waiting.pop_front();
        }
    }
    return true;
}

// What every call does first: send what has waited long enough, or
// whatever waits once a lost connection is made again.
bool SendDue(ReporterState& state) {
    if (state.waiting.empty()) return true;
    if (state.transport != nullptr && NowSeconds() - state.waiting.front().time < kMaxWaitSeconds) return true;
    return SendWaiting(state, Flush::Everything);
}

void ForgetOldCallsigns(ReporterState& state, int64_t now) {
    while (!state.rememberedOrder.empty() &&
           (now - state.rememberedOrder.front().first >= kDuplicateSeconds ||
            state.rememberedOrder.size() > kMaxRemembered)) {
        state.remembered.erase(state.rememberedOrder.front().second);
        state.rememberedOrder.pop_front();
    }
}

// The local list is mostly the same from call to call: it is read again
// only when its units change.
std::string ReadLocal(ReporterState& state, const VextalChar* local) {
    LocalStation& known = state.local;
    const VextalChar* end = local;
    if (local != nullptr) {
        while (*end != 0) end += std::char_traits<VextalChar>::length(end) + 1;
        ++end;  // the NUL of the empty item that ends it
    }
    size_t length = static_cast<size_t>(end - local);
    if (known.station != nullptr && known.units.compare(0, known.units.npos, local, length) == 0) return {};
    Pairs pairs;
    std::string error = ReadInformationList(local, "Local information", pairs);
    if (!error.empty()) return error;
    const std::string* callsign = FindValue(pairs, "callsign");
    known.callsign = callsign != nullptr ? *callsign : "";
    known.station = std::make_shared<const std::string>(StationJson(pairs));
    known.units.assign(local, end);
    return {};
}

int32_t NotInitialized(ReporterState& state) {
    state.message = "The library is not initialized: call VextalInitialize first";
    return -1;
}

void CopyText(VextalChar* field, size_t capacity, const std::string& text) {
    std::basic_string<VextalChar> units = Utf8ToUtf16(text.data(), text.size());
    size_t length = std::min(units.size(), capacity - 1);
    std::copy_n(units.data(), length, field);
    field[length] = 0;
}

int32_t Clamp(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Local callsign, remote callsign, band and mode, each led by its length, so
// that no two different sets of them make the same key.
std::string DuplicateKey(const std::string& local, const std::string& remote, const Pairs& pairs) {
    const std::string* frequency = FindValue(pairs, "frequency");
    const std::string* mode = FindValue(pairs, "mode");
    char scratch[24];
    std::string localUpper = Upper(local), remoteUpper = Upper(remote), modeUpper = Upper(mode ? *mode : "");
    std::string key;
    for (std::string_view field :
         {std::string_view(localUpper), std::string_view(remoteUpper),
          BandName(frequency != nullptr ? *frequency : std::string_view(), scratch), std::string_view(modeUpper)}) {
        key += std::to_string(field.size());
        key += ':';
        key += field;
    }
    return key;
}

// "[::1]" is how IPv6 is written beside a port; the lookup wants it bare.
std::string Unbracketed(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

int32_t Initialize(ReporterState& state, const std::string* host, const std::string* port) {
    state.message.clear();
    state.initialized = true;
    state.host = host != nullptr && !host->empty() ? Unbracketed(*host) : kDefaultHost;
    state.port = port != nullptr && !port->empty() ? *port : kDefaultPort;
    if (state.transport != nullptr) {
        // What the old server made of the last datagram is asked before its
        // socket goes: what it refused waits again, for the new one.
        std::string refusal;
        if (CheckTransport(state.transport, refusal) == SendResult::Refused) TakeBackLastDatagram(state);
        CloseTransport(state.transport);
        state.transport = nullptr;
    }
    state.lastDatagram.clear();
    state.address.clear();
    std::string waits = WaitNote(state);
    if (!ValidPort(state.port)) {
        state.message = "Port '" + state.port + "' is not a number from 1 to 65535" + waits;
        return -1;
    }
    if (!Connect(state)) {
        state.message = "Cannot reach host '" + state.host + "' port " + state.port + ": " + state.connectError + waits;
        return -2;
    }
    state.message = "Reporting to " + Server(state);
    if (state.address != Server(state)) state.message += " (" + state.address + ")";
    if (!SendDue(state) || !SendWaiting(state, Flush::FullDatagrams)) return -3;
    return 0;
}

int32_t Uninitialize(ReporterState& state) {
    state.message.clear();
    if (!state.initialized) return NotInitialized(state);
    // A failed send may be the system reporting on an earlier datagram, so
    // the waiting reports get a second chance before they are given up; and
    // what the last datagram met is asked for before the socket goes.
    std::string failure;
    Reconnect(state, true);  // a last try, however recent the one before
    if (!SendWaiting(state, Flush::Everything)) {
        failure = state.sendError;
        SendWaiting(state, Flush::Everything);
    }
    std::string pending;
    SendResult last = state.transport != nullptr ? CheckTransport(state.transport, pending) : SendResult::Sent;
    if (last == SendResult::Refused) TakeBackLastDatagram(state);
    if (last != SendResult::Sent && failure.empty()) failure = pending;
    int64_t reports = state.sentLive + state.sentTest;
    state.message = "Sent " + Plural(reports, "report") + " in " + Plural(state.datagramsSent, "datagram") +
                    " to " + Server(state);
    if (!failure.empty()) state.message += "; the server reported: " + failure;
    if (!state.waiting.empty()) {
        state.message += "; " + Plural(static_cast<int64_t>(state.waiting.size()), "report") +
                         " could not be sent";
        if (state.transport == nullptr) state.message += ": no connection to the server";
    }
    int32_t result = failure.empty() && state.waiting.empty() ? 0 : -1;
    if (state.transport != nullptr) CloseTransport(state.transport);
    std::string message = std::move(state.message);
    state = ReporterState{};
    state.message = std::move(message);
    return result;
}

int32_t SeenCallsign(ReporterState& state, const VextalChar* remote, const VextalChar* local,
                     uint32_t flags) {
    state.message.clear();
    if (!state.initialized) return NotInitialized(state);
    // Reports due go before this one is taken; if they cannot, it waits with them.
    bool delivering = SendDue(state);
    std::string delivery = state.message;

    Pairs remotePairs;
    std::string error = ReadInformationList(remote, "Remote information", remotePairs);
    if (error.empty()) error = ReadLocal(state, local);
    const std::string* callsign = FindValue(remotePairs, "callsign");
    if (error.empty() && (callsign == nullptr || callsign->empty())) {
        error = "Remote information names no callsign";
    }
    if (error.empty()) {
        std::basic_string<VextalChar> units = Utf8ToUtf16(callsign->data(), callsign->size());
        if (units.size() > kMaxCallsignLength) {
            error = "Callsign '" + *callsign + "' is longer than " + std::to_string(kMaxCallsignLength) +
                    " characters";
        }
    }
    if (!error.empty()) {
        state.message = error;
        return -2;
    }

    int64_t now = NowSeconds();
    std::string key = DuplicateKey(state.local.callsign, *callsign, remotePairs);
    ForgetOldCallsigns(state, now);
    auto seen = state.remembered.find(key);
    if (seen != state.remembered.end()) {
        ++state.discarded;
        state.message = *callsign + " was reported " + std::to_string(now - seen->second) +
                        " s ago; discarded as a duplicate";
        return kDuplicate;
    }

    std::string report = ReportJson(remotePairs, *callsign, flags, now);
    if (EmptyDatagramBytes(*state.local.station) + report.size() > kMaxDatagramBytes) {
        state.message = "The report of " + *callsign + " does not fit a datagram of " +
                        std::to_string(kMaxDatagramBytes) + " bytes";
        return -3;
    }

    state.localCallsign = state.local.callsign;
    state.remembered.emplace(key, now);
    state.rememberedOrder.emplace_back(now, std::move(key));
    ForgetOldCallsigns(state, now);
    bool test = (flags & FLAG_TEST) != 0;
    (test ? state.totalTest : state.totalLive)++;
    int32_t result = 0;
    std::string dropped;
    if (state.waiting.size() == kMaxBuffered) {
        ++state.discarded;
        state.waiting.pop_front();
        dropped = "The buffer holds " + std::to_string(kMaxBuffered) + " reports; the oldest was discarded";
        result = kOldestDropped;
    }
    state.waiting.push_back({state.local.station, std::move(report), now, test});
    // The report is kept whatever the sending meets: it goes on a later call.
    if (delivering) delivering = SendWaiting(state, Flush::FullDatagrams);
    else state.message = delivery;
    if (!delivering && result == 0) result = kNotSentYet;
    if (!dropped.empty()) state.message = delivering ? dropped : dropped + "; " + state.message;
    return result;
}

int32_t Tickle(ReporterState& state) {
    state.message.clear();
    if (!state.initialized) return NotInitialized(state);
    return SendDue(state) ? 0 : -1;
}

int32_t GetStatistics(ReporterState& state, StatisticsRecord* record, int32_t size) {
    state.message.clear();
    if (!state.initialized) return NotInitialized(state);
    if (record == nullptr || size != static_cast<int32_t>(sizeof(StatisticsRecord))) {
        state.message = "The statistics record must be " + std::to_string(sizeof(StatisticsRecord)) +
                        " bytes, not " + std::to_string(size) + (record == nullptr ? " at null" : "");
        return -1;
    }
    int32_t result = SendDue(state) ? 0 : -2;
    int64_t now = NowSeconds();
    std::memset(record, 0, sizeof *record);
    CopyText(record->serverHost, std::size(record->serverHost), state.host);
    CopyText(record->serverPort, std::size(record->serverPort), state.port);
    CopyText(record->callsign, std::size(record->callsign), state.localCallsign);
    record->connected = state.transport != nullptr ? 1 : 0;
    record->sent = Clamp(state.datagramsSent);
    record->buffered = static_cast<int32_t>(state.waiting.size());
    record->discarded = Clamp(state.discarded);
    record->last = state.lastSent < 0 ? -1 : Clamp(std::max<int64_t>(0, now - state.lastSent));
    record->next = state.waiting.empty()
                       ? -1
                       : Clamp(std::max<int64_t>(0, state.waiting.front().time + kMaxWaitSeconds - now));
    record->sentA = Clamp(state.sentLive);
    record->totalA = Clamp(state.totalLive);
    record->sentB = Clamp(state.sentTest);
    record->totalB = Clamp(state.totalTest);
    return result;
}
