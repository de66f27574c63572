#include "json_writer.h"

#include <charconv>
#include <cstring>

#include "ascii.h"

namespace {

// The most bytes one unit can take: \u00XX.
constexpr size_t kMostBytesAUnit = 6;

bool IsHigh(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes units[0..length) at out, which has room for all of them at their
// largest, and returns where it ended.
char* Escape(char* out, const VextalChar* units, size_t length, bool lower) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        unsigned unit = static_cast<char16_t>(units[i]);
        if (unit >= 0x20 && unit < 0x80 && unit != '"' && unit != '\\') {
            if (lower) unit = AsciiLower(unit);
            *out++ = static_cast<char>(unit);
            continue;
        }
        if (unit < 0x80) {
            *out++ = '\\';
            switch (unit) {
                case '"': *out++ = '"'; break;
                case '\\': *out++ = '\\'; break;
                case '\b': *out++ = 'b'; break;
                case '\f': *out++ = 'f'; break;
                case '\n': *out++ = 'n'; break;
                case '\r': *out++ = 'r'; break;
                case '\t': *out++ = 't'; break;
                default:
                    out = static_cast<char*>(std::memcpy(out, "u00", 3)) + 3;
                    *out++ = kHex[unit >> 4];
                    *out++ = kHex[unit & 0xF];
            }
            continue;
        }
        char32_t code = unit;
        if (IsHigh(unit) && i + 1 < length && IsLow(static_cast<char16_t>(units[i + 1]))) {
            code = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char16_t>(units[++i]) - 0xDC00);
        } else if (IsHigh(unit) || IsLow(unit)) {
            code = 0xFFFD;
        }
        if (code < 0x800) {
            *out++ = static_cast<char>(0xC0 | (code >> 6));
        } else if (code < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (code >> 12));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (code >> 18));
            *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        }
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

}  // namespace

void WriteRaw(JsonWriter& out, std::string_view text) {
    if (out.full || static_cast<size_t>(out.end - out.at) < text.size()) {
        out.full = true;
        return;
    }
    std::memcpy(out.at, text.data(), text.size());
    out.at += text.size();
}

void WriteNumber(JsonWriter& out, int64_t value) {
    if (out.full) return;
    std::to_chars_result written = std::to_chars(out.at, out.end, value);
    if (written.ec != std::errc()) {
        out.full = true;
        return;
    }
    out.at = written.ptr;
}

namespace {

// Near the end: the text goes unit by unit, each into room of its own first.
// A function apart, so that the usual case has no array to guard on its stack.
[[gnu::noinline]] void WriteTextNearTheEnd(JsonWriter& out, const VextalChar* units, size_t length, bool lower) {
    WriteRaw(out, "\"");
    for (size_t i = 0; i < length && !out.full; ++i) {
        bool pair = i + 1 < length && IsHigh(static_cast<char16_t>(units[i])) &&
                    IsLow(static_cast<char16_t>(units[i + 1]));
        char scratch[2 * kMostBytesAUnit];
        char* ended = Escape(scratch, units + i, pair ? 2 : 1, lower);
        WriteRaw(out, std::string_view(scratch, static_cast<size_t>(ended - scratch)));
        if (pair) ++i;
    }
    WriteRaw(out, "\"");
}

}  // namespace

void WriteText(JsonWriter& out, const VextalChar* units, size_t length, bool lower) {
    if (out.full) return;
    size_t room = static_cast<size_t>(out.end - out.at);
    if (room < length * kMostBytesAUnit + 2) return WriteTextNearTheEnd(out, units, length, lower);
    // The usual case: room for the text at its largest, so no unit is checked.
    *out.at++ = '"';
    out.at = Escape(out.at, units, length, lower);
    *out.at++ = '"';
}
