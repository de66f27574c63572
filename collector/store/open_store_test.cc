// Which store a --db names, and how a connection string is shown.
#include "open_store.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OpenStore, AConnectionStringNamesPostgresAndAnythingElseAFile) {
    const std::pair<const char*, bool> cases[] = {
        {"postgresql://collector@db.example/reports", true},
        {"postgres://db.example/reports", true},
        {"host=/run/postgresql dbname=reports", true},
        {" dbname = reports", true},
        {"reports.sqlite", false},
        {"/var/lib/vextal/reports.sqlite", false},
        {"./a=b.sqlite", false},
        {"postgresql.sqlite", false},
        {"", false},
    };
    for (const auto& [database, postgres] : cases) EXPECT_EQ(IsPostgresDatabase(database), postgres) << database;
}

TEST(OpenStore, AConnectionStringIsShownWithoutItsPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://collector:hunter2@db.example:5433/reports", "user=collector dbname=reports host=db.example port=5433"},
        {"host=db.example password=hunter2 dbname=reports", "dbname=reports host=db.example"},
        {"host=db.example password='hunter2", "(a PostgreSQL connection string libpq cannot read)"},
        {"host=db.example sslpassword=hunter2 dbname=reports", "dbname=reports host=db.example"},
        {"postgresql:///reports?sslpassword=hunter2", "dbname=reports"},
        {"reports.sqlite", "reports.sqlite"},
    };
    for (const auto& [database, shown] : cases) {
        EXPECT_EQ(ShownDatabase(database), shown) << database;
        EXPECT_EQ(ShownDatabase(database).find("hunter2"), std::string::npos);
    }
}

// Whether libpq cannot read the string or cannot reach the server, the
// error says so without the password.
TEST(OpenStore, AnErrorNeverShowsThePassword) {
    const char* cases[] = {
        "host=/nonexistent dbname=x password=hunter2",
        "host=/nonexistent password=hunter2 swordfish",
        "postgresql://collector:hunter2@/x?host=/nonexistent",
        "postgresql://collector:hunter2@/x?swordfish",
    };
    for (const char* database : cases) {
        std::string error;
        EXPECT_EQ(OpenStore(database, StoreAccess::Reading, error), nullptr) << database;
        EXPECT_NE(error, "") << database;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        EXPECT_EQ(error.find("swordfish"), std::string::npos) << error;
    }
}

}  // namespace
