// The numbers of the conversation between the library and the collector
// (docs/protocol.md), written once for both.
#pragma once

#include <cstddef>
#include <cstdint>

// The datagrams the library sends, and the answers to them. A collector
// also takes version 1 (no numbers, never answered) and version 2
// (answered by acknowledgements alone, in the form of WriteVersion2Acks).
constexpr int kProtocolVersion = 3;

// So that a datagram passes any path without being cut in pieces.
constexpr size_t kMaxDatagramBytes = 1200;

// Session numbers: 64 random bits, written as 16 hexadecimal digits.
constexpr size_t kSessionDigits = 16;

// The collector answers every datagram it takes within this many
// milliseconds of its coming: with its acknowledgement once it is
// committed, or else with a notice that it is held. A sender's timers
// count on it.
constexpr int64_t kAnswerMilliseconds = 25;

// How far, at most, a session's datagram may be numbered past the highest
// the collector took of it: the sender keeps no more than its window
// (256) unanswered, and this leaves room for many lost on the way.
constexpr uint64_t kMostAhead = 1024;
