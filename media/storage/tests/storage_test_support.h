#pragma once
// Shared by the storage tests: a fresh board root for every test, a private
// mount namespace for the mounts a test makes, and small readers of a
// database and of files with the bare tools.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/paths.h"
#include "common/system_exec.h"
#include "common/testing/medium_fill.h"
#include "common/testing/private_mount_namespace.h"

namespace vorn::storage_test {

// Mounts made after this call are seen by this process and its children
// only, and vanish with it, whatever way the test ends. Entered once per
// test program, before it mounts anything.
inline void EnterPrivateMountNamespace() {
    static const bool entered = [] {
        ::EnterOwnMountNamespace();
        return true;
    }();
    (void)entered;
}

// Binds the directory onto itself read-only (EROFS for root as for anyone).
inline void BindReadOnly(const std::string& directory) {
    EnterPrivateMountNamespace();
    if (mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        throw std::runtime_error("cannot bind " + directory + " read-only");
    }
}

inline void Unmount(const std::string& directory) { umount2(directory.c_str(), MNT_DETACH); }

// Every test starts on an empty board root.
class StorageRoot : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = VornRoot();
        ASSERT_NE(root.find("/test-roots/"), std::string::npos) << "VORN_ROOT is not a test root: " << root;
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // VORN_TEST_LOG=1 shows the system's log lines while a test is looked into.
        if (std::getenv("VORN_TEST_LOG") != nullptr) {
            SetLogSink([](int, const std::string& line) { std::fprintf(stderr, "log: %s\n", line.c_str()); });
        }
    }
};

// Rows of a query with the bare library, each cell as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> Query(const std::string& database, const std::string& sql) {
    sqlite3* connection = nullptr;
    sqlite3_stmt* statement = nullptr;
    std::vector<std::vector<std::string>> rows;
    // The slots' rows are written by their own threads: a read waits for a
    // write under way, as the daemons' reads do.
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(connection, 5000) != SQLITE_OK ||
        sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(connection);
        sqlite3_close(connection);
        throw std::runtime_error(sql + ": " + message);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            row.emplace_back(text != nullptr ? text : "NULL");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return rows;
}

// The first cell of a query ("" without a row).
inline std::string QueryValue(const std::string& database, const std::string& sql) {
    const auto rows = Query(database, sql);
    return rows.empty() || rows.front().empty() ? "" : rows.front().front();
}

inline void Execute(const std::string& database, const std::string& sql) {
    sqlite3* connection = nullptr;
    char* error = nullptr;
    const bool ok = sqlite3_open(database.c_str(), &connection) == SQLITE_OK &&
                    sqlite3_busy_timeout(connection, 5000) == SQLITE_OK &&
                    sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(connection);
    if (!ok) throw std::runtime_error(sql + ": " + message);
}

inline int64_t FileSize(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Writes `size` bytes of a pattern (a file of the recorder's shape for the
// restore, which only sizes it).
inline void WriteBytes(const std::string& path, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, size, file) != size) throw std::runtime_error("write " + path);
    std::fclose(file);
}

// Foreign files leaving a given room to the daemons' writes.
using test::FillLeaving;

}  // namespace vorn::storage_test
