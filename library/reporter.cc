#include "reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "band.h"
#include "clock.h"
#include "info_reader.h"
#include "json_writer.h"
#include "random.h"
#include "utf.h"

namespace {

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

// "[::1]" is how IPv6 is written beside a port; the lookup wants it bare.
std::string Unbracketed(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// What a call does once it has changed the state: a failure there is no
// failure of the call, which did its job; it is told as reports that wait.
template <typename Step>
int32_t Afterwards(ReporterState& state, int32_t result, Step step) {
    try {
        return step();
    } catch (...) {
        // The message has room for this without allocating.
        state.message.assign("Out of memory while sending: what waits goes on a later call");
        return result;
    }
}

// "; 3 reports wait", "; 1 report waits", or nothing when none does.
std::string WaitNote(const Session& session) {
    size_t waiting = session.outbox.Waiting();
    if (waiting == 0) return {};
    return "; " + Plural(static_cast<int64_t>(waiting), "report") + (waiting == 1 ? " waits" : " wait");
}

// Why what was due could not go.
std::string WhyNot(const Session& session) {
    const Delivery& delivery = session.delivery;
    switch (delivery.Why()) {
        case Trouble::LookingUp:
            return "Looking up the address of " + delivery.Server() + WaitNote(session);
        case Trouble::NoAddress:
            return "No connection to " + delivery.Server() + ": " + delivery.Detail() + WaitNote(session);
        case Trouble::SendFailed:
            break;
    }
    return "Sending to " + delivery.Server() + " failed: " + delivery.Detail() + WaitNote(session);
}

void Join(std::string& message, const std::string& more) {
    if (more.empty()) return;
    if (!message.empty()) message += "; ";
    message += more;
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

// The local list is mostly the same from call to call: it is read again,
// and its station made the current one, only when its units change.
std::string ReadLocal(Session& session, const VextalChar* local) {
    LocalStation& known = session.local;
    if (known.known && SameList(known.units, local)) return {};
    InformationList list;
    std::string error = ReadInformationList(local, "Local information", list);
    if (!error.empty()) return error;
    const VextalChar* end = local;
    if (local != nullptr) {
        while (*end != 0) end += std::char_traits<VextalChar>::length(end) + 1;
        ++end;  // the NUL of the empty item that ends it
    }
    known.known = false;
    session.outbox.UseStation(StationJson(list));
    const Item* callsign = FindValue(list, "callsign");
    if (callsign != nullptr) {
        known.callsign.assign(callsign->units, callsign->length);
        known.callsignText = ItemText(*callsign);
    } else {
        known.callsign.clear();
        known.callsignText.clear();
    }
    known.unnamed = callsign == nullptr && list.count > 0;
    known.units.assign(local, end);
    known.known = true;
    return {};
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

// Up to 15 digits: hertz as the bands are told by.
bool WholeHertz(const Item& frequency) {
    if (frequency.length == 0 || frequency.length > 15) return false;
    for (size_t i = 0; i < frequency.length; ++i) {
        if (frequency.units[i] < '0' || frequency.units[i] > '9') return false;
    }
    return true;
}

// The band of the frequency, or the frequency itself when it is no number of
// hertz: the units of either make the field, so that the two agree.
void AddBand(Session& session, KeyHasher& hasher, const Item* frequency) {
    if (frequency == nullptr) {
        hasher.Field(nullptr, 0);
        return;
    }
    if (!WholeHertz(*frequency)) {
        hasher.Field(frequency->units, frequency->length, false);
        return;
    }
    auto& last = session.lastBand;
    char digits[16];
    for (size_t i = 0; i < frequency->length; ++i) digits[i] = static_cast<char>(frequency->units[i]);
    std::string_view given(digits, frequency->length);
    if (given != std::string_view(last.digits, last.length)) {
        std::copy(given.begin(), given.end(), last.digits);
        last.length = given.size();
        last.band = BandName(std::string_view(last.digits, last.length), last.scratch);
    }
    hasher.Field(last.band.data(), last.band.size());
}

// Local callsign, remote callsign, band, mode, and the tentative and test
// flags: a firm report after a tentative one, or a live one after a test,
// says more than the one before.
uint64_t DuplicateKey(Session& session, const Known& remote, uint32_t flags) {
    KeyHasher hasher;
    hasher.Field(session.local.callsign.data(), session.local.callsign.size(), true);
    hasher.Field(remote.callsign->units, remote.callsign->length, true);
    AddBand(session, hasher, remote.frequency);
    const Item* mode = remote.mode;
    hasher.Field(mode != nullptr ? mode->units : nullptr, mode != nullptr ? mode->length : 0, true);
    char doubts = static_cast<char>(flags & (FLAG_TENTATIVE | FLAG_TEST));
    hasher.Field(&doubts, 1);
    return hasher.Finish();
}

// What is wrong in a report that is taken all the same.
std::string Mistakes(const Session& session, const Known& remote) {
    std::string mistakes;
    if (session.local.unnamed) {
        mistakes = "Local information names no callsign: its reports go as from an anonymous station";
    }
    if (remote.frequency != nullptr && !WholeHertz(*remote.frequency)) {
        Join(mistakes, "Frequency '" + ItemText(*remote.frequency) +
                           "' is not a whole number of hertz (up to 15 digits): it tells reports apart as written");
    }
    return mistakes;
}

// As UTF-16 into a field of the record, cut to it, never between the
// halves of a pair; without allocating.
template <size_t kCapacity>
void CopyText(VextalChar (&field)[kCapacity], const std::string& text) {
    field[Utf8ToUtf16Into(text.data(), text.size(), field, kCapacity - 1)] = 0;
}

int32_t Clamp(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

uint32_t StoredTime(int64_t seconds) { return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, UINT32_MAX)); }

// The closing message, counts first, so that a short buffer keeps them.
int32_t Closing(const Session& session, int64_t mostMilliseconds, std::string& message) {
    const OutboxCounts& counts = session.outbox.Counts();
    const Delivery& delivery = session.delivery;
    int64_t sent = counts.sentLive + counts.sentTest;
    int64_t confirmed = counts.confirmedLive + counts.confirmedTest;
    int64_t unsent = static_cast<int64_t>(session.outbox.Waiting());
    bool confirming = delivery.Acknowledging() || confirmed > 0;
    int64_t unconfirmed = confirming ? sent - confirmed : 0;
    message = confirming || sent == 0 ? std::to_string(confirmed) + " confirmed" : "none confirmed";
    if (unconfirmed > 0) message += ", " + std::to_string(unconfirmed) + " sent but never confirmed";
    if (unsent > 0) message += ", " + std::to_string(unsent) + " not sent";
    // Dropped for room while the server could not keep up: lost, and said so.
    if (counts.dropped > 0) message += ", " + std::to_string(counts.dropped) + " dropped for room";
    message += ": sent " + Plural(sent, "report") + " in " + Plural(counts.sentDatagrams, "datagram") + " to " +
               delivery.Server();
    if (confirmed > 0 && !delivery.ConfirmedBy().empty() && delivery.ConfirmedBy() != delivery.Server()) {
        message += ", confirmed by " + delivery.ConfirmedBy();
    }
    if (!confirming && sent > 0) message += "; the server sent no acknowledgement";
    if (unsent > 0 || unconfirmed > 0) {
        if (delivery.Why() == Trouble::LookingUp) {
            message += "; its address was still being looked up";
        } else if (delivery.Why() == Trouble::NoAddress) {
            message += "; no connection to the server: " + delivery.Detail();
        } else if (!delivery.Detail().empty()) {
            message += "; the server reported: " + delivery.Detail();
        } else if (size_t held = delivery.HeldByServer(); held > 0) {
            message += "; the server held " + Plural(static_cast<int64_t>(held), "report") + " without committing";
        } else if (mostMilliseconds < kQuietMilliseconds) {
            message += "; the close was given " + std::to_string(mostMilliseconds) + " ms";
        } else {
            message += "; no confirmation came for " + std::to_string(kQuietMilliseconds / 1000) + " s";
        }
    }
    if (delivery.Ignored() > 0) message += "; " + Plural(delivery.Ignored(), "answer") + " ignored";
    return unsent == 0 && unconfirmed == 0 && counts.dropped == 0 ? VEXTAL_OK : VEXTAL_UNDELIVERED;
}

// What a report's flags word had beyond the bits that reports carry.
std::string UnknownFlags(uint32_t bits) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(bits));
    return std::string("Flags ") + hex + " are not known to this library: the report was taken without them";
}

}  // namespace

int32_t NotInitialized(ReporterState& state) {
    state.message = "The library is not initialized: call VextalInitialize first";
    return VEXTAL_NOT_INITIALIZED;
}

int32_t Initialize(ReporterState& state, const std::string* host, const std::string* port) {
    state.message.clear();
    std::string portText = port != nullptr && !port->empty() ? *port : kDefaultPort;
    std::string hostText = host != nullptr && !host->empty() ? Unbracketed(*host) : kDefaultHost;
    if (!ValidPort(portText)) {
        state.message = "Port '" + portText + "' is not a number from 1 to 65535";
        if (state.session != nullptr) state.message += "; still reporting to " + state.session->delivery.Server();
        return VEXTAL_BAD_ARGUMENT;
    }
    std::unique_ptr<Session> fresh;
    if (state.session == nullptr) {
        fresh = std::make_unique<Session>();
        // One session number for the run, whatever servers it goes to.
        uint64_t number = 0;
        while (number == 0) number = RandomBits();
        fresh->outbox.StartSession(number);
    }
    Session& session = fresh != nullptr ? *fresh : *state.session;
    session.delivery.SetServer(hostText, portText);
    if (fresh != nullptr) state.session = std::move(fresh);
    return Afterwards(state, VEXTAL_NOT_SENT_YET, [&]() -> int32_t {
        Delivery& delivery = session.delivery;
        // Said of a name whether or not its lookup has ended by now, so that
        // the message is the same from run to run.
        bool name = delivery.LookingUp();
        bool delivering = delivery.SendDue(Look::WhenLate) && delivery.SendWaiting(Flush::FullDatagrams);
        state.message = "Reporting to " + delivery.Server();
        if (name) {
            state.message += "; looking up its address";
        } else if (!delivery.Address().empty() && delivery.Address() != delivery.Server()) {
            state.message += " (" + delivery.Address() + ")";
        }
        if (!delivering || (!name && !delivery.Connected())) {
            Join(state.message, WhyNot(session));
            return VEXTAL_NOT_SENT_YET;
        }
        return VEXTAL_OK;
    });
}

int32_t Uninitialize(ReporterState& state, int64_t mostMilliseconds) {
    state.message.clear();
    if (state.session == nullptr) return NotInitialized(state);
    std::unique_ptr<Session> session = std::move(state.session);  // closed from here on, whatever happens
    try {
        session->delivery.Finish(std::min(kQuietMilliseconds, mostMilliseconds), mostMilliseconds);
        return Closing(*session, mostMilliseconds, state.message);
    } catch (...) {
        state.message.assign("Out of memory while closing: the reports not yet confirmed are lost");
        return VEXTAL_UNDELIVERED;
    }
}

int32_t SeenCallsign(ReporterState& state, const VextalChar* remote, const VextalChar* local, uint32_t flags) {
    state.message.clear();
    if (state.session == nullptr) return NotInitialized(state);
    Session& session = *state.session;
    uint32_t unknownFlags = flags & ~kKnownFlags;
    flags &= kKnownFlags;

    // Until the report is taken, nothing that a caller sees changes.
    InformationList remoteList;
    std::string error = ReadInformationList(remote, "Remote information", remoteList);
    if (error.empty()) error = ReadLocal(session, local);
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
        return VEXTAL_BAD_ARGUMENT;
    }
    size_t room = session.outbox.Room();
    if (room < kLeastReportBytes) {
        state.message = "The local information takes " + std::to_string(session.outbox.CurrentStation().size()) +
                        " bytes of a datagram's " + std::to_string(kMaxDatagramBytes) + ": no report fits beside it";
        return VEXTAL_TOO_LARGE;
    }
    // The key first, so that its slots in the duplicate table are on their
    // way to the cache while the report is written.
    uint64_t key = DuplicateKey(session, known, flags);
    PrefetchKey(session.duplicates, key);
    int64_t now = NowSeconds();
    char text[kMaxDatagramBytes];
    JsonWriter out{text, text + room};
    WriteReport(out, remoteList, *callsign, flags, now, session.middle);
    if (out.full) {
        state.message = "The report of " + ItemText(*callsign) + " does not fit a datagram of " +
                        std::to_string(kMaxDatagramBytes) + " bytes with its station, which takes " +
                        std::to_string(session.outbox.CurrentStation().size()) + " bytes";
        return VEXTAL_TOO_LARGE;
    }
    std::string mistakes = Mistakes(session, known);
    PrepareTable(session.duplicates);
    ForgetBefore(session.duplicates, now - kDuplicateSeconds + 1);
    int64_t when;
    bool duplicate = FindKey(session.duplicates, key, when);
    std::string duplicateNote;
    size_t length = static_cast<size_t>(out.at - text);
    char* kept = nullptr;
    if (duplicate) {
        duplicateNote = ItemText(*callsign) + " was reported " + std::to_string(now - when) +
                        " s ago; discarded as a duplicate";
    } else {
        kept = session.outbox.Reserve(length);
    }

    // Taken: from here on nothing fails the call.
    if (duplicate) {
        ++session.duplicatesDropped;
    } else {
        std::memcpy(kept, text, length);
        session.outbox.Take(length, StoredTime(now), (flags & FLAG_TEST) != 0);
        RememberKey(session.duplicates, key, now);
    }
    return Afterwards(state, duplicate ? VEXTAL_DUPLICATE : VEXTAL_NOT_SENT_YET, [&]() -> int32_t {
        if (!duplicate) session.localCallsign = session.local.callsignText;
        // A report is dropped for room below, or when a closed port's
        // refusal gives back reports that were out: either way the call
        // says so.
        int64_t droppedBefore = session.outbox.Counts().dropped;
        // Reports due go first, this one with them.
        bool delivering = session.delivery.SendDue(Look::WhenLate);
        if (duplicate) {
            state.message = duplicateNote;
            if (unknownFlags != 0) Join(state.message, UnknownFlags(unknownFlags));
            if (!delivering) Join(state.message, WhyNot(session));
            return VEXTAL_DUPLICATE;
        }
        if (session.delivery.Held() > kMaxBuffered) session.delivery.WaitForRoom();
        if (session.delivery.Held() > kMaxBuffered) session.outbox.DropOldestWaiting();
        // The report is kept whatever the sending meets: it goes on a later call.
        if (delivering) delivering = session.delivery.SendWaiting(Flush::FullDatagrams);
        int32_t result = VEXTAL_OK;
        if (session.outbox.Counts().dropped > droppedBefore) {
            state.message = "The buffer holds " + std::to_string(kMaxBuffered) + " reports; the oldest was discarded";
            result = VEXTAL_OLDEST_DROPPED;
        }
        if (!mistakes.empty()) {
            Join(state.message, mistakes);
            if (result == VEXTAL_OK) result = VEXTAL_DATA_MISTAKE;
        }
        if (unknownFlags != 0) {
            Join(state.message, UnknownFlags(unknownFlags));
            if (result == VEXTAL_OK) result = VEXTAL_UNKNOWN_FLAGS;
        }
        if (!delivering) {
            Join(state.message, WhyNot(session));
            if (result == VEXTAL_OK) result = VEXTAL_NOT_SENT_YET;
        }
        return result;
    });
}

int32_t Tickle(ReporterState& state) {
    state.message.clear();
    if (state.session == nullptr) return NotInitialized(state);
    Session& session = *state.session;
    return Afterwards(state, VEXTAL_NOT_SENT_YET, [&]() -> int32_t {
        if (session.delivery.SendDue(Look::Always)) return VEXTAL_OK;
        state.message = WhyNot(session);
        return VEXTAL_NOT_SENT_YET;
    });
}

int32_t GetStatistics(ReporterState& state, VextalStatisticsRecord* record, int32_t size) {
    state.message.clear();
    if (state.session == nullptr) return NotInitialized(state);
    if (record == nullptr) {
        state.message = "The statistics record is a null pointer";
        return VEXTAL_BAD_ARGUMENT;
    }
    if (size != static_cast<int32_t>(sizeof(StatisticsRecord))) {
        state.message = "The statistics record must be " + std::to_string(sizeof(StatisticsRecord)) +
                        " bytes, not " + std::to_string(size);
        return VEXTAL_BAD_ARGUMENT;
    }
    Session& session = *state.session;
    int32_t result = Afterwards(state, VEXTAL_NOT_SENT_YET, [&]() -> int32_t {
        if (session.delivery.SendDue(Look::WhenAcknowledging)) return VEXTAL_OK;
        state.message = WhyNot(session);
        return VEXTAL_NOT_SENT_YET;
    });
    const OutboxCounts& counts = session.outbox.Counts();
    const Delivery& delivery = session.delivery;
    int64_t now = NowSeconds();
    // Once the server acknowledges, what it confirmed; before, what went.
    bool confirming = delivery.Acknowledging();
    std::memset(record, 0, sizeof *record);
    CopyText(record->serverHost, delivery.Host());
    CopyText(record->serverPort, delivery.Port());
    CopyText(record->callsign, session.localCallsign);
    record->connected = delivery.Connected() ? 1 : 0;
    record->sent = Clamp(confirming ? counts.confirmedDatagrams : counts.sentDatagrams);
    record->buffered = Clamp(static_cast<int64_t>(session.outbox.Waiting() + (confirming ? session.outbox.OutReports() : 0)));
    record->discarded = Clamp(session.duplicatesDropped + counts.dropped);
    record->last = delivery.LastSent() < 0 ? -1 : Clamp(std::max<int64_t>(0, now - delivery.LastSent()));
    int64_t oldest = session.outbox.OldestWaitingTime();
    record->next = oldest < 0 ? -1 : Clamp(std::max<int64_t>(0, oldest + kMaxWaitSeconds - now));
    record->sentA = Clamp(confirming ? counts.confirmedLive : counts.sentLive);
    record->totalA = Clamp(counts.takenLive);
    record->sentB = Clamp(confirming ? counts.confirmedTest : counts.sentTest);
    record->totalB = Clamp(counts.takenTest);
    return result;
}
