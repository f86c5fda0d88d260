#include "common/database/database_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "common/database/wait_limit.h"
#include "common/testing/wait.h"
#include "database_test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Whether a descriptor of this process is open on the file `target` describes.
bool OpenHere(const struct stat& target) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        struct stat file {};
        if (::stat(entry.path().c_str(), &file) == 0 && file.st_dev == target.st_dev && file.st_ino == target.st_ino) {
            return true;
        }
    }
    return false;
}

class DatabaseLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& path : {path_, otherPath_}) {
            RunSql(path, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'a');");
        }
    }

    int64_t Rows(const std::string& path) {
        return MakeLockDatabase(path)->GetCommandSize("t", {}, kDatabaseTimeout);
    }

    TemporaryDirectory directory_;
    const std::string path_ = directory_.File("config.db");
    const std::string otherPath_ = directory_.File("users.db");
};

std::string RuntimeError(const std::function<void()>& call) {
    try {
        call();
    } catch (const DatabaseException&) {
        return "DatabaseException";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST_F(DatabaseLockTest, MissingFileIsReportedAndLeavesNothingHeld) {
    const std::string missing = directory_.File("missing.db");
    EXPECT_EQ(RuntimeError([&] { MakeLockDatabase(missing); }), "Can't open " + missing);
    EXPECT_EQ(RuntimeError([&] { FileLock lock(missing); }), "Can't open " + missing);
    try {
        MakeLockDatabaseTransaction(missing);
        ADD_FAILURE() << "no exception";
    } catch (const DatabaseException& error) {
        EXPECT_STREQ(error.what(), "Can't open transaction_database");
    }
    EXPECT_FALSE(std::filesystem::exists(missing));

    // No wait at all: a lock the failed handles left behind would make this
    // fail with "Can't lock".
    RunSql(missing, "CREATE TABLE t (id INTEGER PRIMARY KEY);");
    EXPECT_EQ(MakeLockDatabase(missing, milliseconds(0))->GetCommandSize("t", {}, kDatabaseTimeout), 0);
}

TEST_F(DatabaseLockTest, TransactionKeepsOnlyCommittedChanges) {
    {
        auto handle = MakeLockDatabaseTransaction(path_);
        handle->AddCommand("t", MapVariant{{"name", "b"}}, kDatabaseTimeout);
        handle->SetCommand("t", "1", MapVariant{{"name", "changed"}}, kDatabaseTimeout);
        EXPECT_EQ(handle->GetCommandSize("t", {}, kDatabaseTimeout), 2) << "own writes are seen";
        EXPECT_EQ(QueryText(path_, "SELECT COUNT(*) FROM t"), "1") << "not seen outside before the commit";
    }
    EXPECT_EQ(QueryText(path_, "SELECT group_concat(name) FROM t"), "a") << "dropped without a commit";

    try {
        auto handle = MakeLockDatabaseTransaction(path_);
        handle->AddCommand("t", MapVariant{{"name", "b"}}, kDatabaseTimeout);
        handle->AddCommand("t", MapVariant{{"id", 1}}, kDatabaseTimeout);  // fails: the key exists
        handle->Commit();
    } catch (const DatabaseException&) {
    }
    EXPECT_EQ(Rows(path_), 1) << "an error leaving the handler rolls everything back";

    {
        auto handle = MakeLockDatabaseTransaction(path_);
        handle->AddCommand("t", MapVariant{{"name", "b"}}, kDatabaseTimeout);
        handle->Commit();
        EXPECT_EQ(QueryText(path_, "SELECT COUNT(*) FROM t"), "2");
        handle->AddCommand("t", MapVariant{{"name", "c"}}, kDatabaseTimeout);
        EXPECT_EQ(QueryText(path_, "SELECT COUNT(*) FROM t"), "3") << "after the commit each write stands alone";
    }
    EXPECT_EQ(Rows(path_), 3);
}

TEST_F(DatabaseLockTest, ThreadsTakeTurnsPerPath) {
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
        auto handle = MakeLockDatabaseTransaction(path_);
        handle->AddCommand("t", MapVariant{{"name", "holder"}}, kDatabaseTimeout);
        holding.set_value();
        release.get_future().wait();
        handle->Commit();
    });
    holding.get_future().wait();

    auto samePath = std::async(std::launch::async, [&] {
        auto handle = MakeLockDatabase(path_);
        return handle->GetCommandSize("t", {}, kDatabaseTimeout);
    });
    auto otherPath = std::async(std::launch::async, [&] { MakeLockDatabase(otherPath_); });
    // The holder lets go only when told, so both answers are a matter of order.
    EXPECT_EQ(otherPath.wait_for(kEventMargin), std::future_status::ready) << "another file does not wait";
    EXPECT_TRUE(HoldsThroughout([&] { return samePath.wait_for(milliseconds(0)) != std::future_status::ready; },
                                milliseconds(300)))
        << "the same file waits for the holder";
    release.set_value();
    EXPECT_EQ(samePath.get(), 2) << "and then sees its committed row";
    holder.join();
}

// Another thread using the very object of an open transaction waits for the
// transaction to end instead of slipping into it.
TEST_F(DatabaseLockTest, TransactionObjectKeepsOtherThreadsOut) {
    auto handle = MakeLockDatabaseTransaction(path_);
    handle->AddCommand("t", MapVariant{{"name", "b"}}, kDatabaseTimeout);
    std::atomic<bool> done = false;
    std::atomic<pid_t> readerId = 0;
    std::thread reader([&] {
        readerId = gettid();
        handle->AddCommand("t", MapVariant{{"name", "reader"}}, kDatabaseTimeout);
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done || (readerId != 0 && SleepsOnALock(readerId)); }));
    EXPECT_FALSE(done) << "the reader went on inside the open transaction";
    handle->Commit();
    reader.join();
    EXPECT_EQ(handle->GetCommandSize("t", {}, kDatabaseTimeout), 3);
}

TEST_F(DatabaseLockTest, AnotherProcessHoldingTheFileMakesTheCallFail) {
    ChildProcess child([&] {
        new LockDatabaseType(MakeLockDatabase(path_));  // held until the child is killed
    });
    ASSERT_TRUE(child.WaitReady());
    EXPECT_EQ(Shell("flock -n " + path_ + " true"), 1) << "an exclusive flock, visible to other tools";

    for (const auto& call : std::initializer_list<std::function<void()>>{
             [&] { MakeLockDatabase(path_, milliseconds(200)); },
             [&] { MakeLockDatabaseTransaction(path_, milliseconds(200)); }}) {
        // The holder keeps the lock until it is killed, after these calls:
        // an answer at all is one that did not wait for it.
        const auto start = steady_clock::now();
        EXPECT_EQ(RuntimeError(call), "Can't lock " + path_);
        const auto waited = steady_clock::now() - start;
        std::cout << "gave up after " << std::chrono::duration_cast<milliseconds>(waited).count() << " ms\n";
        EXPECT_GE(waited, milliseconds(190));
        EXPECT_LT(waited, kFileLockWait) << "its own wait, not the default one";
    }
    child.Kill();
    EXPECT_EQ(Rows(path_), 1) << "the lock goes with the process";
}

// A deadline that a stopping daemon set for one file, passed already: a
// handle on that file gives up at once on another process's lock, and a
// statement on it at once on another program's transaction; every other
// file is waited for as before. Each holder lets go as soon as the caller
// is seen waiting for it, so a caller that waits gets the file.
TEST_F(DatabaseLockTest, ADeadlineForAFileEndsTheWaitsForThatFileAlone) {
    EndDatabaseWaitsBy(path_, steady_clock::now());
    for (const std::string& path : {path_, otherPath_}) {
        const bool limited = path == path_;
        SCOPED_TRACE(limited ? "the file with a deadline" : "another file");
        for (const bool byTransaction : {false, true}) {
            SCOPED_TRACE(byTransaction ? "held by another program's transaction" : "held by another process's lock");
            std::optional<ChildProcess> locker;
            sqlite3* holder = nullptr;
            if (byTransaction) {
                ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
                ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
            } else {
                locker.emplace([&] { new LockDatabaseType(MakeLockDatabase(path)); });
                ASSERT_TRUE(locker->WaitReady());
            }
            std::atomic<pid_t> caller{0};
            auto call = std::async(std::launch::async, [&] {
                caller = gettid();
                return RuntimeError([&] { Rows(path); });
            });
            WaitUntil([&] {
                return call.wait_for(milliseconds(0)) == std::future_status::ready ||
                       (caller.load() != 0 && SleepsAPause(caller.load()));
            });
            if (holder != nullptr) {
                sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
                sqlite3_close(holder);
            }
            if (locker) locker->Kill();
            const std::string failure = call.get();
            if (!limited) {
                EXPECT_EQ(failure, "") << "the wait for a file without a deadline was cut";
            } else {
                EXPECT_EQ(failure, byTransaction ? "DatabaseException" : "Can't lock " + path)
                    << "the call waited past the file's deadline";
            }
        }
    }
}

// A file replaced by a rename while a caller waited for its lock: the caller
// ends up holding the lock of the file now at the path, not of the old one.
TEST_F(DatabaseLockTest, FileReplacedWhileWaitingIsLockedAtItsPath) {
    const std::string replacement = directory_.File("new.db");
    RunSql(replacement, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);");
    const std::string go = directory_.File("go");
    ChildProcess child([&] {
        // Ready once the lock is held; the rename and the release wait for
        // the test's word. A lock is released by the thread that took it.
        std::promise<void> locked;
        auto ready = locked.get_future();
        std::thread([&, locked = std::move(locked)]() mutable {
            FileLock held(path_);
            locked.set_value();
            while (!std::filesystem::exists(go)) std::this_thread::sleep_for(milliseconds(5));
            std::filesystem::rename(replacement, path_);
        }).detach();
        ready.wait();
    });
    ASSERT_TRUE(child.WaitReady());
    struct Seen {
        int64_t rows;
        int otherLockStatus;
    };
    struct stat old {};
    ASSERT_EQ(::stat(path_.c_str(), &old), 0);
    ASSERT_FALSE(OpenHere(old));
    auto waiter = std::async(std::launch::async, [&] {
        auto handle = MakeLockDatabase(path_, milliseconds(30000));
        return Seen{handle->GetCommandSize("t", {}, kDatabaseTimeout), Shell("flock -n " + path_ + " true")};
    });
    EXPECT_TRUE(WaitUntil([&] { return OpenHere(old); })) << "the waiter never opened the old file";
    std::ofstream(go) << "go\n";
    const Seen seen = waiter.get();
    EXPECT_EQ(seen.rows, 0) << "the new file";
    EXPECT_EQ(seen.otherLockStatus, 1) << "the lock is on the file at the path";
}

// Lock and database descriptors are close-on-exec: no child process of a
// daemon (shell commands run while a handle is held) inherits them.
TEST_F(DatabaseLockTest, ChildProcessesInheritNoDatabaseDescriptor) {
    auto handle = MakeLockDatabaseTransaction(path_);
    handle->AddCommand("t", MapVariant{{"name", "b"}}, kDatabaseTimeout);  // journal open as well
    FILE* pipe = popen("ls -l /proc/self/fd/", "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) listing += buffer;
    pclose(pipe);
    EXPECT_EQ(listing.find(directory_.Path()), std::string::npos) << listing;
}

std::string FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A daemon killed in the middle of a write (or a board reset by its
// watchdog) leaves a file that opens with its last committed content.
TEST_F(DatabaseLockTest, ProcessKilledInsideATransactionLeavesAValidFile) {
    RunSql(path_,
           "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
           "INSERT INTO t SELECT i, printf('%0200d', i) FROM n;");
    const std::string before = FileBytes(path_);
    ChildProcess writer([&] {
        auto& handle = *new LockDatabaseTransactionType(MakeLockDatabaseTransaction(path_));  // never ended
        handle->Exec("PRAGMA cache_size = 8;", kDatabaseTimeout);  // spill changed pages into the file early
        handle->Exec("UPDATE t SET name = 'changed';", kDatabaseTimeout);
        for (int i = 0; i < 200; ++i) handle->AddCommand("t", MapVariant{{"name", "added"}}, kDatabaseTimeout);
    });
    ASSERT_TRUE(writer.WaitReady());
    EXPECT_NE(FileBytes(path_), before) << "the file was being changed when the writer died";
    EXPECT_TRUE(std::filesystem::exists(path_ + "-journal")) << "with its rollback journal on disk";
    writer.Kill();

    auto handle = MakeLockDatabase(path_);
    EXPECT_EQ(handle->GetCommandSize("t", {}, kDatabaseTimeout), 3000);
    EXPECT_EQ(handle->GetCommandSize("t", {WhereEqual("name", "changed")}, kDatabaseTimeout), 0);
    EXPECT_EQ(QueryText(path_, "PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
}

}  // namespace
