#pragma once
// Test helpers for a simulated board under $VORN_ROOT: laying it out afresh
// and running SQL on its databases with the sqlite3 tool.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/paths.h"
#include "common/testing/sqlite_tool.h"

// Lays out a fresh board under VORN_ROOT with scripts/lay-out-board.
inline void LayOutBoard() {
    std::filesystem::remove_all(VornRoot());
    const std::string command = std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board '" + VornRoot() + "' '" +
                                VORN_BINARY_DIR + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Unmounts what is mounted below the board and frees its loop devices;
// whoever laid the board out with its media calls it when done.
inline void ReleaseBoardMedia() {
    if (VornRoot().empty()) return;
    const std::string command =
        "'" + std::string(VORN_SOURCE_DIR) + "/platform/devices/release-mounts' '" + VornRoot() + "'";
    std::system(command.c_str());
}

// A fresh board with its storage media as well: the three slots' images,
// made once and kept with the board, put into their slots as loop devices.
inline void LayOutBoardWithMedia() {
    ReleaseBoardMedia();
    std::filesystem::remove_all(VornRoot());
    const std::string command = std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board --media '" + VornRoot() +
                                "' '" + VORN_BINARY_DIR + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Runs SQL on one of the board's databases with the sqlite3 tool; returns
// its output without the final line feeds.
inline std::string Sql(const std::string& database, const std::string& statement) {
    return RunSqliteTool(database, statement);
}
