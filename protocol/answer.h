// The collector's answer to a sender's datagrams (docs/protocol.md):
//
//   {"v":3,"session":"3f9a0c2e71d4b856","acks":[[1,40],42],"held":[43],"delay":3}
//
// acks: numbers of the session's datagrams committed, and so confirmed;
// held: numbers taken and not yet committed, which the sender keeps and
// need not send again; delay: how long the collector had the highest
// number this answer names for the first time, in milliseconds. Numbers go
// as ranges, each a number or [first,last], ascending; the writer joins
// those that touch.
// Written by the collector and read by the library, both through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct NumberRange {
    uint64_t first, last;  // first <= last
    bool operator==(const NumberRange& other) const = default;
};

// Ranges in one list of an answer, at most: more than an answer of 1,200
// bytes written by this collector holds beside the others it names.
constexpr size_t kMostAnswerRanges = 128;

struct Answer {
    uint64_t session = 0;
    size_t ackCount = 0, heldCount = 0;
    int64_t delay = -1;  // -1: not given
    NumberRange acks[kMostAnswerRanges];
    NumberRange held[kMostAnswerRanges];
};

// False when bytes are no answer of this form: anything else that reaches
// a sender's socket is ignored. Members the form does not name, with a
// number or a text for value, are passed over, so that a later collector
// may say more.
bool ReadAnswer(std::string_view bytes, Answer& answer);

// Numbers given in ascending order, as the fewest ranges that hold them.
template <typename Numbers>
std::vector<NumberRange> RangesOf(const Numbers& ascending) {
    std::vector<NumberRange> ranges;
    for (uint64_t number : ascending) {
        if (!ranges.empty() && ranges.back().last + 1 == number) {
            ranges.back().last = number;
        } else {
            ranges.push_back({number, number});
        }
    }
    return ranges;
}

// The bytes a range takes in a list, without the comma between two.
size_t RangeBytes(const NumberRange& range);
// The bytes WriteAnswer writes for these.
size_t AnswerBytes(const NumberRange* acks, size_t ackCount, const NumberRange* held, size_t heldCount,
                   int64_t delay);

// Writes the answer into out (whose storage is reused); an empty list and a
// delay of -1 are left out. The ranges must be ascending, as ReadAnswer
// takes them.
void WriteAnswer(std::string& out, uint64_t session, const NumberRange* acks, size_t ackCount,
                 const NumberRange* held, size_t heldCount, int64_t delay);

// Version 2's acknowledgement, for the senders of version 2 datagrams:
// {"v":2,"session":"...","acks":[5,6,7]}, numbers one by one.
void WriteVersion2Acks(std::string& out, uint64_t session, const uint64_t* numbers, size_t count);
