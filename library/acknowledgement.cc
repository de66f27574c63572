#include "acknowledgement.h"

#include "session_number.h"

namespace {

// A reader of the little JSON an acknowledgement is: blanks between tokens,
// its three members in any order, each once.
struct Reader {
    std::string_view text;
    size_t at = 0;

    void Blanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool Take(char c) {
        Blanks();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // A text of letters, digits and nothing needing escapes: the only kind here.
    bool Word(std::string_view& word) {
        if (!Take('"')) return false;
        size_t start = at;
        while (at < text.size() && text[at] != '"') {
            if (text[at] == '\\' || static_cast<unsigned char>(text[at]) < 0x20) return false;
            ++at;
        }
        if (at == text.size()) return false;
        word = text.substr(start, at - start);
        ++at;
        return true;
    }
    bool Number(uint64_t& number) {
        Blanks();
        size_t start = at;
        number = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            uint64_t digit = static_cast<uint64_t>(text[at] - '0');
            if (number > (UINT64_MAX - digit) / 10) return false;
            number = number * 10 + digit;
            ++at;
        }
        return at > start;
    }
};

}  // namespace

bool ReadAcknowledgement(std::string_view bytes, Acknowledgement& read) {
    Reader reader{bytes};
    bool version = false, session = false, acks = false;
    read.count = 0;
    if (!reader.Take('{')) return false;
    do {
        std::string_view key;
        if (!reader.Word(key) || !reader.Take(':')) return false;
        if (key == "v" && !version) {
            uint64_t number;
            if (!reader.Number(number) || number != 2) return false;
            version = true;
        } else if (key == "session" && !session) {
            std::string_view digits;
            if (!reader.Word(digits) || !ReadSessionNumber(digits, read.session)) return false;
            session = true;
        } else if (key == "acks" && !acks) {
            if (!reader.Take('[')) return false;
            if (!reader.Take(']')) {
                do {
                    if (read.count == kMaxAcknowledged || !reader.Number(read.sequences[read.count++])) return false;
                } while (reader.Take(','));
                if (!reader.Take(']')) return false;
            }
            acks = true;
        } else {
            return false;
        }
    } while (reader.Take(','));
    if (!reader.Take('}')) return false;
    reader.Blanks();
    return version && session && acks && reader.at == bytes.size();
}
