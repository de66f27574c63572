// A connection to a PostgreSQL server through libpq: the only way the
// PostgreSQL store runs SQL with values in it, always as parameters of
// prepared statements, so that no text of a datagram is ever part of SQL.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The values of one statement: scalars as texts, arrays and bytes in the
// server's binary form, which it reads without parsing digits or quotes
// (the rows of a batch go as arrays); a NULL is kept apart.
class PgParams {
public:
    PgParams& Add(std::string_view text);
    PgParams& Add(int64_t number);
    PgParams& Null();
    // A parameter of type int8[] or text[]. Every number is one, whatever
    // its value: a sender's may be any.
    PgParams& Numbers(const std::vector<int64_t>& numbers);
    PgParams& Texts(const std::vector<std::string_view>& texts);
    // An int8[] of a table's row numbers, which begin at 1: a NULL for kNoId.
    PgParams& Ids(const std::vector<int64_t>& ids);
    static constexpr int64_t kNoId = 0;
    // A bytea parameter.
    PgParams& Bytes(std::string_view bytes);

    int Count() const { return static_cast<int>(values_.size()); }
    // Pointers into the values, valid while these are not changed; their
    // lengths and formats (0 text, 1 binary).
    std::vector<const char*> Pointers() const;
    std::vector<int> Lengths() const;
    const std::vector<int>& Formats() const { return formats_; }

private:
    PgParams& Array(uint32_t elementType, bool nulls, size_t count, const std::function<void(std::string&)>& elements);
    PgParams& Binary(std::string value);

    std::vector<std::string> values_;
    std::vector<bool> null_;
    std::vector<int> formats_;
};

// The binary form's integers, most significant byte first.
void AppendBigEndian(std::string& out, uint64_t value, int bytes = 8);
uint64_t ReadBigEndian(std::string_view in, size_t at, int bytes = 8);

// What a statement gave: rows of texts.
class PgResult {
public:
    explicit PgResult(PGresult* result) : result_(result, PQclear) {}
    bool Ok() const;
    // The SQLSTATE of its error, "" if none was given (the connection was lost).
    std::string State() const;
    std::string Error() const;
    int Rows() const { return PQntuples(result_.get()); }
    bool Null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
    std::string_view Text(int row, int column) const {
        return {PQgetvalue(result_.get(), row, column),
                static_cast<size_t>(PQgetlength(result_.get(), row, column))};
    }
    int64_t Number(int row, int column) const;
    PGresult* get() const { return result_.get(); }

private:
    std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

class PgConnection {
public:
    PgConnection() = default;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection() { PQfinish(connection_); }

    // Connects, with short waits for a server that does not answer unless
    // the connection string sets its own.
    bool Open(const std::string& conninfo, std::string& error);
    // Whether the connection is up, as libpq last saw it.
    bool Up() const { return connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK; }
    // Connects again, as Open did, a step at a time: each call waits a
    // fifth of a second at most, so that the collector goes on receiving
    // while a server far away answers or does not. done once connected;
    // prepared statements are to be made again then.
    bool Reconnect(bool& done, std::string& error);

    // types: of the parameters, where the SQL does not tell them all.
    bool Prepare(const char* name, const std::string& sql, std::string& error, const std::vector<Oid>& types = {});
    // A prepared statement with its values; binary: its rows in the
    // server's binary form (bigint as 8 bytes, text and bytea as they are).
    PgResult Run(const char* name, const PgParams& params, bool binary = false);
    // SQL without values: transactions, settings, tables.
    PgResult Execute(const char* sql);
    PGconn* get() const { return connection_; }
    // libpq's last message, on one line.
    std::string LastError() const;

private:
    PGconn* connection_ = nullptr;
    bool reconnecting_ = false;
    int64_t reconnectingSince_ = 0;  // milliseconds, steady
};

// A text of a datagram as the tables hold it: PostgreSQL's texts hold no
// NUL, which a sender's text may, so a NUL is kept as \0 and a backslash
// as \\; every other text is kept as it is. FromTableText undoes it.
std::string TableText(std::string_view text);
std::string FromTableText(std::string_view text);

// A message of libpq's, on one line.
std::string OneLine(const char* message);
