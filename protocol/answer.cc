/*
 * Parses and produces the collector's answer, a small JSON object, without a JSON library.
 * ReadAnswer drives one Reader over the bytes: its methods move a shared position forward past
 * blanks and tokens, and the first mismatch ends the whole read. In the other direction
 * WriteAnswer and WriteVersion2Acks begin with AppendHead, which replaces what the string held,
 * and append the rest. AnswerBytes repeats the writer's layout as arithmetic, so a change to one
 * has to be made to the other.
 */
#include "answer.h"

#include <charconv>

#include "session_number.h"
#include "wire.h"

namespace {

// A reader of the little JSON an answer is: blanks between tokens, its
// members in any order, each once.
struct Reader {
    std::string_view text;
    // A failed Word, Number or Range does not put this back, so the caller has to give up rather
    // than try another form at the same place.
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
    bool Peek(char c) {
        Blanks();
        return at < text.size() && text[at] == c;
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
            // Tests whether number * 10 + digit would pass UINT64_MAX before computing it, as
            // unsigned arithmetic would wrap unnoticed. For 18446744073709551616 the last step has
            // number 1844674407370955161 and digit 6; the limit is then 1844674407370955160, and
            // the read fails. A last digit of 5 still fits.
            if (number > (UINT64_MAX - digit) / 10) return false;
            number = number * 10 + digit;
            ++at;
        }
        // False when no digit stood here, so a missing number is not taken for 0.
        return at > start;
    }
    // A value of a member an answer does not name: a number or a text.
    bool Other() {
        std::string_view ignored;
        uint64_t number;
        if (Peek('"')) return Word(ignored);
        Take('-');
        // An exponent is not read: in 1e5 the e left after the 1 is neither a comma nor a brace,
        // and ReadAnswer refuses the answer.
        if (!Number(number)) return false;
        if (Take('.') && !Number(number)) return false;
        return true;
    }
    bool Range(NumberRange& range) {
        if (!Take('[')) {
            if (!Number(range.first)) return false;
            range.last = range.first;
            return true;
        }
        return Number(range.first) && Take(',') && Number(range.last) && Take(']') && range.first <= range.last;
    }
    bool Ranges(NumberRange* ranges, size_t& count) {
        count = 0;
        if (!Take('[')) return false;
        if (Take(']')) return true;
        do {
            // The count is checked before ranges[count] is written, which keeps a 129th range out
            // of the caller's array.
            if (count == kMostAnswerRanges || !Range(ranges[count])) return false;
            // Touching ranges pass, overlapping ones do not: 4 may follow [1,3], but 3 may not.
            if (count > 0 && ranges[count].first <= ranges[count - 1].last) return false;  // not ascending
            ++count;
        } while (Take(','));
        return Take(']');
    }
};

void AppendNumber(std::string& out, uint64_t number) {
    char digits[24];
    // The largest 64-bit number has 20 digits, so to_chars has room; it writes no terminating
    // zero, and the length comes from its end pointer.
    out.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits));
}

size_t Digits(uint64_t number) {
    size_t digits = 1;
    while (number >= 10) {
        number /= 10;
        ++digits;
    }
    return digits;
}

void AppendRanges(std::string& out, const char* name, const NumberRange* ranges, size_t count) {
    // The leading comma relies on AppendHead having written members before this one.
    out.append(",\"").append(name).append("\":[");
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        if (ranges[i].first == ranges[i].last) {
            AppendNumber(out, ranges[i].first);
            continue;
        }
        out += '[';
        AppendNumber(out, ranges[i].first);
        out += ',';
        AppendNumber(out, ranges[i].last);
        out += ']';
    }
    out += ']';
}

void AppendHead(std::string& out, int version, uint64_t session) {
    char digits[kSessionDigits];
    WriteSessionNumber(session, digits);
    out.assign("{\"v\":");
    AppendNumber(out, static_cast<uint64_t>(version));
    out.append(",\"session\":\"").append(digits, sizeof digits).append("\"");
}

}  // namespace

bool ReadAnswer(std::string_view bytes, Answer& answer) {
    Reader reader{bytes};
    bool version = false, session = false, acks = false, held = false, delay = false;
    // Cleared because the caller may reuse its Answer, and an absent list or delay must not show
    // the last one's. After a false return the answer may be partly filled.
    answer.ackCount = answer.heldCount = 0;
    answer.delay = -1;
    if (!reader.Take('{')) return false;
    do {
        std::string_view key;
        if (!reader.Word(key) || !reader.Take(':')) return false;
        bool fine;
        if (key == "v") {
            uint64_t number;
            // The flag is tested first, so a second member of the same name fails without its
            // value being read.
            fine = !version && reader.Number(number) && number == static_cast<uint64_t>(kProtocolVersion);
            version = true;
        } else if (key == "session") {
            std::string_view digits;
            fine = !session && reader.Word(digits) && ReadSessionNumber(digits, answer.session);
            session = true;
        } else if (key == "acks") {
            fine = !acks && reader.Ranges(answer.acks, answer.ackCount);
            acks = true;
        } else if (key == "held") {
            fine = !held && reader.Ranges(answer.held, answer.heldCount);
            held = true;
        } else if (key == "delay") {
            // Starts at 0 because the assignment to answer.delay runs even when a repeated delay
            // leaves Number uncalled.
            uint64_t milliseconds = 0;
            fine = !delay && reader.Number(milliseconds) && milliseconds <= INT32_MAX;
            answer.delay = static_cast<int64_t>(milliseconds);
            delay = true;
        } else {
            fine = reader.Other();
        }
        if (!fine) return false;
    } while (reader.Take(','));
    if (!reader.Take('}')) return false;
    reader.Blanks();
    return version && session && reader.at == bytes.size();
}

size_t RangeBytes(const NumberRange& range) {
    // The 3 counts two brackets and a comma: [1,40] takes 3 + 1 + 2 = 6 bytes.
    return range.first == range.last ? Digits(range.first) : 3 + Digits(range.first) + Digits(range.last);
}

size_t AnswerBytes(const NumberRange* acks, size_t ackCount, const NumberRange* held, size_t heldCount,
                   int64_t delay) {
    // {"v":3,"session":"0123456789abcdef"} with ,"acks":[...] ,"held":[...] ,"delay":N
    size_t bytes = std::string_view(R"({"v":3,"session":""})").size() + kSessionDigits;
    auto list = [&](const NumberRange* ranges, size_t count, std::string_view name) {
        if (count == 0) return;
        // For [1,40] and 42 under acks this adds 4 + 6 + 1, and the ranges then add 6 and 2: 19
        // bytes in all.
        bytes += name.size() + 6 + count - 1;  // ,"name":[ and ] and the commas
        for (size_t i = 0; i < count; ++i) bytes += RangeBytes(ranges[i]);
    };
    list(acks, ackCount, "acks");
    list(held, heldCount, "held");
    if (delay >= 0) bytes += std::string_view(R"(,"delay":)").size() + Digits(static_cast<uint64_t>(delay));
    return bytes;
}

void WriteAnswer(std::string& out, uint64_t session, const NumberRange* acks, size_t ackCount,
                 const NumberRange* held, size_t heldCount, int64_t delay) {
    AppendHead(out, kProtocolVersion, session);
    if (ackCount > 0) AppendRanges(out, "acks", acks, ackCount);
    if (heldCount > 0) AppendRanges(out, "held", held, heldCount);
    if (delay >= 0) {
        out.append(",\"delay\":");
        AppendNumber(out, static_cast<uint64_t>(delay));
    }
    out += '}';
}

void WriteVersion2Acks(std::string& out, uint64_t session, const uint64_t* numbers, size_t count) {
    AppendHead(out, 2, session);
    // Unlike in WriteAnswer, an empty list is still written, as a pair of brackets.
    out.append(",\"acks\":[");
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        AppendNumber(out, numbers[i]);
    }
    out.append("]}");
}
