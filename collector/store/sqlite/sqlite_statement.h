// A prepared SQLite statement: the only way the SQLite store runs SQL with
// values in it, so that no text of a datagram is ever part of SQL.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(statement_); }

    // persistent: kept for many uses, as the store's own statements are.
    bool Prepare(sqlite3* database, std::string_view sql, bool persistent = true) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        return sqlite3_prepare_v3(database, sql.data(), static_cast<int>(sql.size()),
                                  persistent ? SQLITE_PREPARE_PERSISTENT : 0, &statement_, nullptr) == SQLITE_OK;
    }
    bool Prepared() const { return statement_ != nullptr; }
    void Finalize() {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
    sqlite3_stmt* get() const { return statement_; }

    // An empty text is a text, never NULL, whatever its view points at. The
    // text must outlive the statement's next Reset.
    void Bind(int index, std::string_view text) {
        sqlite3_bind_text(statement_, index, text.data() != nullptr ? text.data() : "", static_cast<int>(text.size()),
                          SQLITE_STATIC);
    }
    void Bind(int index, int64_t number) { sqlite3_bind_int64(statement_, index, number); }

    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return sqlite3_step(statement_); }
    // Ends the statement's use, and with it any read it held open.
    void Reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    // Steps once and resets: for statements that change rows. True when done.
    bool Run() {
        int done = Step();
        Reset();
        return done == SQLITE_DONE;
    }

    std::string_view Text(int column) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return text == nullptr ? std::string_view() : std::string_view(text, sqlite3_column_bytes(statement_, column));
    }
    int64_t Number(int column) { return sqlite3_column_int64(statement_, column); }
    bool Null(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// SQLite's last message, with what to do when the file itself is at fault.
inline std::string DatabaseError(sqlite3* database) {
    std::string message = sqlite3_errmsg(database);
    int code = sqlite3_extended_errcode(database) & 0xff;
    if (code == SQLITE_NOTADB) {
        message += " (it is no SQLite database: check the path, or move the file aside)";
    } else if (code == SQLITE_CORRUPT) {
        message +=
            " (the database is damaged: stop the collector, move the file aside with its -wal and -shm files,"
            " and start on a new one; sqlite3 FILE .recover may save its reports, see docs/collector.md)";
    }
    return message;
}

// Runs SQL without values (schema, pragmas, transactions); the error is
// SQLite's message.
inline bool Execute(sqlite3* database, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(database, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message != nullptr ? message : sqlite3_errmsg(database);
    sqlite3_free(message);
    return false;
}

// Rows a statement inserts, but for the last few.
constexpr size_t kRowsAnInsert = 32;

// Inserts count rows, kRowsAnInsert to a statement (many) and the last few
// one to a statement (one): bind(statement, row, index) binds the row-th
// row of the statement to the index-th of those to insert.
template <typename Bind>
bool InsertRows(Statement& many, Statement& one, size_t count, const Bind& bind) {
    for (size_t index = 0; index < count;) {
        bool full = count - index >= kRowsAnInsert;
        Statement& insert = full ? many : one;
        for (int row = 0; row < (full ? static_cast<int>(kRowsAnInsert) : 1); ++row, ++index) {
            bind(insert, row, index);
        }
        if (!insert.Run()) return false;
    }
    return true;
}

// WAL, kept: a database in WAL mode stays so, and asking for it again would
// not wait for another writer. Making a new database so takes its lock,
// which SQLite does not wait for where two connections could each wait for
// the other: another writer opening it at the same moment makes this one
// busy, and it tries again, for up to wait.
inline bool KeepWriteAheadLog(sqlite3* database, std::chrono::milliseconds wait, std::string& error) {
    auto start = std::chrono::steady_clock::now();
    auto mode = [&](const char* sql, std::string& got) {
        Statement journal;
        if (!journal.Prepare(database, sql, false) || journal.Step() != SQLITE_ROW) return false;
        got.assign(journal.Text(0));
        return true;
    };
    for (;;) {
        std::string got;
        if (mode("PRAGMA journal_mode", got) && (got == "wal" || mode("PRAGMA journal_mode = WAL", got))) {
            if (got == "wal") return true;
            error = "it cannot keep a write-ahead log here (journal mode " + got + ")";
            return false;
        }
        bool busy = (sqlite3_extended_errcode(database) & 0xff) == SQLITE_BUSY;
        if (!busy || std::chrono::steady_clock::now() - start > wait) {
            error = "cannot use it: " + DatabaseError(database);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
