#include "option_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "utf.h"

namespace {

enum class Encoding {
    Unread,     // the byte-order mark has not been looked for yet
    Undecided,  // ASCII so far: the first other byte decides
    Bytes,
    Utf8,
    Utf16Little,
    Utf16Big,
};

constexpr size_t kBufferBytes = 64 * 1024;

bool ByteOriented(Encoding encoding) {
    return encoding == Encoding::Undecided || encoding == Encoding::Bytes || encoding == Encoding::Utf8;
}

}  // namespace

struct OptionReader {
    OptionFile* file;
    Encoding encoding = Encoding::Unread;
    bool atEnd = false;  // the file has nothing more to give
    int error = 0;       // of the read that failed, after which none is tried
    long lineNumber = 0;
    size_t begin = 0, end = 0;  // the bytes of buffer not yet taken
    unsigned char buffer[kBufferBytes];
};

namespace {

// A Ctrl-Z is the end of the file, as the Windows runtime's text mode has it
// and as the same file reads on every platform.
void CutAtControlZ(OptionReader& reader, size_t from) {
    if (!ByteOriented(reader.encoding)) return;
    auto mark = static_cast<unsigned char*>(std::memchr(reader.buffer + from, 0x1A, reader.end - from));
    if (mark == nullptr) return;
    reader.end = static_cast<size_t>(mark - reader.buffer);
    reader.atEnd = true;
}

enum class Reading {
    Once,         // one read, waiting for the file if it has nothing yet
    WhatIsReady,  // as long as the file has bytes without waiting
};

// Moves the bytes not yet taken to the front and reads behind them, up to a
// full buffer. False on a read error or a request to stop, which end the
// file there.
bool Refill(OptionReader& reader, Reading reading) {
    if (reader.begin > 0) {
        std::memmove(reader.buffer, reader.buffer + reader.begin, reader.end - reader.begin);
        reader.end -= reader.begin;
        reader.begin = 0;
    }
    for (bool first = true; !reader.atEnd && reader.end < kBufferBytes; first = false) {
        if (reader.error != 0) return false;
        if (reading == Reading::Once ? !first : !OptionFileReady(reader.file)) break;
        if (StopRequested()) return false;
        ptrdiff_t got = ReadOptionFile(reader.file, reader.buffer + reader.end, kBufferBytes - reader.end);
        if (got < 0) {
            reader.error = errno != 0 ? errno : EIO;
            return false;
        }
        if (got == 0) {
            reader.atEnd = true;
            break;
        }
        size_t from = reader.end;
        reader.end += static_cast<size_t>(got);
        CutAtControlZ(reader, from);
    }
    return true;
}

// Whether the bytes could be the start of a byte-order mark.
bool MayBeMark(const unsigned char* bytes, size_t size) {
    static const unsigned char kMarks[][3] = {{0xEF, 0xBB, 0xBF}, {0xFF, 0xFE, 0}, {0xFE, 0xFF, 0}};
    for (const auto& mark : kMarks) {
        if (std::memcmp(bytes, mark, size) == 0) return true;
    }
    return false;
}

void LookForByteOrderMark(OptionReader& reader) {
    // No more is waited for than a mark can take, so that a short first
    // line from a pipe runs when it is complete.
    while (!reader.atEnd && reader.end < 3 && MayBeMark(reader.buffer, reader.end) && Refill(reader, Reading::Once)) {
    }
    const unsigned char* bytes = reader.buffer;
    size_t size = reader.end;
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        reader.encoding = Encoding::Utf8;
        reader.begin = 3;
    } else if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        reader.encoding = Encoding::Utf16Little;
        reader.begin = 2;
    } else if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        reader.encoding = Encoding::Utf16Big;
        reader.begin = 2;
    } else {
        reader.encoding = Encoding::Undecided;
    }
    CutAtControlZ(reader, reader.begin);
}

// Whether the bytes, which are no whole UTF-8 sequence, may be the start of
// one that more bytes would complete: a lead byte and continuation bytes
// only, fewer than the lead asks for.
bool MayBeCutShort(const unsigned char* bytes, size_t available) {
    size_t wanted = bytes[0] >= 0xC2 && bytes[0] <= 0xDF ? 2
                    : bytes[0] >= 0xE0 && bytes[0] <= 0xEF ? 3
                    : bytes[0] >= 0xF0 && bytes[0] <= 0xF4 ? 4
                                                            : 0;
    if (available >= wanted) return false;
    for (size_t i = 1; i < available; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return false;
    }
    return true;
}

// At the first byte beyond ASCII: UTF-8 when what follows, as far as a full
// buffer reaches, is well-formed UTF-8, else one byte a unit. A pipe is not
// waited for: what it holds decides, so that the line runs when it is
// complete, where a file has a full buffer at once.
void DecideEncoding(OptionReader& reader) {
    Refill(reader, Reading::WhatIsReady);
    const unsigned char* bytes = reader.buffer + reader.begin;
    size_t size = reader.end - reader.begin;
    for (size_t at = 0; at < size;) {
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        char32_t code;
        size_t used = DecodeUtf8(bytes + at, size - at, code);
        if (used == 0) {
            // A sequence that what has arrived cuts short is given the benefit of the doubt.
            reader.encoding = !reader.atEnd && MayBeCutShort(bytes + at, size - at) ? Encoding::Utf8 : Encoding::Bytes;
            return;
        }
        at += used;
    }
    reader.encoding = Encoding::Utf8;
}

// A line is kept with the CR of its CR LF end, which does not count towards
// the limit.
constexpr size_t kMaxKeptUnits = kMaxLineUnits + 1;

// The line being built: units beyond what may be kept are noted, not kept.
struct LineBuilder {
    WideString& line;
    size_t length = 0;
    bool tooLong = false;

    WideChar* Room(size_t count) {
        if (length + count > kMaxKeptUnits) {
            tooLong = true;
            return nullptr;
        }
        if (line.size() < length + count) line.resize(std::max(length + count, std::min(2 * line.size(), kMaxKeptUnits)));
        WideChar* at = line.data() + length;
        length += count;
        return at;
    }
    void Add(WideChar unit) {
        if (WideChar* at = Room(1)) *at = unit;
    }
    void AddBytes(const unsigned char* bytes, size_t count) {
        if (WideChar* at = Room(count)) std::copy(bytes, bytes + count, at);
    }
};

// Eight bytes a step: nearly every line is ASCII.
size_t AsciiPrefix(const unsigned char* bytes, size_t count) {
    size_t at = 0;
    for (; at + 8 <= count; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        if ((word & 0x8080808080808080u) != 0) break;
    }
    while (at < count && bytes[at] < 0x80) ++at;
    return at;
}

// Takes bytes of a UTF-8 line up to stop; a sequence that the buffer's end
// may cut short is left for the next read. A byte that starts no
// well-formed sequence is the unit of its value, and the line goes on.
void TakeUtf8(OptionReader& reader, size_t stop, bool bufferEnd, LineBuilder& built) {
    const unsigned char* bytes = reader.buffer;
    size_t at = reader.begin;
    while (at < stop) {
        size_t ascii = AsciiPrefix(bytes + at, stop - at);
        built.AddBytes(bytes + at, ascii);
        at += ascii;
        if (at == stop) break;
        char32_t code;
        size_t used = DecodeUtf8(bytes + at, stop - at, code);
        if (used == 0 && bufferEnd && !reader.atEnd && MayBeCutShort(bytes + at, stop - at)) break;
        if (used == 0) {
            built.Add(bytes[at]);
            ++at;
        } else if (code >= 0x10000) {
            built.Add(static_cast<WideChar>(0xD800 + ((code - 0x10000) >> 10)));
            built.Add(static_cast<WideChar>(0xDC00 + ((code - 0x10000) & 0x3FF)));
            at += used;
        } else {
            built.Add(static_cast<WideChar>(code));
            at += used;
        }
    }
    reader.begin = at;
}

// Takes bytes of a line from the buffer; true when its line end was reached.
bool TakeBytes(OptionReader& reader, LineBuilder& built) {
    for (;;) {
        const unsigned char* start = reader.buffer + reader.begin;
        size_t available = reader.end - reader.begin;
        auto newline = static_cast<const unsigned char*>(std::memchr(start, '\n', available));
        size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : available;
        if (reader.encoding == Encoding::Undecided) {
            size_t ascii = AsciiPrefix(start, take);
            built.AddBytes(start, ascii);
            reader.begin += ascii;
            if (ascii < take) {
                DecideEncoding(reader);
                continue;  // the buffer has moved
            }
        } else if (reader.encoding == Encoding::Bytes) {
            built.AddBytes(start, take);
            reader.begin += take;
        } else {
            TakeUtf8(reader, reader.begin + take, newline == nullptr, built);
            if (reader.begin < static_cast<size_t>(start - reader.buffer) + take) return false;
        }
        if (newline == nullptr) return false;
        ++reader.begin;
        return true;
    }
}

bool TakeUtf16(OptionReader& reader, LineBuilder& built) {
    bool little = reader.encoding == Encoding::Utf16Little;
    while (reader.end - reader.begin >= 2) {
        const unsigned char* pair = reader.buffer + reader.begin;
        auto unit = static_cast<WideChar>(little ? pair[0] | pair[1] << 8 : pair[0] << 8 | pair[1]);
        reader.begin += 2;
        if (unit == '\n') return true;
        built.Add(unit);
    }
    if (reader.atEnd && reader.begin < reader.end) {  // half a unit at the end
        built.Add(0xFFFD);
        reader.begin = reader.end;
    }
    return false;
}

}  // namespace

OptionReader* OpenOptionReader(const WideChar* path) {
    OptionFile* file = OpenOptionFile(path);
    if (file == nullptr) return nullptr;
    auto reader = new OptionReader;
    reader->file = file;
    return reader;
}

LineRead ReadOptionLine(OptionReader* reader, WideString& line) {
    if (reader->encoding == Encoding::Unread) LookForByteOrderMark(*reader);
    LineBuilder built{line};
    bool ended = false, took = false;
    for (;;) {
        size_t before = reader->begin;
        ended = ByteOriented(reader->encoding) ? TakeBytes(*reader, built) : TakeUtf16(*reader, built);
        took = took || reader->begin != before;
        // Short of its end, the line took all it could of the buffer (at the
        // file's end, all of it): it goes on in the next read, if any.
        if (ended || reader->atEnd) break;
        if (!Refill(*reader, Reading::Once)) return reader->error != 0 ? LineRead::Failed : LineRead::End;
    }
    if (!ended && !took) return LineRead::End;
    ++reader->lineNumber;
    size_t length = built.length;
    if (!built.tooLong && ended && length > 0 && line[length - 1] == '\r') --length;
    if (built.tooLong || length > kMaxLineUnits) {
        line.clear();
        return LineRead::TooLong;
    }
    line.resize(length);
    return LineRead::Line;
}

long LineNumber(const OptionReader* reader) { return reader->lineNumber; }

int ReadError(const OptionReader* reader) { return reader->error; }

bool SameFile(const OptionReader* one, const OptionReader* other) { return SameFile(one->file, other->file); }

void CloseOptionReader(OptionReader* reader) {
    CloseOptionFile(reader->file);
    delete reader;
}
