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

std::string Plural(int64_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Reports taken and not yet sent: those behind the datagram sent last.
size_t Waiting(const ReporterState& state) { return state.queue.size() - state.handedOver; }

// "; 3 reports wait", "; 1 report waits", or nothing when none does.
std::string WaitNote(const ReporterState& state) {
    size_t waiting = Waiting(state);
    if (waiting == 0) return {};
    return "; " + Plural(static_cast<int64_t>(waiting), "report") + (waiting == 1 ? " waits" : " wait");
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

Station& StationOf(ReporterState& state, uint32_t number) {
    return state.stations[number - state.stations.front().number];
}

// Stations whose reports have all gone are forgotten, but the current one.
void ForgetStations(ReporterState& state) {
    while (state.stations.size() > 1 && state.stations.front().reports == 0) state.stations.pop_front();
}

void Remove(ReporterState& state, size_t index) {
    uint32_t number = state.queue[index].station;
    state.queueBytes -= state.queue[index].length;
    if (index < state.handedOver) state.handedOverBytes -= state.queue[index].length;
    if (index == 0) {
        state.queue.PopFront();
    } else {
        state.queue.Erase(index);
    }
    --StationOf(state, number).reports;
    ForgetStations(state);
}

void CountSent(ReporterState& state, size_t count, int64_t sign) {
    for (size_t i = 0; i < count; ++i) (state.queue[i].test ? state.sentTest : state.sentLive) += sign;
}

// The server refused the datagram sent last: its reports did not arrive, so
// they wait again, first, and count as unsent.
void TakeBackLastDatagram(ReporterState& state) {
    if (state.handedOver == 0) return;
    --state.datagramsSent;
    CountSent(state, state.handedOver, -1);
    state.handedOver = 0;
    state.handedOverBytes = 0;
    while (state.queue.size() > kMaxBuffered) {
        Remove(state, 0);
        ++state.discarded;
    }
}

// The datagram sent last met no refusal: its reports are done with.
void ForgetLastDatagram(ReporterState& state) {
    for (; state.handedOver > 0; --state.handedOver) Remove(state, 0);
}

// Sends datagrams from the front of the waiting reports: with FullDatagrams
// only those that no later report could join. Stops at the first send error,
// keeping its reports, and says so in the message.
bool SendWaiting(ReporterState& state, Flush how) {
    if (state.transport == nullptr && Waiting(state) > 0) {
        if (!Reconnect(state, false)) {
            state.message = "No connection to " + Server(state) + ": " + state.connectError + WaitNote(state);
            return false;
        }
        how = Flush::Everything;  // what waited for the connection goes now
    }
    ReportQueue& queue = state.queue;
    while (state.transport != nullptr && Waiting(state) > 0) {
        size_t first = state.handedOver;
        uint32_t number = queue[first].station;
        const std::string& station = StationOf(state, number).json;
        // Station numbers grow along the queue: when the last report is the
        // first one's station, all are, and when their sum fits, nothing is full.
        size_t waitingBytes = state.queueBytes - state.handedOverBytes + Waiting(state) - 1;
        if (how == Flush::FullDatagrams && queue[queue.size() - 1].station == number &&
            EmptyDatagramBytes(station) + waitingBytes <= kMaxDatagramBytes) {
            return true;
        }
        size_t bytes = EmptyDatagramBytes(station), count = 0;
        while (first + count < queue.size() && queue[first + count].station == number) {
            size_t more = queue[first + count].length + (count == 0 ? 0 : 1);
            if (bytes + more > kMaxDatagramBytes) break;
            bytes += more;
            ++count;
        }
        if (how == Flush::FullDatagrams && first + count == queue.size()) return true;
        StartDatagram(state.datagram, station);
        for (size_t i = 0; i < count; ++i) AddReport(state.datagram, queue.Text(queue[first + i]), i == 0);
        FinishDatagram(state.datagram);
        SendResult result = SendDatagram(state.transport, state.datagram, state.sendError);
        if (result != SendResult::Sent) {
            if (result == SendResult::Refused) TakeBackLastDatagram(state);
            state.message = "Sending to " + Server(state) + " failed: " + state.sendError + WaitNote(state);
            return false;
        }
        ++state.datagramsSent;
        state.lastSent = NowSeconds();
        ForgetLastDatagram(state);
        state.handedOver = count;
        state.handedOverBytes = 0;
        for (size_t i = 0; i < count; ++i) state.handedOverBytes += queue[i].length;
        CountSent(state, count, 1);
    }
    return true;
}

// What every call does first: send what has waited long enough, or
// whatever waits once a lost connection is made again.
bool SendDue(ReporterState& state) {
    if (Waiting(state) == 0) return true;
    int64_t oldest = state.queue[state.handedOver].time;
    if (state.transport != nullptr && NowSeconds() - oldest < kMaxWaitSeconds) return true;
    return SendWaiting(state, Flush::Everything);
}

// Whether list is the units of the list read last, through the NUL of the
// empty item that ends both. Where they agree the end of one is the end of
// the other, so list is not read beyond its own.
bool SameList(const std::basic_string<VextalChar>& units, const VextalChar* list) {
    if (list == nullptr) return units.empty();
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] != list[i]) return false;
    }
    return !units.empty();
}

// The local list is mostly the same from call to call: it is read again
// only when its units change.
std::string ReadLocal(ReporterState& state, const VextalChar* local) {
    LocalStation& known = state.local;
    if (known.known && SameList(known.units, local)) return {};
    const VextalChar* end = local;
    if (local != nullptr) {
        while (*end != 0) end += std::char_traits<VextalChar>::length(end) + 1;
        ++end;  // the NUL of the empty item that ends it
    }
    InformationList list;
    std::string error = ReadInformationList(local, "Local information", list);
    if (!error.empty()) return error;
    const Item* callsign = FindValue(list, "callsign");
    if (callsign != nullptr) {
        known.callsign.assign(callsign->units, callsign->length);
        known.callsignText = ItemText(*callsign);
    } else {
        known.callsign.clear();
        known.callsignText.clear();
    }
    std::string json = StationJson(list);
    if (state.stations.empty() || state.stations.back().json != json) {
        state.stations.push_back({state.nextStation++, std::move(json)});
        ForgetStations(state);
    }
    known.units.assign(local, end);
    known.known = true;
    return {};
}

// The band of the frequency, or the frequency itself when it is no number of
// hertz: the units of either make the field, so that the two agree.
void AddBand(ReporterState& state, KeyHasher& hasher, const Item* frequency) {
    if (frequency == nullptr) {
        hasher.Field(nullptr, 0);
        return;
    }
    char digits[16];
    bool number = frequency->length < sizeof digits;
    for (size_t i = 0; number && i < frequency->length; ++i) {
        number = frequency->units[i] >= '0' && frequency->units[i] <= '9';
        digits[i] = static_cast<char>(frequency->units[i]);
    }
    if (!number) {
        hasher.Field(frequency->units, frequency->length, false);
        return;
    }
    auto& last = state.lastBand;
    std::string_view given(digits, frequency->length);
    if (given != std::string_view(last.digits, last.length)) {
        std::copy(given.begin(), given.end(), last.digits);
        last.length = given.size();
        last.band = BandName(std::string_view(last.digits, last.length), last.scratch);
    }
    hasher.Field(last.band.data(), last.band.size());
}

// The values of the keywords that the library itself looks at, in one pass.
struct Known {
    const Item* callsign = nullptr;
    const Item* frequency = nullptr;
    const Item* mode = nullptr;
};

Known FindKnown(const InformationList& list) {
    Known known;
    for (size_t i = 0; i < list.count; i += 2) {
        const Item& keyword = list.items[i];
        const Item* value = &list.items[i + 1];
        if (keyword.length == 8 && IsKeyword(keyword, "callsign")) known.callsign = value;
        else if (keyword.length == 9 && IsKeyword(keyword, "frequency")) known.frequency = value;
        else if (keyword.length == 4 && IsKeyword(keyword, "mode")) known.mode = value;
    }
    return known;
}

// Local callsign, remote callsign, band and mode.
uint64_t DuplicateKey(ReporterState& state, const Known& remote) {
    KeyHasher hasher;
    hasher.Field(state.local.callsign.data(), state.local.callsign.size(), true);
    hasher.Field(remote.callsign->units, remote.callsign->length, true);
    AddBand(state, hasher, remote.frequency);
    const Item* mode = remote.mode;
    hasher.Field(mode != nullptr ? mode->units : nullptr, mode != nullptr ? mode->length : 0, true);
    return hasher.Finish();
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

uint32_t StoredTime(int64_t seconds) { return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, UINT32_MAX)); }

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
    ForgetLastDatagram(state);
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
    if (Waiting(state) > 0) Reconnect(state, true);  // a last try, however recent the one before
    if (!SendWaiting(state, Flush::Everything)) {
        if (state.transport != nullptr) failure = state.sendError;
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
    size_t waiting = Waiting(state);
    if (waiting > 0) {
        state.message += "; " + Plural(static_cast<int64_t>(waiting), "report") + " could not be sent";
        if (state.transport == nullptr) state.message += ": no connection to the server";
    }
    int32_t result = failure.empty() && waiting == 0 ? 0 : -1;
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

    InformationList remoteList;
    std::string error = ReadInformationList(remote, "Remote information", remoteList);
    if (error.empty()) error = ReadLocal(state, local);
    Known known = FindKnown(remoteList);
    const Item* callsign = known.callsign;
    if (error.empty() && (callsign == nullptr || callsign->length == 0)) {
        error = "Remote information names no callsign";
    }
    if (error.empty() && callsign->length > kMaxCallsignLength) {
        error = "Callsign '" + ItemText(*callsign) + "' is longer than " + std::to_string(kMaxCallsignLength) +
                " characters";
    }
    if (!error.empty()) {
        state.message = error;
        return -2;
    }

    int64_t now = NowSeconds();
    uint64_t key = DuplicateKey(state, known);
    ForgetBefore(state.duplicates, now - kDuplicateSeconds + 1);
    int64_t when;
    if (FindKey(state.duplicates, key, when)) {
        ++state.discarded;
        state.message = ItemText(*callsign) + " was reported " + std::to_string(now - when) +
                        " s ago; discarded as a duplicate";
        return kDuplicate;
    }

    // The report is written where it will wait, and taken only if it fits a
    // datagram with its station.
    Station& station = state.stations.back();
    size_t room = kMaxDatagramBytes - std::min(kMaxDatagramBytes, EmptyDatagramBytes(station.json));
    char* text = state.queue.Reserve(room);
    JsonWriter out{text, text + room};
    WriteReport(out, remoteList, *callsign, flags, now, state.middle);
    if (out.full) {
        state.message = "The report of " + ItemText(*callsign) + " does not fit a datagram of " +
                        std::to_string(kMaxDatagramBytes) + " bytes";
        return -3;
    }
    bool test = (flags & FLAG_TEST) != 0;
    state.queue.Commit(static_cast<size_t>(out.at - text), StoredTime(now), station.number, test);
    state.queueBytes += static_cast<size_t>(out.at - text);
    ++station.reports;
    state.localCallsign = state.local.callsignText;
    RememberKey(state.duplicates, key, now);
    (test ? state.totalTest : state.totalLive)++;

    int32_t result = 0;
    std::string dropped;
    if (Waiting(state) > kMaxBuffered) {
        Remove(state, state.handedOver);
        ++state.discarded;
        dropped = "The buffer holds " + std::to_string(kMaxBuffered) + " reports; the oldest was discarded";
        result = kOldestDropped;
    }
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
    record->buffered = static_cast<int32_t>(Waiting(state));
    record->discarded = Clamp(state.discarded);
    record->last = state.lastSent < 0 ? -1 : Clamp(std::max<int64_t>(0, now - state.lastSent));
    record->next = Waiting(state) == 0
                       ? -1
                       : Clamp(std::max<int64_t>(0, state.queue[state.handedOver].time + kMaxWaitSeconds - now));
    record->sentA = Clamp(state.sentLive);
    record->totalA = Clamp(state.totalLive);
    record->sentB = Clamp(state.sentTest);
    record->totalB = Clamp(state.totalTest);
    return result;
}
