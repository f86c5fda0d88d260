#pragma once
// The simulated board under VORN_ROOT for the media benchmarks: laid out
// afresh from the build's share/ folder, and its configuration changed with
// the sqlite3 tool.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/constants.h"
#include "common/paths.h"
#include "common/testing/sqlite_tool.h"

namespace vorn::bench {

inline void LayOutBoard() {
    std::filesystem::remove_all(VornRoot());
    const std::string command = std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board '" + VornRoot() + "' '" +
                                VORN_BINARY_DIR + "' >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("lay-out-board failed");
}

// Runs a statement on the board's config.db.
inline void Sql(const std::string& statement) {
    const std::string command = "sqlite3 -cmd '.timeout 5000' '" + kConfigDatabasePath + "' \"" + statement + "\"";
    if (std::system(command.c_str()) != 0) throw std::runtime_error(statement);
}

// One value read from the board's config.db.
inline std::string SqlValue(const std::string& query) { return RunSqliteTool(kConfigDatabasePath, query); }

}  // namespace vorn::bench
