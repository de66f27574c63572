// Which store a --db names, and how a connection string is shown.
#include "open_store.h"

#include <gtest/gtest.h>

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
        {"reports.sqlite", "reports.sqlite"},
    };
    for (const auto& [database, shown] : cases) {
        EXPECT_EQ(ShownDatabase(database), shown) << database;
        EXPECT_EQ(ShownDatabase(database).find("hunter2"), std::string::npos);
    }
}

}  // namespace
