#pragma once
// Test helpers for a simulated board under $VORN_ROOT: laying it out afresh
// and running SQL on its databases with the sqlite3 tool.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/testing/sqlite_tool.h"

// Lays out a fresh board under VORN_ROOT with scripts/lay-out-board.
inline void LayOutBoard() {
    std::filesystem::remove_all(VornRoot());
    const std::string command = std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board '" + VornRoot() + "' '" +
                                VORN_BINARY_DIR + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Unmounts whatever is mounted below the board root and detaches the loop
// devices of its images; a medium a daemon has just let go of may take a
// moment to come free. A loop device that another process's mount namespace
// still holds (one made while the board's media were mounted copies their
// mounts) is left to go with that namespace: it only has to be set to detach
// itself. False when something is still held after `limit`.
inline bool ReleaseBoardMedia(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (VornRoot().empty()) return true;
    const std::string root = VornRoot() + "/";
    const std::string release =
        "'" + std::string(VORN_SOURCE_DIR) + "/platform/devices/release-mounts' '" + VornRoot() + "'";
    const std::string held = "grep -qF ' " + root + "' /proc/self/mounts || losetup -l -n -O AUTOCLEAR,BACK-FILE | "
                             "awk -v root='" + root + "' '$1 == 0 && index($2, root) == 1 { found = 1 } "
                             "END { exit !found }'";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::system(release.c_str()) != 0 || std::system(held.c_str()) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// Lays out a fresh board under VORN_ROOT with its three media: sparse ext4
// images of the SD card slots and the disk (scripts/lay-out-board --media).
// Whatever an earlier run left mounted there is released first.
inline void LayOutBoardWithMedia() {
    ASSERT_TRUE(ReleaseBoardMedia()) << "the media of an earlier board are still held";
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

// The rows of a query, each cut into `columns` cells (the tool's '|'
// separated output; a NULL cell is empty).
inline std::vector<std::vector<std::string>> SqlRows(const std::string& database, const std::string& statement,
                                                     std::size_t columns) {
    std::vector<std::vector<std::string>> table;
    std::istringstream rows(Sql(database, statement));
    for (std::string row; std::getline(rows, row);) {
        std::vector<std::string> cells;
        std::istringstream line(row);
        for (std::string cell; std::getline(line, cell, '|');) cells.push_back(cell);
        cells.resize(columns);
        table.push_back(std::move(cells));
    }
    return table;
}
