// The acknowledgements a batch owes, gathered by sender and session, sent
// once the batch is stored and printed: {"v":2,"session":"...","acks":[...]}.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "receiver.h"

class OwedAcknowledgements {
public:
    // Acknowledged in one datagram at most, which then stays well within 1,200 bytes.
    static constexpr size_t kSequencesADatagram = 48;

    void Owe(const sockaddr_storage& to, socklen_t toLength, const LocalAddress& from, uint64_t session,
             uint64_t sequence);
    // Sends what is owed, and owes nothing then.
    void Send(ReplySink& replies);
    void Forget() { owing_ = 0; }

private:
    struct Owed {
        sockaddr_storage to;
        socklen_t toLength;
        LocalAddress from;
        uint64_t session;
        std::vector<uint64_t> sequences;
    };
    // The first owing_ of owed_ are in use; the rest keep their storage for
    // the next batch.
    std::vector<Owed> owed_;
    size_t owing_ = 0;
    std::string text_;
};
