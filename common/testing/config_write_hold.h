#pragma once
// A transaction on the board's config.db, as another program busy with a
// long write holds one: the daemons' writes wait out their limit and fail
// until Release() or the end of the scope. Held for writes, the others read
// on; held exclusively, their reads fail too.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "common/constants.h"

namespace vorn::test {

enum class ConfigHold { kWrites, kReadsAndWrites };

class ConfigWriteHold {
public:
    explicit ConfigWriteHold(ConfigHold hold = ConfigHold::kWrites) {
        const std::string begin = hold == ConfigHold::kWrites ? "BEGIN IMMEDIATE;" : "BEGIN EXCLUSIVE;";
        EXPECT_EQ(sqlite3_open(kConfigDatabasePath.c_str(), &database_), SQLITE_OK);
        // Taken once a write under way (a slot's row, say) has ended.
        sqlite3_busy_timeout(database_, 5000);
        EXPECT_EQ(sqlite3_exec(database_, begin.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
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
