// Getting the outbox's reports to the server: the lookup of its addresses
// and the connection to one of them; the start of a conversation, which
// shows whether the server acknowledges; and, once it does, confirmed
// delivery: datagrams kept until acknowledged, sent again when that is late,
// and no more out at once than the window allows. This is the policy alone:
// what is out is the outbox's, the wire the transport's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lookup.h"
#include "outbox.h"
#include "pacing.h"
#include "transport.h"

constexpr int64_t kMaxWaitSeconds = 30;     // the oldest waiting report goes out by then
constexpr int64_t kLookupAgainSeconds = 5;  // a failed lookup is tried again this long after it ended
// How long a server that has shown nothing yet is given to acknowledge its
// first datagrams: the first timeout, and as long again as one more try of
// them would take (twice that).
constexpr int64_t kStartMilliseconds = 3 * Pacing::kFirstTimeout;
// While the first lookup of a name is under way, how long a full buffer
// waits for it, from its start.
constexpr int64_t kLookupRoomMilliseconds = 40;
constexpr size_t kSendBatch = 16;  // datagrams handed to the transport at once, at most
// A flow of full datagrams to a server that acknowledges, each filled within
// this many milliseconds of the one before, once kSendBatch of them have
// filled so: its datagrams wait to go kSendBatch at once, none of them longer
// than this (as the next call finds).
constexpr int64_t kHoldMilliseconds = 2;

// When a call reads what the server sent: a tickle always, as it is what an
// application calls when it has nothing to report; the statistics once the
// server acknowledges; a report only when something is late (or a datagram goes).
enum class Look { Always, WhenAcknowledging, WhenLate };

// Where the conversation with the current address stands.
enum class Phase {
    Starting,       // it has shown nothing: a start window goes out, the rest waits
    Acknowledging,  // it acknowledged this session's datagrams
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
    // allow: with FullDatagrams only those that no later report could join,
    // which in a fast flow may be held, made, for more to go with them
    // (kHoldMilliseconds). False when one could not go (Why() tells); its
    // reports wait.
    bool SendWaiting(Flush how);
    // Waits while more than kMaxBuffered are held and the server takes them:
    // not once it has refused, or let two timeouts pass unanswered.
    void WaitForRoom();
    // At the end: waits for the lookup, the first acknowledgement and the
    // confirmation of what is out, sending as needed, until quiet
    // milliseconds have passed without an acknowledgement (or since the
    // start), most in all.
    void Finish(int64_t quiet, int64_t most);

    const std::string& Host() const { return host_; }
    const std::string& Port() const { return port_; }
    std::string Server() const;  // host:port, an IPv6 address in brackets
    const std::string& Address() const;  // the address connected to; empty when none
    bool Connected() const { return transport_ != nullptr; }
    bool LookingUp() const { return lookup_ != nullptr; }
    // Whether this server has acknowledged something (at any of its addresses).
    bool Acknowledging() const { return acknowledged_; }
    Phase CurrentPhase() const { return phase_; }
    const Pacing& CurrentPacing() const { return pacing_; }
    Trouble Why() const;
    const std::string& Detail() const;  // in the system's words
    // The reports the buffer holds: waiting, and out unless to a plain listener.
    size_t Held() const;
    int64_t LastSent() const { return lastSent_; }  // seconds, or -1
    int64_t Ignored() const { return ignored_; }    // acknowledgements that named no datagram this session sent

private:
    void StartLookup();
    void TakeAddresses(LookupResult& result);
    void Connect();
    void MoveOn();
    bool Service();
    bool ReadAcknowledgements();
    void Heard(int64_t now);
    void Judge(int64_t now);
    bool Retransmit();
    int64_t Overtaken(const OutDatagram& datagram) const;
    bool SendAgain(const size_t* indexes, const int64_t* sentAt, size_t count, int64_t now);
    size_t MakeBatch(Flush how, int64_t now);
    bool Holds(Flush how, size_t made, int64_t now) const;
    bool SendHeld();
    void TakeBackHeld() noexcept;
    bool SendBatch(size_t made, SendResult& result);
    bool Failed(SendResult result);
    void TakeBackRefused();
    void LeaveServer() noexcept;
    size_t StartingOut() const;
    size_t StartWindow(int64_t now) const;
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
    bool refused_ = false;      // since its last acknowledgement
    bool reconnected_ = false;  // after a failure: what waits goes at once
    size_t moves_ = 0;          // to the next address, since one last acknowledged or listened
    int64_t lastProgress_ = 0;  // milliseconds: the last acknowledgement, or a datagram out after none was
    // Milliseconds: until when what the server sent has been seen, by a read
    // or by a wait for it.
    int64_t lastLook_ = INT64_MIN / 2;
    // Milliseconds: the latest sending of a datagram that was acknowledged.
    // One sent before it and still out is taken for lost once a round trip
    // and a quarter have passed, without waiting for its timeout.
    int64_t latestAcknowledgedSending_ = INT64_MIN;
    mutable struct {
        int64_t at = INT64_MIN, when = 0;  // milliseconds: NextEvent() as found at
    } nextEvent_;
    int64_t lastSent_ = -1;
    int64_t ignored_ = 0;
    std::string error_;  // of the last send or receive that failed
    std::string datagrams_[kSendBatch];
    // The newest held datagrams out were made and not yet sent: their bytes
    // are datagrams_[0, held_), and the first was held at heldSince_.
    size_t held_ = 0;
    int64_t heldSince_ = 0;
    // Full datagrams made in a row, each within kHoldMilliseconds of the one
    // before, the latest at lastFull_ (milliseconds).
    size_t flow_ = 0;
    int64_t lastFull_ = INT64_MIN / 2;
};
