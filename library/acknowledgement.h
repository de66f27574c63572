// The collector's acknowledgements (see docs/protocol.md):
// {"v":2,"session":"0123456789abcdef","acks":[5,6,7]}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr size_t kMaxAcknowledged = 128;  // sequence numbers in one acknowledgement

struct Acknowledgement {
    uint64_t session;
    uint64_t sequences[kMaxAcknowledged];
    size_t count;
};

// False when bytes are not an acknowledgement of this form: anything else
// that reaches the socket is ignored.
bool ReadAcknowledgement(std::string_view bytes, Acknowledgement& read);
