#include "delivery.h"

#include <algorithm>

#include "answer.h"
#include "clock.h"

namespace {

// How soon after the last look at what the server sent a look must come for
// the acknowledgements it reads to time the round trip.
constexpr int64_t kTimedLookMilliseconds = 10;
// How often sending looks at what the server sent while the window has
// room: so seldom that a burst costs few reads, and a plain listener none,
// so often that the first acknowledgement is seen soon and round trips are
// timed (kTimedLookMilliseconds).
constexpr int64_t kLookMilliseconds = 1;

}  // namespace

Delivery::Delivery(Outbox& outbox, TransportOpener open) : outbox_(outbox), open_(open) {
    // Failures are told without allocating, where the texts are short.
    error_.reserve(256);
    for (std::string& datagram : datagrams_) datagram.reserve(kMaxDatagramBytes);
}

void Delivery::SetServer(const std::string& host, const std::string& port) {
    std::string newHost = host, newPort = port;
    LookupResult numeric;
    std::shared_ptr<Lookup> lookup;
    std::string error;
    bool isNumeric = ReadNumericHost(host, port, numeric);
    if (!isNumeric) lookup = Lookup::Start(host, port, error);
    // Nothing below throws.
    LeaveServer();
    host_.swap(newHost);
    port_.swap(newPort);
    addresses_.clear();
    lookup_ = std::move(lookup);
    lookupStarted_ = NowMilliseconds();
    lookupError_.swap(error);
    acknowledged_ = false;
    reconnected_ = false;
    if (isNumeric) TakeAddresses(numeric);
    if (!isNumeric && lookup_ == nullptr) lookupEnded_ = NowSeconds();
}

std::string Delivery::Server() const {
    bool six = host_.find(':') != std::string::npos;
    return (six ? "[" + host_ + "]:" : host_ + ":") + port_;
}

const std::string& Delivery::Address() const {
    static const std::string kNone;
    return transport_ != nullptr ? addresses_[current_].text : kNone;
}

Trouble Delivery::Why() const {
    if (transport_ != nullptr) return Trouble::SendFailed;
    return lookup_ != nullptr ? Trouble::LookingUp : Trouble::NoAddress;
}

const std::string& Delivery::Detail() const { return transport_ != nullptr ? error_ : lookupError_; }

size_t Delivery::Held() const {
    return outbox_.Waiting() + (phase_ == Phase::Listening ? 0 : outbox_.OutReports());
}

size_t Delivery::HeldByServer() const {
    size_t reports = 0;
    for (size_t i = 0; i < outbox_.Out(); ++i) {
        const OutDatagram& datagram = outbox_.OutAt(i);
        if (datagram.held && !datagram.acknowledged) reports += datagram.count;
    }
    return reports;
}

void Delivery::StartLookup() {
    lookupStarted_ = NowMilliseconds();
    LookupResult numeric;
    if (ReadNumericHost(host_, port_, numeric)) {
        TakeAddresses(numeric);
        return;
    }
    lookup_ = Lookup::Start(host_, port_, lookupError_);
    if (lookup_ == nullptr) lookupEnded_ = NowSeconds();
}

void Delivery::TakeAddresses(LookupResult& result) {
    addresses_.swap(result.addresses);
    lookupError_.swap(result.error);
    lookupEnded_ = NowSeconds();
    current_ = 0;
    moves_ = 0;
    if (addresses_.empty()) reconnected_ = true;  // once it resolves, what waited goes
}

void Delivery::Reconnect() {
    if (lookup_ != nullptr) {
        if (!lookup_->Done()) return;
        std::shared_ptr<Lookup> done = std::move(lookup_);
        TakeAddresses(done->Result());
    }
    if (addresses_.empty()) {
        if (NowSeconds() - lookupEnded_ < kLookupAgainSeconds) return;
        StartLookup();
        if (addresses_.empty()) return;
    }
    for (size_t tried = 0; tried < addresses_.size(); ++tried) {
        transport_ = open_(addresses_[current_], error_);
        if (transport_ != nullptr) {
            ++connection_;
            // Another address of a server that answered is taken to answer
            // as well: what it left out goes there again.
            phase_ = acknowledged_ ? Phase::Acknowledging : Phase::Starting;
            ResetConversation();
            return;
        }
        current_ = (current_ + 1) % addresses_.size();
    }
    // No socket to any of them: they are looked up again, as after a failed lookup.
    lookupError_ = "no socket: " + error_;
    addresses_.clear();
    lookupEnded_ = NowSeconds();
    reconnected_ = true;
}

void Delivery::MoveOn() {
    transport_.reset();
    current_ = (current_ + 1) % addresses_.size();
    ++moves_;
    Connect();
}

bool Delivery::SendDue(Look look) {
    Connect();
    bool fine = true;
    if (transport_ != nullptr && outbox_.Out() > 0) {
        // A report's call asks a clock that may lag by a few milliseconds,
        // and costs a fifth of the other: it is asked for every report.
        int64_t now = look == Look::WhenLate ? NowMillisecondsRoughly() : NowMilliseconds();
        bool read = look == Look::Always || now >= NextEvent(now) ||
                    (phase_ == Phase::Acknowledging && look == Look::WhenAcknowledging);
        if (read) fine = Service();
    }
    if (outbox_.Waiting() == 0) return fine;
    bool due = (reconnected_ && transport_ != nullptr) ||
               NowSeconds() - outbox_.OldestWaitingTime() >= kMaxWaitSeconds;
    // Full datagrams that could not go when they filled are due as well.
    return SendWaiting(due ? Flush::Everything : Flush::FullDatagrams) && fine;
}

bool Delivery::Service() {
    if (transport_ == nullptr) return true;
    if (!ReadAnswers()) return false;
    int64_t now = NowMilliseconds();
    Judge(now);
    if (transport_ == nullptr) return true;
    return phase_ != Phase::Acknowledging || now < NextEvent(now) || Retransmit();
}

bool Delivery::ReadAnswers() {
    char buffer[kMaxDatagramBytes + 1];
    Answer answer;
    // What is read now came since the last look: only soon after it is when
    // it came known. An application's idle second is no round trip.
    int64_t look = NowMilliseconds();
    bool timed = look - lastLook_ <= kTimedLookMilliseconds;
    lastLook_ = look;
    for (;;) {
        SendResult result = SendResult::Sent;
        ptrdiff_t got = transport_->Receive(buffer, sizeof buffer, result, error_);
        if (got == 0) return true;
        if (got < 0) return Failed(result) && transport_ != nullptr;
        if (!ReadAnswer(std::string_view(buffer, static_cast<size_t>(got)), answer) ||
            answer.session != outbox_.Session()) {
            ++ignored_;
            continue;
        }
        TakeAnswer(answer, NowMilliseconds(), timed);
    }
}

namespace {

// Whether the ranges, ascending, hold number; at walks them down, from the
// end, for numbers that come ever lower.
bool RangesHold(const NumberRange* ranges, size_t& at, uint64_t number) {
    while (at > 0 && ranges[at - 1].first > number) --at;
    return at > 0 && ranges[at - 1].last >= number;
}

}  // namespace

// What an answer says of the datagrams out: acknowledged ones are
// confirmed, held ones kept without being sent again, and a held one that it
// no longer names is held no more (the collector that had it is gone). The
// newest it names for the first time times the round trip.
void Delivery::TakeAnswer(const Answer& answer, int64_t now, bool timed) {
    // Numbers this session never sent are no one's but a party's on the
    // path (see docs/protocol.md): they are passed over, and counted; the
    // rest of the answer is the collector's word all the same.
    uint64_t next = outbox_.NextSequence(), highest = 0;
    bool forged = false, named = false;
    for (const auto& [ranges, count] : {std::pair{answer.acks, answer.ackCount}, {answer.held, answer.heldCount}}) {
        for (size_t i = 0; i < count; ++i) {
            if (ranges[i].first == 0 || ranges[i].last >= next) forged = true;
            if (ranges[i].last == 0 || ranges[i].first >= next) continue;
            named = true;
            highest = std::max(highest, std::min(ranges[i].last, next - 1));
        }
    }
    if (forged) ++ignored_;
    if (!named) return;
    // Of one sent in this session, kept or not: the server answers.
    Heard(now);
    size_t acks = answer.ackCount, held = answer.heldCount, confirmed = 0;
    struct {
        uint64_t sequence = 0;
        int64_t sentAt = 0;
        uint16_t transmissions = 0;
    } newest;
    // Newest first: confirming one makes only the indexes below it change.
    for (size_t index = outbox_.Out(); index-- > 0;) {
        const OutDatagram& datagram = outbox_.OutAt(index);
        if (datagram.transmissions == 0 || datagram.acknowledged) continue;
        bool acknowledged = RangesHold(answer.acks, acks, datagram.sequence);
        bool kept = !acknowledged && RangesHold(answer.held, held, datagram.sequence);
        if (acknowledged || kept) {
            latestAnswered_ = std::max(latestAnswered_, datagram.sending);
            if ((acknowledged || !datagram.held) && datagram.sequence > newest.sequence) {
                newest = {datagram.sequence, datagram.sentAt, datagram.transmissions};
            }
        }
        if (acknowledged) {
            outbox_.AcknowledgeAt(index);
            ++confirmed;
        } else if (kept != datagram.held) {
            outbox_.SetHeld(index, kept);  // held no more, it is lost as any other is
        }
    }
    if (outbox_.HandedOverUnconfirmed() > 0) confirmed += outbox_.ConfirmHandedOver(answer.acks, answer.ackCount);
    // Which sending was answered is known only of a datagram sent once
    // (Karn's rule); the collector's delay is said of the highest it names.
    if (newest.sequence > 0 && timed && newest.transmissions == 1) {
        pacing_.Measured(now - newest.sentAt, newest.sequence == highest ? answer.delay : -1);
    }
    if (confirmed > 0) {
        pacing_.Confirmed(confirmed);
        roomWaited_ = false;
        confirmedBy_ = Address();
    }
    nextEvent_.known = false;  // what is lost is due now
}

void Delivery::Heard(int64_t now) {
    phase_ = Phase::Acknowledging;
    acknowledged_ = true;
    refused_ = false;
    moves_ = 0;
    lastProgress_ = now;
    lastAnswer_ = now;
    pacing_.Answered();
}

// A server that has not answered the start window in time is not taken
// to: the next address is tried, and at the last the server is a plain listener.
void Delivery::Judge(int64_t now) {
    if (phase_ != Phase::Starting || started_ < 0 || now < started_ + kStartMilliseconds) return;
    if (current_ + 1 < addresses_.size()) {
        MoveOn();
    } else {
        phase_ = Phase::Listening;
        moves_ = 0;
        paceTokens_ = kListenerBurst;
        paceAt_ = NowMicroseconds();
    }
}

// A datagram out is lost once the answers have gone past it: one sent
// kLossSendings after it was answered, or one sent after it was and a
// round trip and an eighth have passed since it went.
bool Delivery::Lost(const OutDatagram& datagram, int64_t now) const {
    if (datagram.transmissions == 0 || datagram.acknowledged || datagram.held) return false;
    if (datagram.sending >= latestAnswered_) return false;
    return datagram.sending + Pacing::kLossSendings <= latestAnswered_ || now >= datagram.sentAt + pacing_.LossDelay();
}

// When a probe is due: a probe time after the latest transmission while
// something out is neither answered nor held; while all that is out is
// held, a held probe time after the last answer; INT64_MAX when nothing is out.
int64_t Delivery::ProbeAt() const {
    bool waiting = false, held = false;
    for (size_t i = 0; i < outbox_.Out() && !waiting; ++i) {
        const OutDatagram& datagram = outbox_.OutAt(i);
        if (datagram.transmissions == 0 || datagram.acknowledged) continue;
        (datagram.held ? held : waiting) = true;
    }
    if (waiting) return lastSending_ + pacing_.ProbeTime();
    if (held) return std::max(lastAnswer_, lastSending_) + pacing_.HeldProbeTime();
    return INT64_MAX;
}

// Sends again what the answers show lost, the oldest first; or, when a
// probe time passed with nothing lost, the two oldest not held (the oldest
// held, when all are), and backs off.
bool Delivery::Retransmit() {
    int64_t now = NowMilliseconds();
    size_t indexes[kSendBatch];
    size_t count = 0, resent = 0;
    for (size_t i = 0; i < outbox_.Out(); ++i) {
        if (!Lost(outbox_.OutAt(i), now)) continue;
        outbox_.Assemble(i, datagrams_[count]);
        indexes[count] = i;
        ++resent;
        if (++count == kSendBatch) {
            if (!SendAgain(indexes, count, now)) return false;
            count = 0;
        }
    }
    if (resent == 0 && now >= ProbeAt()) {
        size_t probes = 0, heldOnes = 0, oldestHeld = 0;
        int64_t oldest = INT64_MAX;
        for (size_t i = 0; i < outbox_.Out() && probes < 2; ++i) {
            const OutDatagram& datagram = outbox_.OutAt(i);
            if (datagram.transmissions == 0 || datagram.acknowledged) continue;
            oldest = std::min(oldest, datagram.sentAt);
            if (datagram.held) {
                if (heldOnes++ == 0) oldestHeld = i;
                continue;
            }
            outbox_.Assemble(i, datagrams_[count]);
            indexes[count++] = i;
            ++probes;
        }
        if (probes == 0 && heldOnes > 0) {
            outbox_.Assemble(oldestHeld, datagrams_[count]);
            indexes[count++] = oldestHeld;
        }
        pacing_.ProbeTimedOut(lastAnswer_ < oldest);
    }
    nextEvent_.known = false;  // what went again is due later
    return count == 0 || SendAgain(indexes, count, now);
}

// False when one did not go; the sending then stops here, or goes on, on
// another address, from the start of a call.
bool Delivery::SendAgain(const size_t* indexes, size_t count, int64_t now) {
    SendResult result;
    size_t sent = Hand(datagrams_, count, result);
    // One that failed was tried all the same: it is not tried again at once.
    size_t tried = result == SendResult::Sent ? sent : std::min(count, sent + 1);
    for (size_t i = 0; i < tried; ++i) outbox_.Mark(indexes[i], now, ++sendings_);
    lastSending_ = now;
    if (sent == count) return true;
    if (result != SendResult::Sent) Failed(result);
    return false;
}

bool Delivery::SendWaiting(Flush how) {
    if (outbox_.Waiting() == 0) return true;
    Connect();
    bool reconnected = reconnected_ && transport_ != nullptr;
    if (how == Flush::FullDatagrams && !reconnected && !outbox_.HasFull()) return true;
    // While the name is being looked up, full datagrams wait for it: only
    // what is due by its time fails to go.
    if (transport_ == nullptr) return how == Flush::FullDatagrams && lookup_ != nullptr;
    if (reconnected) how = Flush::Everything;
    // What the server said first, which may change what is out: a look now
    // and then, which opens a full window and tells a server that has yet
    // to show whether it acknowledges. A full window is not looked at more
    // often: while the server is slower than the application, a look a
    // datagram would find nothing all but once a batch.
    int64_t now = NowMilliseconds();
    if (now - lastLook_ >= kLookMilliseconds) {
        if (!Service()) return false;
        if (transport_ == nullptr) return false;
    }
    for (;;) {
        size_t made = MakeBatch(how, now);
        if (made == 0) break;
        SendResult result;
        size_t sent = SendBatch(made, result);
        if (sent == made) continue;
        if (result == SendResult::Sent) break;  // the sending thread's queue is full: the rest waits
        if (!Failed(result) || transport_ == nullptr) return false;  // else it goes on at another address
    }
    if (how == Flush::Everything) reconnected_ = false;
    return true;
}

// Makes datagrams into datagrams_: how many.
size_t Delivery::MakeBatch(Flush how, int64_t now) {
    size_t made = 0;
    // Until the server acknowledges, a refusal decides what counts as handed
    // over, and only a datagram sent alone has its refusal told in time.
    size_t most = phase_ == Phase::Acknowledging ? kSendBatch : 1;
    while (made < most) {
        if (outbox_.Out() == Outbox::kMaxOut) outbox_.Compact();
        if (outbox_.Out() == Outbox::kMaxOut) {
            // A plain listener's datagrams are kept only while a refusal may
            // still come, no longer than there is room; so are those that
            // went to an address before this one.
            const OutDatagram& oldest = outbox_.OutAt(0);
            bool given = phase_ == Phase::Listening || (phase_ == Phase::Starting && oldest.connection != connection_);
            if (!given || oldest.transmissions == 0) break;
            outbox_.HandOverOldest();
        }
        if (phase_ == Phase::Starting && StartingOut() + made >= StartWindow(now)) break;
        if (phase_ == Phase::Listening && !ListenerMayTake()) break;
        if (phase_ == Phase::Acknowledging && outbox_.Unacknowledged() + made >= pacing_.Window()) break;
        if (!outbox_.Make(how, connection_, datagrams_[made])) break;
        ++made;
    }
    return made;
}

// Hands the datagrams made to the transport: to its sending thread once
// the server answers (a refusal then changes nothing of what counts as
// sent), else one by one. How many went; those that did not wait again, and
// result says why (Sent: the thread's queue had no room).
size_t Delivery::SendBatch(size_t made, SendResult& result) {
    size_t sent = Hand(datagrams_, made, result);
    int64_t now = NowMilliseconds();
    size_t first = outbox_.Out() - made;
    if (sent > 0) {
        if (started_ < 0) started_ = now;
        if (outbox_.Unacknowledged() == 0) lastProgress_ = now;
        lastSent_ = NowSeconds();
        lastSending_ = now;
    }
    for (size_t i = 0; i < sent; ++i) outbox_.Mark(first + i, now, ++sendings_);
    if (sent > 0 && nextEvent_.when == INT64_MAX) nextEvent_.known = false;  // a probe is due some day now
    for (size_t i = sent; i < made; ++i) outbox_.TakeBackNewest();  // the newest are those that did not go
    return sent;
}

size_t Delivery::Hand(const std::string* datagrams, size_t count, SendResult& result) {
    if (phase_ == Phase::Acknowledging && transport_->SendsInBackground()) {
        size_t queued = transport_->Queue(datagrams, count);
        // A transport whose thread could not start sends from here.
        if (transport_->SendsInBackground()) {
            result = SendResult::Sent;
            return queued;
        }
    }
    return transport_->Send(datagrams, count, result, error_);
}

// A send or receive failed. A refusal says the port is closed: until the
// server has acknowledged, the datagram sent last did not arrive, and every
// refusal moves to the next address while some has not refused in a row.
// True when the sending may go on, on another address.
bool Delivery::Failed(SendResult result) {
    if (result != SendResult::Refused) return false;
    refused_ = true;
    if (phase_ != Phase::Acknowledging) TakeBackRefused();
    if (moves_ + 1 >= addresses_.size()) return false;
    MoveOn();
    return transport_ != nullptr;
}

void Delivery::TakeBackRefused() {
    if (outbox_.Out() == 0) return;
    const OutDatagram& newest = outbox_.OutAt(outbox_.Out() - 1);
    if (newest.connection != connection_ || newest.acknowledged || newest.transmissions == 0) return;
    outbox_.TakeBackNewest();
    while (outbox_.Waiting() > kMaxBuffered) outbox_.DropOldestWaiting();
}

void Delivery::LeaveServer() noexcept {
    if (transport_ != nullptr && !acknowledged_) {
        try {
            if (transport_->Check(error_) == SendResult::Refused) TakeBackRefused();
        } catch (...) {
            // Not known to be refused: handed over, as far as can be known.
        }
    }
    // A server that has not yet shown whether it acknowledges may hold
    // nothing of what went: the next one is given it again. Only a plain
    // listener took what it was given, as far as can be known.
    if (acknowledged_ || phase_ == Phase::Starting) {
        // The newest first, so that what goes back to waiting keeps its order.
        while (outbox_.Out() > 0) outbox_.TakeBackNewest();
    } else {
        while (outbox_.Out() > 0) outbox_.HandOverOldest();  // handed over, as far as can be known
    }
    transport_.reset();
    lookup_.reset();
    phase_ = Phase::Starting;
    ResetConversation();
    moves_ = 0;
}

// What the conversation with one address learnt, forgotten for the next.
void Delivery::ResetConversation() noexcept {
    nextEvent_.known = false;
    pacing_ = Pacing{};
    latestAnswered_ = 0;
    lastAnswer_ = INT64_MIN / 2;
    started_ = -1;
    refused_ = false;
    roomWaited_ = false;
}

size_t Delivery::StartingOut() const {
    size_t out = 0;
    for (size_t i = outbox_.Out(); i > 0; --i) {
        const OutDatagram& datagram = outbox_.OutAt(i - 1);
        if (datagram.connection != connection_) break;
        if (datagram.transmissions > 0 && !datagram.acknowledged) ++out;
    }
    return out;
}

// The start window, and one more datagram once the first timeout has passed:
// a new one, as nothing goes twice to a server that may be a plain listener.
size_t Delivery::StartWindow(int64_t now) const {
    return Pacing::kFirstWindow + (started_ >= 0 && now >= started_ + Pacing::kFirstTimeout ? 1 : 0);
}

// Whether a plain listener may be given one more datagram now: what
// waited for its verdict goes no faster than a reader of a socket keeps up.
bool Delivery::ListenerMayTake() {
    int64_t now = NowMicroseconds();
    if (now > paceAt_) {
        paceTokens_ = std::min(kListenerBurst, paceTokens_ + (now - paceAt_) / kListenerMicroseconds);
        paceAt_ = now - (now - paceAt_) % kListenerMicroseconds;
    }
    if (paceTokens_ <= 0) return false;
    --paceTokens_;
    return true;
}

// When something is next due: a datagram lost or a probe, a step of the
// start, or the pace of a plain listener. Every call asks, and the
// datagrams out are many: what was found holds until an answer or a
// datagram sent again changes what is out, or its time comes. A datagram
// sent meanwhile only puts a probe later, so what was found is at worst
// early: the look it makes finds nothing due, and looks again.
int64_t Delivery::NextEvent(int64_t now) const {
    if (phase_ == Phase::Starting) {
        if (started_ < 0) return INT64_MAX;
        return started_ + (now < started_ + Pacing::kFirstTimeout ? Pacing::kFirstTimeout : kStartMilliseconds);
    }
    if (phase_ == Phase::Listening) return outbox_.Waiting() > 0 ? now + 1 : INT64_MAX;
    if (nextEvent_.known && (nextEvent_.when > now || nextEvent_.at == now)) return nextEvent_.when;
    int64_t next = INT64_MAX, delay = pacing_.LossDelay();
    for (size_t i = 0; i < outbox_.Out(); ++i) {
        const OutDatagram& datagram = outbox_.OutAt(i);
        if (datagram.transmissions == 0 || datagram.acknowledged || datagram.held ||
            datagram.sending >= latestAnswered_) {
            continue;
        }
        next = std::min(next, datagram.sending + Pacing::kLossSendings <= latestAnswered_ ? now
                                                                                         : datagram.sentAt + delay);
    }
    next = std::min(next, ProbeAt());
    nextEvent_ = {true, now, next};
    return next;
}

// From when the server is taken to be gone, for the waits for room:
// INT64_MIN when it is now, INT64_MAX while it takes reports. One that
// answers is gone once it has answered nothing for as long as a server that
// has not answered yet is given (a collector whose commit stalls answers
// what it holds, and one that reads nothing meanwhile leaves the rest in
// its socket's buffer for a while: neither is taken for death), or once the
// waits waited their longest while it confirmed nothing; one that has not
// answered yet, at its verdict; a plain listener takes what it is given, at
// its pace.
int64_t Delivery::GoneAt() const {
    if (transport_ == nullptr) return lookup_ == nullptr ? INT64_MIN : lookupStarted_ + kLookupRoomMilliseconds;
    if (refused_) return INT64_MIN;
    if (phase_ == Phase::Listening) return INT64_MAX;
    if (outbox_.Unacknowledged() == 0) return INT64_MAX;
    if (phase_ == Phase::Starting) return started_ + kStartMilliseconds;
    if (roomWaited_) return INT64_MIN;
    return std::max(lastAnswer_, lastProgress_) + kStartMilliseconds;
}

void Delivery::WaitForRoom() {
    // Bounded however the server behaves: two of the longest probe times.
    int64_t deadline = NowMilliseconds() + 2 * Pacing::kMostTimeout;
    while (Held() > kMaxBuffered) {
        SendDue(Look::Always);
        SendWaiting(Flush::Everything);
        int64_t now = NowMilliseconds(), gone = GoneAt();
        if (Held() <= kMaxBuffered || now >= gone) return;
        if (now >= deadline) {
            roomWaited_ = phase_ == Phase::Acknowledging;
            return;
        }
        if (transport_ != nullptr) {
            transport_->Wait(std::clamp<int64_t>(std::min(NextEvent(now), gone) - now, 1, 20));
            lastLook_ = NowMilliseconds();  // what came meanwhile woke the wait: it came about now
        } else {
            SleepMilliseconds(1);
        }
    }
}

bool Delivery::Finished() const {
    if (outbox_.Waiting() > 0) return false;
    switch (phase_) {
        case Phase::Acknowledging: return outbox_.Unacknowledged() == 0;
        case Phase::Listening: return true;
        case Phase::Starting: return started_ < 0 || transport_ == nullptr;
    }
    return true;
}

void Delivery::Finish(int64_t quiet, int64_t most) {
    int64_t start = NowMilliseconds(), last = start + most;
    // A last try at a lookup that failed, however recent the one before.
    if (transport_ == nullptr && lookup_ == nullptr && outbox_.Waiting() > 0) StartLookup();
    for (;;) {
        Connect();
        bool fine = transport_ != nullptr && Service() && SendWaiting(Flush::Everything);
        if (Finished()) break;
        // Without a server that answers, a failure to send is the end of it.
        if (transport_ != nullptr && !fine && phase_ != Phase::Acknowledging) break;
        if (transport_ == nullptr && lookup_ == nullptr) break;
        // A server that still answers is waited for; one that has gone quiet is not.
        int64_t now = NowMilliseconds();
        int64_t deadline = std::min(last, std::max(start, lastProgress_) + quiet);
        if (now >= deadline) break;
        int64_t until = std::min(deadline, NextEvent(now));
        if (transport_ != nullptr) {
            transport_->Wait(std::max<int64_t>(until - now, 1));
            lastLook_ = NowMilliseconds();
        } else {
            SleepMilliseconds(std::clamp<int64_t>(until - now, 1, 5));
        }
    }
    // What the last datagram met is asked before the socket goes.
    if (transport_ != nullptr && phase_ != Phase::Acknowledging) {
        std::string error;
        if (transport_->Check(error) == SendResult::Refused) {
            error_.swap(error);
            refused_ = true;
            TakeBackRefused();
        }
    }
}
