#include "postgres_connection.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace {

// Where the connection string says nothing of them: a server that does not
// answer is given up on within seconds, not the minutes TCP waits, so that
// the collector goes on receiving and tries again.
const char* const kDefaultKeywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval",
                                        "keepalives_count", "tcp_user_timeout", "application_name"};
const char* const kDefaultValues[] = {"5", "10", "5", "3", "15000", "vextal-collector"};

// The server's notices (a partition that exists already) are no news.
void IgnoreNotice(void*, const char*) {}

}  // namespace

PgParams& PgParams::Add(std::string_view text) {
    values_.emplace_back(text);
    null_.push_back(false);
    formats_.push_back(0);
    return *this;
}

PgParams& PgParams::Add(int64_t number) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return Add(std::string_view(digits, static_cast<size_t>(end - digits)));
}

PgParams& PgParams::Null() {
    values_.emplace_back();
    null_.push_back(true);
    formats_.push_back(0);
    return *this;
}

void AppendBigEndian(std::string& out, uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

uint64_t ReadBigEndian(std::string_view in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
    return value;
}

PgParams& PgParams::Binary(std::string value) {
    values_.push_back(std::move(value));
    null_.push_back(false);
    formats_.push_back(1);
    return *this;
}

PgParams& PgParams::Bytes(std::string_view bytes) { return Binary(std::string(bytes)); }

// One dimension from 1, as array_recv reads it: its header, then each
// element's length (-1 for a NULL) and bytes.
PgParams& PgParams::Array(uint32_t elementType, bool nulls, size_t count,
                          const std::function<void(std::string&)>& elements) {
    std::string array;
    AppendBigEndian(array, count == 0 ? 0 : 1, 4);
    AppendBigEndian(array, nulls ? 1 : 0, 4);
    AppendBigEndian(array, elementType, 4);
    if (count > 0) {
        AppendBigEndian(array, count, 4);
        AppendBigEndian(array, 1, 4);
    }
    elements(array);
    return Binary(std::move(array));
}

namespace {

constexpr uint32_t kInt8Type = 20, kTextType = 25;

}  // namespace

PgParams& PgParams::Numbers(const std::vector<int64_t>& numbers) {
    return Array(kInt8Type, false, numbers.size(), [&](std::string& out) {
        for (int64_t number : numbers) {
            AppendBigEndian(out, 8, 4);
            AppendBigEndian(out, static_cast<uint64_t>(number));
        }
    });
}

PgParams& PgParams::Ids(const std::vector<int64_t>& ids) {
    bool nulls = std::find(ids.begin(), ids.end(), kNoId) != ids.end();
    return Array(kInt8Type, nulls, ids.size(), [&](std::string& out) {
        for (int64_t id : ids) {
            if (id == kNoId) {
                AppendBigEndian(out, 0xffffffff, 4);
                continue;
            }
            AppendBigEndian(out, 8, 4);
            AppendBigEndian(out, static_cast<uint64_t>(id));
        }
    });
}

PgParams& PgParams::Texts(const std::vector<std::string_view>& texts) {
    return Array(kTextType, false, texts.size(), [&](std::string& out) {
        for (std::string_view text : texts) {
            AppendBigEndian(out, text.size(), 4);
            out += text;
        }
    });
}

std::vector<const char*> PgParams::Pointers() const {
    std::vector<const char*> pointers;
    for (size_t i = 0; i < values_.size(); ++i) pointers.push_back(null_[i] ? nullptr : values_[i].c_str());
    return pointers;
}

std::vector<int> PgParams::Lengths() const {
    std::vector<int> lengths;
    for (const std::string& value : values_) lengths.push_back(static_cast<int>(value.size()));
    return lengths;
}

bool PgResult::Ok() const {
    ExecStatusType status = PQresultStatus(result_.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string PgResult::State() const {
    const char* state = PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE);
    return state != nullptr ? state : "";
}

std::string PgResult::Error() const {
    if (result_ == nullptr) return "out of memory";
    return OneLine(PQresultErrorMessage(result_.get()));
}

int64_t PgResult::Number(int row, int column) const {
    std::string_view text = Text(row, column);
    int64_t number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

std::string TableText(std::string_view text) {
    if (text.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos) return std::string(text);
    std::string kept;
    for (char c : text) {
        if (c == '\\') {
            kept += "\\\\";
        } else if (c == 0) {
            kept += "\\0";
        } else {
            kept += c;
        }
    }
    return kept;
}

std::string FromTableText(std::string_view text) {
    if (text.find('\\') == std::string_view::npos) return std::string(text);
    std::string original;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            original += text[++i] == '0' ? '\0' : text[i];
        } else {
            original += text[i];
        }
    }
    return original;
}

std::string OneLine(const char* message) {
    std::string line;
    for (const char* c = message != nullptr ? message : ""; *c != 0; ++c) {
        if (*c != '\n' && *c != '\r' && *c != '\t') {
            line += *c;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

namespace {

// libpq's word on a string it cannot read may quote a piece of it, the
// password's perhaps: the string is checked first, and its own word kept.
bool Readable(const std::string& conninfo, std::string& error) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
    PQfreemem(message);
    if (options == nullptr) {
        error = "libpq cannot read the connection string (not shown here, as it may hold a password)";
        return false;
    }
    PQconninfoFree(options);
    return true;
}

}  // namespace

bool PgConnection::Open(const std::string& conninfo, std::string& error) {
    if (!Readable(conninfo, error)) return false;
    std::vector<const char*> keywords, values;
    for (size_t i = 0; i < sizeof kDefaultKeywords / sizeof *kDefaultKeywords; ++i) {
        keywords.push_back(kDefaultKeywords[i]);
        values.push_back(kDefaultValues[i]);
    }
    // Expanded after the defaults, the string's own settings override them.
    keywords.push_back("dbname");
    values.push_back(conninfo.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PQfinish(connection_);
    connection_ = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (connection_ != nullptr) PQsetNoticeProcessor(connection_, IgnoreNotice, nullptr);
    if (Up()) return true;
    error = LastError();
    return false;
}

namespace {

int64_t SteadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// libpq leaves the timing of a connection made a step at a time to its
// caller: these bound a call's wait, and the whole attempt.
constexpr int64_t kStepMillis = 200;
constexpr int64_t kAttemptMillis = 10000;

}  // namespace

bool PgConnection::Reconnect(bool& done, std::string& error) {
    done = false;
    if (connection_ == nullptr) {
        error = "out of memory";
        return false;
    }
    int64_t now = SteadyMillis();
    if (reconnecting_ && now - reconnectingSince_ > kAttemptMillis) reconnecting_ = false;  // begun again
    if (!reconnecting_) {
        if (PQresetStart(connection_) == 0) {
            error = LastError();
            return false;
        }
        reconnecting_ = true;
        reconnectingSince_ = now;
    }
    for (;;) {
        PostgresPollingStatusType status = PQresetPoll(connection_);
        if (status == PGRES_POLLING_OK) {
            reconnecting_ = false;
            done = true;
            return true;
        }
        if (status == PGRES_POLLING_FAILED) {
            reconnecting_ = false;
            error = LastError();
            return false;
        }
        int64_t left = kStepMillis - (SteadyMillis() - now);
        if (left <= 0) {
            error = "connecting again";
            return false;
        }
        pollfd socket{PQsocket(connection_), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (::poll(&socket, 1, static_cast<int>(left)) == 0) {
            error = "connecting again";
            return false;
        }
    }
}

bool PgConnection::Prepare(const char* name, const std::string& sql, std::string& error,
                           const std::vector<Oid>& types) {
    PgResult prepared(PQprepare(connection_, name, sql.c_str(), static_cast<int>(types.size()),
                                types.empty() ? nullptr : types.data()));
    if (prepared.Ok()) return true;
    error = prepared.Error();
    return false;
}

PgResult PgConnection::Run(const char* name, const PgParams& params, bool binary) {
    std::vector<const char*> values = params.Pointers();
    std::vector<int> lengths = params.Lengths();
    return PgResult(PQexecPrepared(connection_, name, params.Count(), values.data(), lengths.data(),
                                   params.Formats().data(), binary ? 1 : 0));
}

PgResult PgConnection::Execute(const char* sql) { return PgResult(PQexec(connection_, sql)); }

std::string PgConnection::LastError() const {
    return connection_ == nullptr ? "out of memory" : OneLine(PQerrorMessage(connection_));
}
