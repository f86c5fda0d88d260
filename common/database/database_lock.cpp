/*
 * Builds the handles of database_lock.h. FileLock takes the process-wide path mutex first, then
 * opens the file and polls an exclusive flock until the wait runs out, starting over when a rename
 * put a different file at the path meanwhile. The handle makers construct the database object
 * before taking the lock, so when the lock throws, the unique_ptr destroys the object and a
 * transaction rolls back. A transaction claims its object's mutex only once the flock is held.
 * Release destroys the object before unlocking, so its connection closes while the lock is still
 * held.
 */
#include "common/database/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/database/wait_limit.h"
#include "common/path_mutex.h"

namespace {

// flock(LOCK_EX) with a time limit: polled without blocking, with pauses that
// grow to 10 ms, so a released lock is noticed quickly.
bool LockExclusive(int descriptor, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    // A negative wait (kFileLockWaitForever) blocks inside flock and restarts only when a signal
    // interrupts it.
    if (wait.count() < 0) {
        while (flock(descriptor, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    const auto deadline = Clock::now() + wait;
    // The pauses run 0.5, 1, 2, 4 and 8 ms, then stay at 10 ms. Each sleep is cut to the time
    // left, so one last poll comes at the deadline.
    std::chrono::microseconds pause(500);
    while (true) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
        // EWOULDBLOCK means another descriptor holds the lock. Any error other than that or EINTR
        // fails at once.
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

bool StillAtPath(int descriptor, const std::string& path) {
    struct stat opened {};
    struct stat current {};
    if (fstat(descriptor, &opened) != 0 || ::stat(path.c_str(), &current) != 0) return true;  // open() decides
    // The same device and inode mean that the locked descriptor is the file now at the path.
    return opened.st_dev == current.st_dev && opened.st_ino == current.st_ino;
}

}  // namespace

FileLock::FileLock(const std::string& path, std::chrono::milliseconds wait)
    : path_(path), pathLock_(PathMutex(path)) {
    // A file replaced by a rename while we waited leaves us holding the lock
    // of the old one: lock the file now at the path instead.
    while (true) {
        UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!descriptor.IsOpen()) throw std::runtime_error("Can't open " + path);
        // The limit is worked out again on each pass, so a retry after a rename waits under the
        // limit as LimitDatabaseWait cuts it.
        if (!LockExclusive(descriptor.Get(), LimitDatabaseWait(path, wait)))
            throw std::runtime_error("Can't lock " + path);
        // On a retry the descriptor goes out of scope and its lock with it, while the path mutex
        // stays held across passes.
        if (!StillAtPath(descriptor.Get(), path)) continue;
        descriptor_ = std::move(descriptor);
        return;
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::move(other.descriptor_)),
      pathLock_(std::move(other.pathLock_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // The target first lets go of what it holds, so overwriting it leaks no flock or mutex.
        Unlock();
        path_ = std::move(other.path_);
        descriptor_ = std::move(other.descriptor_);
        pathLock_ = std::move(other.pathLock_);
    }
    return *this;
}

FileLock::~FileLock() { Unlock(); }

void FileLock::Release(ConfigDatabase* database) {
    delete database;
    Unlock();
}

void FileLock::Unlock() {
    if (descriptor_.IsOpen()) {
        flock(descriptor_.Get(), LOCK_UN);
        descriptor_.Reset();
    }
    // owns_lock is false for a default-constructed or moved-from FileLock, whose unique_lock has
    // no mutex to unlock.
    if (pathLock_.owns_lock()) pathLock_.unlock();
}

LockDatabaseType MakeLockDatabase(const std::string& path, std::chrono::milliseconds wait) {
    auto database = std::make_unique<ConfigDatabase>(path);
    FileLock lock(path, wait);
    return LockDatabaseType(database.release(), std::move(lock));
}

LockDatabaseTransactionType MakeLockDatabaseTransaction(const std::string& path, std::chrono::milliseconds wait) {
    auto transaction = std::make_unique<DatabaseTransaction>(path);
    FileLock lock(path, wait);
    // The claim comes only after the flock is held: path lock before object mutex.
    transaction->Claim();
    return LockDatabaseTransactionType(transaction.release(), std::move(lock));
}
