#include "open_store.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstring>

#include "postgres_store.h"

bool IsPostgresDatabase(const std::string& database) {
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) return true;
    // Keywords: a word of letters and underscores, then '='.
    size_t at = 0;
    while (at < database.size() && std::isspace(static_cast<unsigned char>(database[at]))) ++at;
    size_t word = at;
    while (at < database.size() && (std::islower(static_cast<unsigned char>(database[at])) || database[at] == '_')) ++at;
    while (at < database.size() && database[at] == ' ') ++at;
    return at > word && at < database.size() && database[at] == '=';
}

std::unique_ptr<ReportStore> OpenStore(const std::string& database, StoreAccess access, std::string& error) {
    if (IsPostgresDatabase(database)) return OpenPostgresStore(database, access, error);
    return OpenSqliteStore(database, access, error);
}

std::string ShownDatabase(const std::string& database) {
    if (!IsPostgresDatabase(database)) return database;
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(database.c_str(), &message);
    PQfreemem(message);  // it may quote the string, password and all
    if (options == nullptr) return "(a PostgreSQL connection string libpq cannot read)";
    std::string shown;
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        // libpq marks every secret among its keywords (password, sslpassword) with '*'.
        bool secret = option->dispchar != nullptr && std::strchr(option->dispchar, '*') != nullptr;
        if (option->val == nullptr || *option->val == 0 || secret) continue;
        if (!shown.empty()) shown += ' ';
        shown += std::string(option->keyword) + "=" + option->val;
    }
    PQconninfoFree(options);
    return shown;
}
