#pragma once
// Test helper: a writer of a database killed in the middle of its
// transaction, as a power cut or a watchdog reset leaves one. A process of
// its own begins an exclusive transaction, makes its changes and a few
// thousand inserts with a cache small enough that changed pages go into the
// file before any commit, and is killed with SIGKILL there. The file then
// holds half a transaction, and its hot journal the pages to roll back.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/unique_fd.h"

namespace vorn::test {

inline constexpr int kKilledWriterInserts = 3000;

inline std::string FileBytesOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Runs `changes` and the inserts (into a table of the writer's own) inside
// BEGIN EXCLUSIVE on `path` in a forked process and kills it before the
// commit. True when it got that far and left the file changed, with its
// journal beside it.
inline bool KillWriterInsideATransaction(const std::string& path, const std::string& changes) {
    const std::string before = FileBytesOf(path);
    UniquePipe ready = MakePipe(O_CLOEXEC);
    if (!ready.read.IsOpen()) return false;
    const pid_t writer = fork();
    if (writer < 0) return false;
    if (writer == 0) {
        sqlite3* database = nullptr;
        sqlite3_stmt* insert = nullptr;
        const std::string begin =
            "PRAGMA cache_size = 8; BEGIN EXCLUSIVE; " + changes + " CREATE TABLE killed_writer_rows (row TEXT);";
        if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(database, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(database, "INSERT INTO killed_writer_rows VALUES (printf('%0200d', ?));", -1, &insert,
                               nullptr) != SQLITE_OK) {
            _exit(1);
        }
        for (int row = 0; row < kKilledWriterInserts; ++row) {
            sqlite3_bind_int(insert, 1, row);
            if (sqlite3_step(insert) != SQLITE_DONE) _exit(1);
            sqlite3_reset(insert);
        }
        const char byte = 1;
        if (write(ready.write.Get(), &byte, 1) != 1) _exit(1);
        while (true) pause();
    }
    ready.write.Reset();
    char byte = 0;
    const bool reached = read(ready.read.Get(), &byte, 1) == 1;
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    return reached && FileBytesOf(path) != before && std::filesystem::exists(path + "-journal");
}

}  // namespace vorn::test
