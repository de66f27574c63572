#include "escape.h"

#include "utf8.h"

namespace {

void AppendEscape(std::string& out, char32_t code) {
    static constexpr char kHex[] = "0123456789abcdef";
    char escape[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                      kHex[code & 0xF]};
    out.append(escape, sizeof escape);
}

// What each byte is to a JSON string: 0 fine as it is, 1 to be escaped,
// 2 the start of a UTF-8 sequence to look at; 3 fine in a JSON string but
// not bare among key=value words; 4 fine in a JSON string but not in one
// for a page.
constexpr auto kByteClasses = [] {
    struct Table {
        unsigned char of[256];
    } table{};
    for (int byte = 0; byte < 256; ++byte) {
        table.of[byte] = byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\' ? 1 : byte >= 0x80 ? 2 : 0;
    }
    table.of[static_cast<unsigned char>(' ')] = 3;
    table.of[static_cast<unsigned char>('=')] = 3;
    for (char markup : {'<', '>', '&'}) table.of[static_cast<unsigned char>(markup)] = 4;
    return table;
}();

enum class Use { Json, Shown, Web };

// Whether text can be written as it is inside a JSON string (for a page),
// or shown bare.
bool Plain(std::string_view text, Use use) {
    auto bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t at = 0; at < text.size();) {
        switch (kByteClasses.of[bytes[at]]) {
            case 0: ++at; continue;
            case 1: return false;
            case 3:
                if (use == Use::Shown) return false;
                ++at;
                continue;
            case 4:
                if (use == Use::Web) return false;
                ++at;
                continue;
        }
        char32_t code;
        size_t used = DecodeUtf8(bytes + at, text.size() - at, code);
        if (used == 0 || IsUnsafe(code)) return false;
        at += used;
    }
    return true;
}

}  // namespace

bool IsUnsafe(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

namespace {

void AppendString(std::string& out, std::string_view text, Use use) {
    out += '"';
    if (Plain(text, use)) {
        out += text;
        out += '"';
        return;
    }
    auto bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t at = 0; at < text.size();) {
        char32_t code;
        size_t used = DecodeUtf8(bytes + at, text.size() - at, code);
        bool invalid = used == 0;
        if (invalid) {
            code = 0xFFFD;
            used = 1;
        }
        switch (code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (IsUnsafe(code) || (use == Use::Web && (code == '<' || code == '>' || code == '&'))) {
                    AppendEscape(out, code);
                } else if (invalid) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out.append(text.data() + at, used);
                }
        }
        at += used;
    }
    out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) { AppendString(out, text, Use::Json); }

void AppendWebJsonString(std::string& out, std::string_view text) { AppendString(out, text, Use::Web); }

void AppendShown(std::string& out, std::string_view text) {
    if (!text.empty() && Plain(text, Use::Shown)) {
        out += text;
    } else {
        AppendJsonString(out, text);
    }
}
