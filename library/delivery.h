// Getting the outbox's reports to the server: the lookup of its addresses
// and the connection to one of them; the start of a conversation, which
// shows whether the server answers; and, once it does, confirmed delivery:
// datagrams kept until acknowledged, sent again when the answers show them
// lost or a probe time passes without one, and no more out at once than
// the window allows (docs/protocol.md, "The sender"). This is the policy
// alone: what is out is the outbox's, the wire the transport's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "answer.h"
#include "lookup.h"
#include "outbox.h"
#include "pacing.h"
#include "transport.h"

constexpr int64_t kMaxWaitSeconds = 30;     // the oldest waiting report goes out by then
constexpr int64_t kLookupAgainSeconds = 5;  // a failed lookup is tried again this long after it ended
// How long a server that has shown nothing yet is given to answer its
// first datagrams: the first timeout, and as long again as one more try of
// them would take (twice that).
constexpr int64_t kStartMilliseconds = 3 * Pacing::kFirstTimeout;
// A plain listener is given what waited for its verdict no faster than it
// can read: kListenerBurst datagrams at once, then one each
// kListenerMicroseconds. A reader in a scripting language, with the
// system's default socket buffer, on a machine whose every core was busy,
// lost none of 10,000 reports at this pace and a tenth at twice it.
constexpr int64_t kListenerBurst = 32;
constexpr int64_t kListenerMicroseconds = 50;
// While the first lookup of a name is under way, how long a full buffer
// waits for it, from its start.
constexpr int64_t kLookupRoomMilliseconds = 40;
constexpr size_t kSendBatch = 16;  // datagrams handed to the transport at once, at most

// When a call reads what the server sent: a tickle always, as it is what an
// application calls when it has nothing to report; the statistics once the
// server answers; a report only when something is due (or a datagram goes).
enum class Look { Always, WhenAcknowledging, WhenLate };

// Where the conversation with the current address stands.
enum class Phase {
    Starting,       // it has shown nothing: a start window goes out, the rest waits
    Acknowledging,  // it answered this session's datagrams
    Listening,      // it did not in time: a plain listener, given each datagram once
};

// Why what was due could not go.
enum class Trouble { LookingUp, NoAddress, SendFailed };

class Delivery {
public:
    explicit Delivery(Outbox& outbox, TransportOpener open = OpenUdpTransport);

    // Another server, host without brackets, port checked: a numeric host is
    // read now, a name looked up in the background. What the server before
    // had out is settled first: what it acknowledged is done, what it left
    // unacknowledged waits again, and, if it never acknowledged, what went
    // counts as handed over (but what it refused). Throws only before it
    // changes anything.
    void SetServer(const std::string& host, const std::string& port);

    // What every call does first: sends what is held unless look is a
    // report's and it has not waited its most, reads what the server sent
    // as look says, sends again what is late, and sends what is due: everything waiting
    // when the oldest has waited 30 seconds, or once a connection is made
    // after a failure, and else full datagrams that could not go before.
    // False when something due could not go (Why() tells).
    bool SendDue(Look look);
    // Sends datagrams of the waiting reports, as the phase and the window
    // allow: with FullDatagrams only those that no later report could join.
    // Once the server answers, they go to the transport's sending thread
    // where it has one. False when one could not go (Why() tells); its
    // reports wait.
    bool SendWaiting(Flush how);
    // Waits while more than kMaxBuffered are held and the server takes them:
    // not once it has refused, or let two probe times pass unanswered, nor
    // again once it held them the longest wait without confirming any; a
    // server that has not answered yet, until its verdict.
    void WaitForRoom();
    // At the end: waits for the lookup, the first answer and the
    // confirmation of what is out, sending as needed, until quiet
    // milliseconds have passed without an answer (or since the start),
    // most in all.
    void Finish(int64_t quiet, int64_t most);

    const std::string& Host() const { return host_; }
    const std::string& Port() const { return port_; }
    std::string Server() const;  // host:port, an IPv6 address in brackets
    const std::string& Address() const;  // the address connected to; empty when none
    bool Connected() const { return transport_ != nullptr; }
    bool LookingUp() const { return lookup_ != nullptr; }
    // Whether this server has answered something (at any of its addresses).
    bool Acknowledging() const { return acknowledged_; }
    // The address that confirmed reports last; empty when none did.
    const std::string& ConfirmedBy() const { return confirmedBy_; }
    Phase CurrentPhase() const { return phase_; }
    const Pacing& CurrentPacing() const { return pacing_; }
    Trouble Why() const;
    const std::string& Detail() const;  // in the system's words
    // The reports the buffer holds: waiting, and out unless to a plain listener.
    size_t Held() const;
    // The reports out that the server said it holds, not yet committed.
    size_t HeldByServer() const;
    int64_t LastSent() const { return lastSent_; }  // seconds, or -1
    int64_t Ignored() const { return ignored_; }    // answers that named no datagram this session sent

private:
    void StartLookup();
    void TakeAddresses(LookupResult& result);
    // Every call asks first: connected, it costs no call of its own.
    void Connect() {
        if (transport_ == nullptr) Reconnect();
    }
    void Reconnect();
    void MoveOn();
    bool Service();
    bool ReadAnswers();
    void TakeAnswer(const Answer& answer, int64_t now, bool timed);
    void Heard(int64_t now);
    void Judge(int64_t now);
    bool Lost(const OutDatagram& datagram, int64_t now) const;
    int64_t ProbeAt() const;
    bool Retransmit();
    bool SendAgain(const size_t* indexes, size_t count, int64_t now);
    size_t MakeBatch(Flush how, int64_t now);
    size_t SendBatch(size_t made, SendResult& result);
    size_t Hand(const std::string* datagrams, size_t count, SendResult& result);
    bool Failed(SendResult result);
    void TakeBackRefused();
    void LeaveServer() noexcept;
    void ResetConversation() noexcept;
    size_t StartingOut() const;
    size_t StartWindow(int64_t now) const;
    bool ListenerMayTake();
    int64_t NextEvent(int64_t now) const;
    int64_t GoneAt() const;
    bool Finished() const;

    Outbox& outbox_;
    TransportOpener open_;
    std::string host_, port_;
    std::vector<ServerAddress> addresses_;  // of the latest lookup that found some
    size_t current_ = 0;                    // the one tried now
    std::shared_ptr<Lookup> lookup_;        // under way
    int64_t lookupStarted_ = 0;             // milliseconds
    int64_t lookupEnded_ = INT64_MIN / 2;   // seconds
    std::string lookupError_;

    std::unique_ptr<Transport> transport_;
    uint32_t connection_ = 0;  // counts the transports opened, to tell what went where
    Phase phase_ = Phase::Starting;
    Pacing pacing_;
    int64_t started_ = -1;      // milliseconds: when the first datagram went on this connection
    bool acknowledged_ = false;
    bool refused_ = false;      // since its last answer
    bool reconnected_ = false;  // after a failure: what waits goes at once
    size_t moves_ = 0;          // to the next address, since one last answered or listened
    // Milliseconds: the last answer, or a datagram out after none was; the
    // close waits from it.
    int64_t lastProgress_ = 0;
    // Milliseconds: until when what the server sent has been seen, by a read
    // or by a wait for it.
    int64_t lastLook_ = INT64_MIN / 2;
    // Every transmission is numbered, so that an answer to one tells which
    // sent before it are lost (a datagram sent again keeps its own number).
    uint64_t sendings_ = 0;
    uint64_t latestAnswered_ = 0;   // the latest sending an answer named, on this connection
    int64_t lastAnswer_ = INT64_MIN / 2;  // milliseconds
    int64_t lastSending_ = INT64_MIN / 2;  // milliseconds: the latest transmission
    // The waits for room waited their longest while the server only held
    // what it was given: they wait again once it confirms.
    bool roomWaited_ = false;
    // For a plain listener: datagrams that may go now, as of paceAt_ (microseconds).
    int64_t paceTokens_ = kListenerBurst, paceAt_ = 0;
    mutable struct {
        bool known = false;
        int64_t at = 0, when = 0;  // milliseconds: NextEvent() as found at
    } nextEvent_;
    int64_t lastSent_ = -1;
    int64_t ignored_ = 0;
    std::string confirmedBy_;
    std::string error_;  // of the last send or receive that failed
    std::string datagrams_[kSendBatch];  // made, on their way to the transport
};
