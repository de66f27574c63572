// The answers the collector owes its senders (docs/protocol.md, "Answers"):
// gathered as a round of the receiving loop finds them owed, then written
// one for each session, each within its room, and handed to the socket
// together. Version 2's senders get that version's acknowledgements.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "answer.h"
#include "receiver.h"
#include "sessions.h"

// An answer's bytes at most: one datagram's, as any path passes.
constexpr size_t kMostAnswerBytes = kMaxDatagramBytes;

// Where the answers to a session go, and in which version's form.
struct AnswerAddress {
    SessionKey key;
    int version = 3;  // 2 or 3
    sockaddr_storage to;
    socklen_t toLength = 0;
    LocalAddress from;
};

// A datagram the collector holds, as an answer to its session names it.
struct HeldNumber {
    uint64_t number;
    size_t bytes;
    int64_t came;  // milliseconds of the loop's clock
    bool first;    // not named in an answer before
};

// The numbers (sorted here) as ranges, merged where they touch, ascending.
void RangesOf(std::vector<uint64_t>& numbers, std::vector<NumberRange>& ranges);

// An answer's lists within room bytes: the numbers it must name, then as
// many more as fit: the others held, then the runs committed before, the
// newest first each time, a range that holds some it must name in their
// place where it fits. held are all the session's held numbers, runs its
// committed ones newest first (SessionLog::EachTakenRun); the must ranges
// lie within them, or apart from them. The room is never less than what
// the must ranges take.
struct AnswerLists {
    std::vector<NumberRange> acks, held;
};
void ChooseNumbers(const std::vector<NumberRange>& mustAcks, const std::vector<NumberRange>& mustHeld,
                   const std::vector<NumberRange>& held, const std::vector<NumberRange>& runs, int64_t delay,
                   size_t room, AnswerLists& out);

class Answers {
public:
    // Version 2's acknowledgements name their numbers one by one, in
    // datagrams of at most this many, which stay well within 1,200 bytes.
    static constexpr size_t kVersion2Numbers = 48;

    // A datagram of bytes committed, that came at came.
    void Committed(const AnswerAddress& address, uint64_t number, size_t bytes, int64_t came);
    // A datagram of bytes that came again: committed before, or held.
    void Again(const AnswerAddress& address, uint64_t number, size_t bytes, bool held);
    // The session is owed word of the datagrams it has held.
    void Due(const AnswerAddress& address);

    // Writes an answer for each session owed one and sends them in one go;
    // owes nothing then. held gives a session's datagrams held, and counts
    // them named from then on; sessions tells what each committed before;
    // now is of the loop's clock.
    using HeldOf = std::function<void(const SessionKey&, std::vector<HeldNumber>&)>;
    void Send(ReplySink& replies, const SessionLog& sessions, int64_t now, const HeldOf& held);
    void Forget() { owed_.clear(); }
    bool Owing() const { return !owed_.empty(); }

private:
    enum class Kind { Committed, AgainCommitted, AgainHeld, Due };
    struct Owed {
        AnswerAddress address;
        Kind kind;
        uint64_t number;
        size_t bytes;
        int64_t came;
    };

    void Add(const AnswerAddress& address, Kind kind, uint64_t number, size_t bytes, int64_t came);
    std::string& Text();
    // One session's, from owed_[order_[first]] to before last.
    void WriteVersion2(size_t first, size_t last);
    void WriteVersion3(size_t first, size_t last, const SessionLog& sessions, int64_t now, const HeldOf& held);
    void Write(const AnswerAddress& address, uint64_t session, const AnswerLists& lists, int64_t delay);

    std::vector<Owed> owed_;
    std::vector<size_t> order_;   // of owed_, session by session
    std::vector<std::string> texts_;  // the first written_ are the round's answers; the rest keep their storage
    size_t written_ = 0;
    std::vector<ReplyDatagram> replies_;
    // The storage of one answer's making.
    std::vector<uint64_t> acked_, heldNumbers_, allHeld_;
    std::vector<HeldNumber> held_;
    std::vector<NumberRange> mustAcks_, mustHeld_, heldRanges_, runs_;
    AnswerLists lists_;
};
