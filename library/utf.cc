#include "utf.h"

namespace {

bool IsHigh(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The character at text, or U+FFFD for a byte that starts none; its length.
size_t NextCharacter(const char* text, size_t available, char32_t& code) {
    size_t used = DecodeUtf8(reinterpret_cast<const unsigned char*>(text), available, code);
    if (used > 0) return used;
    code = 0xFFFD;
    return 1;
}

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string Utf16ToUtf8(const VextalChar* text, size_t length, Utf16Invalid invalid) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t unit = static_cast<char16_t>(text[i]);
        if (IsHigh(unit) && i + 1 < length && IsLow(static_cast<char16_t>(text[i + 1]))) {
            char32_t low = static_cast<char16_t>(text[++i]);
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (invalid == Utf16Invalid::RestoreBytes && unit >= 0xDC80 && unit <= 0xDCFF) {
            out += static_cast<char>(unit - 0xDC00);
        } else if (IsHigh(unit) || IsLow(unit)) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

size_t Utf8ToUtf16Into(const char* text, size_t length, VextalChar* out, size_t capacity) {
    auto bytes = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    for (size_t i = 0; i < length;) {
        char32_t code;
        size_t used = DecodeUtf8(bytes + i, length - i, code);
        if (used == 0) code = 0xFFFD, used = 1;
        size_t units = code >= 0x10000 ? 2 : 1;
        if (at + units > capacity) break;
        if (units == 2) {
            out[at++] = static_cast<VextalChar>(0xD800 + ((code - 0x10000) >> 10));
            out[at++] = static_cast<VextalChar>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out[at++] = static_cast<VextalChar>(code);
        }
        i += used;
    }
    return at;
}

std::basic_string<VextalChar> Utf8ToUtf16(const char* text, size_t length) {
    std::basic_string<VextalChar> out;
    out.reserve(length);
    auto bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length;) {
        char32_t code;
        size_t used = DecodeUtf8(bytes + i, length - i, code);
        if (used == 0) {
            out += static_cast<VextalChar>(0xDC00 + bytes[i]);
            ++i;
        } else if (code >= 0x10000) {
            out += static_cast<VextalChar>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<VextalChar>(0xDC00 + ((code - 0x10000) & 0x3FF));
            i += used;
        } else {
            out += static_cast<VextalChar>(code);
            i += used;
        }
    }
    return out;
}

bool AppendUtf8AsUtf16(const char* text, size_t length, std::basic_string<VextalChar>& out) {
    bool wellFormed = true;
    for (size_t i = 0; i < length;) {
        char32_t code;
        size_t used = NextCharacter(text + i, length - i, code);
        wellFormed = wellFormed && (code != 0xFFFD || used > 1);
        if (code >= 0x10000) {
            out += static_cast<VextalChar>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<VextalChar>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<VextalChar>(code);
        }
        i += used;
    }
    return wellFormed;
}

std::string WellFormedUtf8(const char* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length;) {
        char32_t code;
        size_t used = NextCharacter(text + i, length - i, code);
        AppendUtf8(out, code);
        i += used;
    }
    return out;
}

size_t Utf16Length(const char* text, size_t length) {
    size_t units = 0;
    for (size_t i = 0; i < length;) {
        char32_t code;
        i += NextCharacter(text + i, length - i, code);
        units += code >= 0x10000 ? 2 : 1;
    }
    return units;
}

size_t Utf8Cut(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}
