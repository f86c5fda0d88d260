#pragma once
// Handles through which every table access of the system goes. A handle owns
// a ConfigDatabase (or a DatabaseTransaction) together with a FileLock on the
// database file: the process-wide mutex of the path (threads of one daemon)
// plus an exclusive flock on the file (the other daemons). Both are held for
// the whole life of the handle, so keep a handle only for the work on the
// file, never ask for a second handle on a path the thread already holds, and
// pass the handle on by reference to the functions that need it.
//
// When one thread needs two files at once, it takes them in this order:
// config.db, storage_passwd.db, users.db, a slot's storage.db, logs.db.
//
// Waiting for another daemon's flock is bounded (kFileLockWait by default):
// a daemon that holds a file for too long, or two daemons waiting for each
// other, make the call fail with "Can't lock " + path instead of hanging.
// A stopping daemon cuts it further with a deadline (wait_limit.h).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/database/config_database.h"
#include "common/unique_fd.h"

// How long a handle waits for another process's lock on the file. Shorter than
// the control daemon's 60 s command time-out, far longer than any normal hold.
constexpr std::chrono::milliseconds kFileLockWait{30000};
// Pass as the wait to block without a time limit.
constexpr std::chrono::milliseconds kFileLockWaitForever{-1};

// The path mutex plus an exclusive flock on a descriptor of its own (opened
// read-only and close-on-exec, so no child process inherits the lock). It is
// movable (a moved-from lock holds nothing) and is the deleter of the handles.
class FileLock {
public:
    FileLock() = default;
    // Takes the path mutex, opens the file and locks it. std::runtime_error
    // "Can't open " + path when the file cannot be opened (it is never
    // created), "Can't lock " + path when the lock is not had within `wait`.
    // On failure nothing stays held.
    explicit FileLock(const std::string& path, std::chrono::milliseconds wait = kFileLockWait);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();

    // The deleter call: destroys the database object (an open transaction
    // rolls back, the connection closes), then releases the flock and the
    // path mutex.
    void Release(ConfigDatabase* database);
    void operator()(ConfigDatabase* database) { Release(database); }

    bool Holds() const { return descriptor_.IsOpen(); }
    const std::string& GetPath() const { return path_; }

private:
    void Unlock();

    std::string path_;
    UniqueFd descriptor_;
    std::unique_lock<std::mutex> pathLock_;
};

using LockDatabaseType = std::unique_ptr<ConfigDatabase, FileLock>;
using LockDatabaseTransactionType = std::unique_ptr<DatabaseTransaction, FileLock>;

// A new ConfigDatabase on the file, then its FileLock.
LockDatabaseType MakeLockDatabase(const std::string& path, std::chrono::milliseconds wait = kFileLockWait);

// A new DatabaseTransaction (the file is opened and "BEGIN TRANSACTION;" run:
// DatabaseException "Can't open transaction_database" for a missing file),
// then its FileLock, then the transaction claims its object. When the lock
// fails the transaction is rolled back and destroyed before the error passes.
LockDatabaseTransactionType MakeLockDatabaseTransaction(const std::string& path,
                                                        std::chrono::milliseconds wait = kFileLockWait);
