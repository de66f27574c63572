#include "reporter.h"

#include <algorithm>
#include <cstring>

#include "band.h"
#include "clock.h"
#include "datagram.h"
#include "delivery.h"
#include "random.h"
#include "utf.h"

namespace {

// Stations whose reports have all gone are forgotten, but the current one.
void ForgetStations(ReporterState& state) {
    while (state.stations.size() > 1 && state.stations.front().reports == 0) state.stations.pop_front();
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
        if (!state.stations.empty() && state.stations.back().reports == 0) {
            // The current station took no report (its reports were refused):
            // it is kept for no one, and gives its number to the next.
            state.stations.back().json = std::move(json);
        } else {
            state.stations.push_back({state.nextStation++, std::move(json)});
        }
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

std::string Plural(int64_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

bool ValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    int number = std::stoi(port);
    return number >= 1 && number <= 65535;
}

Station& StationOf(ReporterState& state, uint32_t number) {
    return state.stations[number - state.stations.front().number];
}

const Station& StationOf(const ReporterState& state, uint32_t number) {
    return state.stations[number - state.stations.front().number];
}

void RemoveReport(ReporterState& state, size_t index) {
    uint32_t number = state.queue[index].station;
    state.queueBytes -= state.queue[index].length;
    if (index == 0) {
        state.queue.PopFront();
    } else {
        state.queue.Erase(index);
    }
    --StationOf(state, number).reports;
    ForgetStations(state);
}

int32_t Initialize(ReporterState& state, const std::string* host, const std::string* port) {
    state.message.clear();
    state.initialized = true;
    // One session for the run, whatever servers it goes to.
    while (state.session == 0) state.session = RandomBits();
    state.host = host != nullptr && !host->empty() ? Unbracketed(*host) : kDefaultHost;
    state.port = port != nullptr && !port->empty() ? *port : kDefaultPort;
    // What the old server made of the datagrams out is asked before its
    // socket goes: what it refused or did not confirm waits again, for the new one.
    LeaveServer(state);
    if (state.transport != nullptr) {
        CloseTransport(state.transport);
        state.transport = nullptr;
    }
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
    if (!SendDue(state, Look::WhenLate) || !SendWaiting(state, Flush::FullDatagrams)) return -3;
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
    std::string unconfirmed = AwaitConfirmation(state);
    if (failure.empty()) failure = unconfirmed;
    std::string pending;
    if (CheckRefusal(state, pending) != SendResult::Sent && failure.empty()) failure = pending;
    int64_t reports = state.sentLive + state.sentTest;
    state.message = "Sent " + Plural(reports, "report") + " in " + Plural(state.datagramsSent, "datagram") +
                    " to " + Server(state);
    int64_t confirmed = state.confirmedLive + state.confirmedTest;
    bool allConfirmed = !state.acknowledging || confirmed == reports;
    if (state.acknowledging) {
        state.message += ": " + std::to_string(confirmed) + " confirmed";
        if (!allConfirmed) state.message += ", " + std::to_string(reports - confirmed) + " sent but never confirmed";
    } else if (reports > 0) {
        // Handed to the network is all that can be said of them.
        state.message += "; none confirmed: the server sent no acknowledgement";
    }
    if (!failure.empty()) state.message += "; the server reported: " + failure;
    size_t waiting = Waiting(state);
    if (waiting > 0) {
        state.message += "; " + Plural(static_cast<int64_t>(waiting), "report") + " could not be sent";
        if (state.transport == nullptr) state.message += ": no connection to the server";
    }
    if (state.ignoredAcknowledgements > 0) {
        state.message += "; " + Plural(state.ignoredAcknowledgements, "acknowledgement") + " ignored";
    }
    int32_t result = (failure.empty() || state.acknowledging) && waiting == 0 && allConfirmed ? 0 : -1;
    if (state.transport != nullptr) CloseTransport(state.transport);
    std::string message = std::move(state.message);
    state = ReporterState{};
    state.message = std::move(message);
    return result;
}

namespace {

// The buffer is full and the server acknowledges: it is alive, only slower
// than the caller, so the caller waits a little for room rather than losing
// the oldest report.
void WaitForRoom(ReporterState& state) {
    int64_t deadline = NowMilliseconds() + kBackPressureMilliseconds;
    while (Buffered(state) >= kMaxBuffered && state.acknowledging && state.transport != nullptr) {
        SendDue(state, Look::Always);
        SendWaiting(state, Flush::FullDatagrams);
        int64_t now = NowMilliseconds();
        if (Buffered(state) < kMaxBuffered || now >= deadline) return;
        WatchTheServer(state, std::min<int64_t>(deadline - now, 20));
    }
}

}  // namespace

int32_t SeenCallsign(ReporterState& state, const VextalChar* remote, const VextalChar* local,
                     uint32_t flags) {
    state.message.clear();
    if (!state.initialized) return NotInitialized(state);
    // Reports due go before this one is taken; if they cannot, it waits with them.
    bool delivering = SendDue(state, Look::WhenLate);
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
    if (Buffered(state) > kMaxBuffered) WaitForRoom(state);
    if (Buffered(state) > kMaxBuffered) {
        RemoveReport(state, state.flight.Reports());  // the oldest that has not gone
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
    return SendDue(state, Look::Always) ? 0 : -1;
}

int32_t GetStatistics(ReporterState& state, StatisticsRecord* record, int32_t size) {
    state.message.clear();
    if (!state.initialized) return NotInitialized(state);
    if (record == nullptr || size != static_cast<int32_t>(sizeof(StatisticsRecord))) {
        state.message = "The statistics record must be " + std::to_string(sizeof(StatisticsRecord)) +
                        " bytes, not " + std::to_string(size) + (record == nullptr ? " at null" : "");
        return -1;
    }
    int32_t result = SendDue(state, Look::WhenAcknowledging) ? 0 : -2;
    int64_t now = NowSeconds();
    bool confirming = state.acknowledging;
    std::memset(record, 0, sizeof *record);
    CopyText(record->serverHost, std::size(record->serverHost), state.host);
    CopyText(record->serverPort, std::size(record->serverPort), state.port);
    CopyText(record->callsign, std::size(record->callsign), state.localCallsign);
    record->connected = state.transport != nullptr ? 1 : 0;
    record->sent = Clamp(confirming ? state.confirmedDatagrams : state.datagramsSent);
    record->buffered = static_cast<int32_t>(Buffered(state));
    record->discarded = Clamp(state.discarded);
    record->last = state.lastSent < 0 ? -1 : Clamp(std::max<int64_t>(0, now - state.lastSent));
    record->next = Waiting(state) == 0 ? -1
                                       : Clamp(std::max<int64_t>(0, state.queue[state.flight.Reports()].time +
                                                                         kMaxWaitSeconds - now));
    record->sentA = Clamp(confirming ? state.confirmedLive : state.sentLive);
    record->totalA = Clamp(state.totalLive);
    record->sentB = Clamp(confirming ? state.confirmedTest : state.sentTest);
    record->totalB = Clamp(state.totalTest);
    return result;
}
