#pragma once
// A write transaction on the board's config.db, as a daemon busy with a long
// write holds one: the other programs read on, and their writes wait out
// their limit and fail, until Release() or the end of the scope.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/constants.h"

namespace vorn::test {

class ConfigWriteHold {
public:
    ConfigWriteHold() {
        EXPECT_EQ(sqlite3_open(kConfigDatabasePath.c_str(), &database_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(database_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(database_);
    }
    ~ConfigWriteHold() { Release(); }
    ConfigWriteHold(const ConfigWriteHold&) = delete;
    ConfigWriteHold& operator=(const ConfigWriteHold&) = delete;
    void Release() {
        if (database_ == nullptr) return;
        sqlite3_exec(database_, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(database_);
        database_ = nullptr;
    }

private:
    sqlite3* database_ = nullptr;
};

}  // namespace vorn::test
