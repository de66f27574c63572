// Sixteen hexadecimal digits: how a session number is written in datagrams
// and acknowledgements alike (in lower case; read in either).
#pragma once

#include <cstdint>
#include <string_view>

inline void WriteSessionNumber(uint64_t number, char (&digits)[16]) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) digits[i] = kHex[(number >> (60 - 4 * i)) & 0xF];
}

inline bool ReadSessionNumber(std::string_view digits, uint64_t& number) {
    if (digits.size() != 16) return false;
    number = 0;
    for (char c : digits) {
        int value = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (value < 0) return false;
        number = number << 4 | static_cast<uint64_t>(value);
    }
    return true;
}
