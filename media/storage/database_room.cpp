/*
 * Keeps a reserve file beside storage.db and gives it up in 64 KiB slices, both under the
 * database's file lock. It also tells a full-medium SQLite error apart from others.
 */
#include "media/storage/database_room.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/logging.h"
#include "common/unique_fd.h"

namespace vorn {
namespace {

// The room file, opened under the database's lock: a database write that
// finds the medium full gives up its slice under that lock too.
UniqueFd OpenRoom(const std::string& path, int flags) {
    // O_NOFOLLOW refuses a symbolic link at the room's path.
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | flags, 0600));
}

}  // namespace

bool KeepDatabaseRoom(const std::string& mount_path) {
    const std::string path = mount_path + kDatabaseRoomFile;
    try {
        FileLock lock(mount_path + kStorageDatabaseFile);
        UniqueFd room = OpenRoom(path, O_CREAT);
        struct stat held {};
        if (!room.IsOpen() || ::fstat(room.Get(), &held) != 0) return false;
        // st_blocks counts 512-byte units, so this tests the bytes actually allocated, not the
        // file's length.
        if (static_cast<uint64_t>(held.st_blocks) * 512 >= kDatabaseRoomBytes) return true;
        if (::fallocate(room.Get(), 0, 0, static_cast<off_t>(kDatabaseRoomBytes)) == 0) return true;
        // What the allocation got before the medium refused goes back.
        if (::ftruncate(room.Get(), held.st_size) != 0 || held.st_size == 0) ::unlink(path.c_str());
        return false;
    } catch (const std::exception&) {
        return false;  // no database to keep room for
    }
}

bool ReleaseDatabaseRoomSlice(const std::string& mount_path) noexcept {
    const std::string path = mount_path + kDatabaseRoomFile;
    try {
        FileLock lock(mount_path + kStorageDatabaseFile);
        UniqueFd room = OpenRoom(path, 0);
        struct stat held {};
        if (!room.IsOpen() || ::fstat(room.Get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_blocks == 0) {
            return false;
        }
        const off_t slice = static_cast<off_t>(kDatabaseRoomSlice);
        // Example: 1048576 bytes leave 983040 after one slice; a room of 65536 bytes or less goes
        // to 0 and its file is unlinked.
        const off_t left = held.st_size > slice ? held.st_size - slice : 0;
        if (::ftruncate(room.Get(), left) != 0) return false;
        if (left == 0) ::unlink(path.c_str());
        LogEvent(LOG_WARNING, SOURCE_STORAGE, STORAGE_BLOCKED,
                 mount_path + ": the medium is full; storage.db takes room kept for it, " + std::to_string(left) +
                     " bytes of it left");
        return true;
    } catch (...) {
        ExceptionHandler(true);
        return false;
    }
}

// The low byte of SQLite's extended result code is its primary code, so every extended full-disk
// code counts.
bool IsMediumFull(const DatabaseException& error) { return (error.ResultCode() & 0xff) == SQLITE_FULL; }

bool MediumFullInFlight() {
    try {
        // Rethrows the exception being handled; with none in flight a bare throw calls
        // std::terminate.
        throw;
    } catch (const DatabaseException& error) {
        return IsMediumFull(error);
    } catch (...) {
        return false;
    }
}

}  // namespace vorn
