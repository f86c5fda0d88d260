#pragma once
// Helpers of the database tests: temporary directories, database files made
// with the bare SQLite library or the sqlite3 tool, and child processes that
// hold a database while the test looks on.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/unique_fd.h"

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-database-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Creates the file when needed and runs the statements with the bare library.
inline void RunSql(const std::string& path, const std::string& sql) {
    sqlite3* connection = nullptr;
    char* error = nullptr;
    const bool opened = sqlite3_open(path.c_str(), &connection) == SQLITE_OK;
    const bool ran = opened && sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    const std::string message = error != nullptr ? error : sqlite3_errmsg(connection);
    sqlite3_free(error);
    sqlite3_close(connection);
    if (!ran) throw std::runtime_error(sql + ": " + message);
}

// The first column of the first row of a query, as text ("" without a row).
inline std::string QueryText(const std::string& path, const std::string& sql) {
    sqlite3* connection = nullptr;
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return text;
}

// Exit status of a shell command line (-1 when it did not exit normally).
inline int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a schema script through the sqlite3 tool, as the daemons do.
inline int RunScript(const std::string& database, const std::string& script) {
    return Shell(std::string(VORN_SQLITE3) + " " + database + " < " + script);
}

// build/share: the same files as the installed /opt/vorn/share.
inline std::string ShareBuildFile(const std::string& name) { return std::string(VORN_BINARY_DIR) + "/share/" + name; }

// A forked child that runs `body`, then reports ready and waits to be killed.
// A child whose body throws exits without reporting.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<void()>& body) {
        UniquePipe ready = MakePipe(0);
        if (!ready.read.IsOpen()) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            ready.read.Reset();
            try {
                body();
            } catch (...) {
                _exit(1);
            }
            const char byte = 1;
            if (write(ready.write.Get(), &byte, 1) != 1) _exit(1);
            while (true) pause();
        }
        readyFd_ = std::move(ready.read);
    }
    ~ChildProcess() { Kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True once the body has run (false when the child died first).
    bool WaitReady() {
        char ready = 0;
        return read(readyFd_.Get(), &ready, 1) == 1;
    }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    UniqueFd readyFd_;
};
