// Raw SQL on the shared database connection, for checks of what was stored independently of how
// the code under test reads it back, and for fixtures the code cannot make.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/db.hpp"

namespace quillet::testing {

// Runs `sql`; a failure fails the test.
inline void raw_exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db::get_conn(), sql.c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The first column of every row of a query, as text ("<null>" for NULL).
inline std::vector<std::string> raw_column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db::get_conn(), sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(s, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(s);
    return out;
}

}  // namespace quillet::testing
