/*
 * Gathers sequence numbers into one entry per sender address and session, then writes each entry
 * out as JSON datagrams and marks the entries free for the next batch.
 */
#include "acknowledgements.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "session_number.h"

void OwedAcknowledgements::Owe(const sockaddr_storage& to, socklen_t toLength, const LocalAddress& from,
                               uint64_t session, uint64_t sequence) {
    for (size_t i = 0; i < owing_; ++i) {
        Owed& owed = owed_[i];
        // Lengths are compared first, so memcmp reads only bytes that both addresses have filled.
        if (owed.session == session && owed.toLength == toLength && std::memcmp(&owed.to, &to, toLength) == 0) {
            // The entry keeps the local address of its first datagram; a repeated sequence is
            // listed again.
            owed.sequences.push_back(sequence);
            return;
        }
    }
    if (owing_ == owed_.size()) owed_.emplace_back();
    // The slot may hold an earlier batch's entry, so every field is set anew.
    Owed& owed = owed_[owing_++];
    std::memcpy(&owed.to, &to, toLength);
    owed.toLength = toLength;
    owed.from = from;
    owed.session = session;
    owed.sequences.assign(1, sequence);
}

void OwedAcknowledgements::Send(ReplySink& replies) {
    for (size_t i = 0; i < owing_; ++i) {
        const Owed& owed = owed_[i];
        char session[16];
        WriteSessionNumber(owed.session, session);
        // 100 sequences go out as 48, 48 and 4.
        for (size_t first = 0; first < owed.sequences.size(); first += kSequencesADatagram) {
            text_.assign("{\"v\":2,\"session\":\"").append(session, sizeof session).append("\",\"acks\":[");
            size_t last = std::min(owed.sequences.size(), first + kSequencesADatagram);
            for (size_t n = first; n < last; ++n) {
                if (n > first) text_ += ',';
                // A 64-bit number has at most 20 digits, so to_chars cannot run out of room.
                char number[24];
                text_.append(number,
                             static_cast<size_t>(std::to_chars(number, number + sizeof number, owed.sequences[n]).ptr -
                                                 number));
            }
            text_ += "]}";
            // A lost acknowledgement only makes the datagram come again.
            replies.Reply(owed.to, owed.toLength, owed.from, text_);
        }
    }
    owing_ = 0;
}
