#include "delivery.h"

#include <algorithm>

#include "acknowledgement.h"
#include "clock.h"
#include "datagram.h"
#include "reporter.h"

namespace {

// How soon after the last look at what the server sent a look must come for
// the acknowledgements it reads to time the round trip.
constexpr int64_t kTimedLookMilliseconds = 10;

// Counts the live and test reports of count records from first.
void CountReports(const ReporterState& state, size_t first, size_t count, int64_t& live, int64_t& test) {
    live = test = 0;
    for (size_t i = first; i < first + count; ++i) (state.queue[i].test ? test : live)++;
}

size_t RecordBytes(const ReporterState& state, size_t first, size_t count) {
    size_t bytes = 0;
    for (size_t i = first; i < first + count; ++i) bytes += state.queue[i].length;
    return bytes;
}

// The datagram of the reports from first on, as many of one station as fit
// with a sequence number of so many digits.
size_t Compose(const ReporterState& state, size_t first, size_t digits) {
    const ReportQueue& queue = state.queue;
    uint32_t number = queue[first].station;
    size_t bytes = EmptyDatagramBytes(StationOf(state, number).json, digits);
    size_t count = 0;
    while (first + count < queue.size() && queue[first + count].station == number) {
        size_t more = queue[first + count].length + (count == 0 ? 0 : 1);
        if (bytes + more > kMaxDatagramBytes) break;
        bytes += more;
        ++count;
    }
    return count;
}

void Assemble(ReporterState& state, uint64_t sequence, size_t first, size_t count) {
    ReportQueue& queue = state.queue;
    StartDatagram(state.datagram, state.session, sequence, StationOf(state, queue[first].station).json);
    for (size_t i = 0; i < count; ++i) AddReport(state.datagram, queue.Text(queue[first + i]), i == 0);
    FinishDatagram(state.datagram);
}

// The oldest datagram out leaves the flight with its reports: acknowledged,
// or, before the server has acknowledged anything, handed over.
void ReleaseFront(ReporterState& state) {
    size_t reports = state.flight[0].reports;
    state.flightBytes -= RecordBytes(state, 0, reports);
    state.flight.PopFront();
    for (size_t i = 0; i < reports; ++i) RemoveReport(state, 0);
}

void ReleaseAcknowledged(ReporterState& state) {
    while (!state.flight.empty() && state.flight[0].acknowledged) ReleaseFront(state);
}

// The datagram sent last goes back to waiting, first in line, unsent.
void TakeBackNewest(ReporterState& state) {
    size_t index = state.flight.size() - 1;
    const InFlight& newest = state.flight[index];
    size_t first = FlightOffset(state, index);
    int64_t live, test;
    CountReports(state, first, newest.reports, live, test);
    --state.datagramsSent;
    state.sentLive -= live;
    state.sentTest -= test;
    state.flightBytes -= RecordBytes(state, first, newest.reports);
    state.flight.PopBack();
}

// The server refused the datagram sent last: its reports did not arrive, so
// they wait again, first, and count as unsent. Once the server acknowledges,
// what it did not take is sent again anyway.
void TakeBackRefused(ReporterState& state) {
    if (state.acknowledging || state.flight.empty() || state.flight[state.flight.size() - 1].acknowledged) return;
    TakeBackNewest(state);
    while (Waiting(state) > kMaxBuffered) {
        RemoveReport(state, state.flight.Reports());
        ++state.discarded;
    }
}

void Confirm(ReporterState& state, size_t index, int64_t now, bool timed) {
    if (!state.flight.Acknowledge(index, now, timed)) return;
    int64_t live, test;
    CountReports(state, FlightOffset(state, index), state.flight[index].reports, live, test);
    ++state.confirmedDatagrams;
    state.confirmedLive += live;
    state.confirmedTest += test;
}

// Reads what the server sent: acknowledgements of this session's datagrams
// out are taken, anything else is counted and left. False on a refusal or
// an error, which the message tells.
bool ReadAcknowledgements(ReporterState& state) {
    char buffer[kMaxDatagramBytes + 1];
    Acknowledgement acknowledgement;
    // What is read now came since the last look: only soon after it is when
    // it came known. An application's idle second is no round trip.
    int64_t look = NowMilliseconds();
    bool timed = look - state.lastLook <= kTimedLookMilliseconds;
    state.lastLook = look;
    for (;;) {
        SendResult error = SendResult::Sent;
        ptrdiff_t got = ReceiveDatagram(state.transport, buffer, sizeof buffer, error, state.sendError);
        if (got == 0) break;
        if (got < 0) {
            if (error == SendResult::Refused) TakeBackRefused(state);
            state.message = "Sending to " + Server(state) + " failed: " + state.sendError + WaitNote(state);
            return false;
        }
        if (!ReadAcknowledgement(std::string_view(buffer, static_cast<size_t>(got)), acknowledgement) ||
            acknowledgement.session != state.session) {
            ++state.ignoredAcknowledgements;
            continue;
        }
        int64_t now = NowMilliseconds();
        for (size_t i = 0; i < acknowledgement.count; ++i) {
            uint64_t sequence = acknowledgement.sequences[i];
            int index = state.flight.Find(sequence);
            if (index < 0 || state.flight[static_cast<size_t>(index)].acknowledged) {
                // Of a datagram never sent it is forged; of one done with, late or repeated.
                if (sequence == 0 || sequence >= state.nextSequence) ++state.ignoredAcknowledgements;
                continue;
            }
            Confirm(state, static_cast<size_t>(index), now, timed);
            state.acknowledging = true;
        }
    }
    ReleaseAcknowledged(state);
    return true;
}

// Sends again what is overdue, the oldest first, no more at once than the window.
bool Retransmit(ReporterState& state) {
    int64_t now = NowMilliseconds();
    size_t first = 0, sent = 0;
    for (size_t i = 0; i < state.flight.size() && sent < state.flight.Window(); first += state.flight[i].reports, ++i) {
        InFlight& datagram = state.flight[i];
        if (datagram.acknowledged || now < state.flight.Deadline(i)) continue;
        ++sent;
        Assemble(state, datagram.sequence, first, datagram.reports);
        if (SendDatagram(state.transport, state.datagram, state.sendError) != SendResult::Sent) {
            state.message = "Sending to " + Server(state) + " failed: " + state.sendError + WaitNote(state);
            state.flight.Retransmitted(i, now);  // tried: the next try backs off
            return false;
        }
        state.flight.Retransmitted(i, now);
    }
    return true;
}

bool Service(ReporterState& state) {
    if (state.transport == nullptr) return true;
    if (!ReadAcknowledgements(state)) return false;
    return !state.acknowledging || Retransmit(state);
}

// When the first datagram out that waits for an acknowledgement is due again.
int64_t NextDeadline(const ReporterState& state) {
    int64_t next = INT64_MAX;
    for (size_t i = 0; i < state.flight.size(); ++i) {
        if (!state.flight[i].acknowledged) next = std::min(next, state.flight.Deadline(i));
    }
    return next;
}

}  // namespace

size_t FlightOffset(const ReporterState& state, size_t index) {
    size_t first = 0;
    for (size_t i = 0; i < index; ++i) first += state.flight[i].reports;
    return first;
}

std::string Server(const ReporterState& state) {
    bool six = state.host.find(':') != std::string::npos;
    return (six ? "[" + state.host + "]:" : state.host + ":") + state.port;
}

size_t Waiting(const ReporterState& state) { return state.queue.size() - state.flight.Reports(); }

size_t Buffered(const ReporterState& state) {
    return state.acknowledging ? state.queue.size() - state.flight.AcknowledgedReports() : Waiting(state);
}

std::string WaitNote(const ReporterState& state) {
    size_t waiting = Waiting(state);
    if (waiting == 0) return {};
    return "; " + Plural(static_cast<int64_t>(waiting), "report") + (waiting == 1 ? " waits" : " wait");
}

void WatchTheServer(ReporterState& state, int64_t milliseconds) {
    WaitForDatagram(state.transport, milliseconds);
    state.lastLook = NowMilliseconds();  // what came meanwhile woke the wait: it came about now
}

bool Connect(ReporterState& state) {
    state.lastConnect = NowSeconds();
    state.transport = OpenTransport(state.host, state.port, state.address, state.connectError);
    return state.transport != nullptr;
}

bool Reconnect(ReporterState& state, bool whatever) {
    if (state.transport != nullptr) return true;
    if (!ValidPort(state.port)) return false;
    if (!whatever && NowSeconds() - state.lastConnect < kReconnectSeconds) return false;
    return Connect(state);
}

bool SendWaiting(ReporterState& state, Flush how) {
    if (state.transport == nullptr && Waiting(state) > 0) {
        if (!Reconnect(state, false)) {
            state.message = "No connection to " + Server(state) + ": " + state.connectError + WaitNote(state);
            return false;
        }
        how = Flush::Everything;  // what waited for the connection goes now
    }
    ReportQueue& queue = state.queue;
    bool serviced = false;
    while (state.transport != nullptr && Waiting(state) > 0) {
        size_t first = state.flight.Reports();
        uint32_t number = queue[first].station;
        size_t digits = state.sequenceDigits;
        if (how == Flush::FullDatagrams) {
            // Station numbers grow along the queue: when the last report is
            // the first one's station, all are, and when their sum fits,
            // nothing is full.
            size_t waitingBytes = state.queueBytes - state.flightBytes + Waiting(state) - 1;
            if (queue[queue.size() - 1].station == number &&
                EmptyDatagramBytes(StationOf(state, number).json, digits) + waitingBytes <= kMaxDatagramBytes) {
                return true;
            }
        }
        size_t count = Compose(state, first, digits);
        if (how == Flush::FullDatagrams && first + count == queue.size()) return true;
        // A datagram goes: what the server said first, which may change what is out.
        // Until the server acknowledges, that is only to see whether it does:
        // a look now and then tells.
        if (!serviced) {
            serviced = true;
            int64_t now = NowMilliseconds();
            if (state.acknowledging || now - state.lastLook >= kFirstLookMilliseconds) {
                if (!Service(state)) return false;
                continue;
            }
        }
        if (state.flight.size() == Flight::kMaxDatagrams) {
            if (state.acknowledging) return true;  // it waits for room
            ReleaseFront(state);  // kept while it might have to go again; no longer
            continue;
        }
        if (state.acknowledging && state.flight.Unacknowledged() >= state.flight.Window()) return true;
        Assemble(state, state.nextSequence, first, count);
        SendResult result = SendDatagram(state.transport, state.datagram, state.sendError);
        if (result != SendResult::Sent) {
            if (result == SendResult::Refused) TakeBackRefused(state);
            state.message = "Sending to " + Server(state) + " failed: " + state.sendError + WaitNote(state);
            return false;
        }
        int64_t sent = NowMilliseconds();
        if (state.firstSent < 0) state.firstSent = sent;
        state.flight.Push(state.nextSequence++, static_cast<uint32_t>(count), sent);
        state.sequenceDigits = Digits(state.nextSequence);
        state.flightBytes += RecordBytes(state, first, count);
        int64_t live, test;
        CountReports(state, first, count, live, test);
        ++state.datagramsSent;
        state.sentLive += live;
        state.sentTest += test;
        state.lastSent = NowSeconds();
    }
    return true;
}

bool SendDue(ReporterState& state, Look look) {
    bool fine = true;
    if (state.transport != nullptr && !state.flight.empty()) {
        bool read = look == Look::Always || (state.acknowledging && (look == Look::WhenAcknowledging ||
                                                                     NowMilliseconds() >= NextDeadline(state)));
        if (read) fine = Service(state);
    }
    if (Waiting(state) == 0) return fine;
    int64_t oldest = state.queue[state.flight.Reports()].time;
    if (state.transport != nullptr && NowSeconds() - oldest < kMaxWaitSeconds) return fine;
    return SendWaiting(state, Flush::Everything) && fine;
}

SendResult CheckRefusal(ReporterState& state, std::string& error) {
    if (state.transport == nullptr || state.acknowledging) return SendResult::Sent;
    SendResult result = CheckTransport(state.transport, error);
    if (result == SendResult::Refused) TakeBackRefused(state);
    return result;
}

void LeaveServer(ReporterState& state) {
    std::string refusal;
    CheckRefusal(state, refusal);
    state.firstSent = -1;
    if (!state.acknowledging) {
        while (!state.flight.empty()) ReleaseFront(state);  // handed over, as far as can be known
        return;
    }
    // The newest first, so that what goes back to waiting keeps its order.
    while (!state.flight.empty()) {
        size_t index = state.flight.size() - 1;
        if (state.flight[index].acknowledged) {
            size_t first = FlightOffset(state, index), reports = state.flight[index].reports;
            state.flightBytes -= RecordBytes(state, first, reports);
            state.flight.PopBack();
            for (size_t i = 0; i < reports; ++i) RemoveReport(state, first);
        } else {
            TakeBackNewest(state);
        }
    }
    state.acknowledging = false;  // the next server is yet to show what it does
}

std::string AwaitConfirmation(ReporterState& state) {
    std::string failure;
    if (state.transport == nullptr) return failure;
    if (!state.acknowledging && !state.flight.empty()) {
        // A run may end before the server's first acknowledgement was read:
        // it is read now, and waited for as long after the first datagram
        // as a server that acknowledges takes, so that what it did not take
        // can be sent again.
        int64_t deadline = state.firstSent + kFirstAcknowledgementMilliseconds;
        while (!state.acknowledging) {
            if (!ReadAcknowledgements(state)) return state.sendError;
            int64_t now = NowMilliseconds();
            if (state.acknowledging || now >= deadline) break;
            WatchTheServer(state, deadline - now);
        }
    }
    if (!state.acknowledging) return failure;
    int64_t deadline = NowMilliseconds() + kConfirmMilliseconds;
    for (;;) {
        if (!Service(state) || !SendWaiting(state, Flush::Everything)) {
            if (failure.empty()) failure = state.sendError;
        }
        if (Waiting(state) == 0 && state.flight.Unacknowledged() == 0) break;
        int64_t now = NowMilliseconds();
        if (now >= deadline) break;
        WatchTheServer(state, std::min(deadline, NextDeadline(state)) - now);
    }
    return failure;
}
