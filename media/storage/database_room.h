#pragma once
// Room on a slot's medium that only its storage.db may use: a file beside the
// database whose blocks neither the recorder's chunk files nor anybody
// else's files can take. A write of the database that finds the medium full
// is made again with a slice of the room given up, slice after slice while
// it still finds it full, so that a chunk cut by a full medium is still
// finished in its database and chunks can still be deleted there. A slice at
// a time: a chunk file still being written (the other stream of a cut chunk)
// can take no more than the slice its database write gave up. The room is
// taken whole again once the medium has room for recording.

#include <cstdint>
#include <string>

#include "common/errors.h"

namespace vorn {

// Beside storage.db on the mount path.
inline constexpr const char* kDatabaseRoomFile = "/storage.room";
// Room for the journals and pages of many chunk closes and deletions.
inline constexpr uint64_t kDatabaseRoomBytes = 1 << 20;
// What one database write that found the medium full gives up: more than
// the journal and the new pages of a chunk's close or deletion.
inline constexpr uint64_t kDatabaseRoomSlice = 64 << 10;

// Takes the whole room on the medium mounted at mount_path unless it is
// held; true when it is. A medium without it to spare keeps what it had.
bool KeepDatabaseRoom(const std::string& mount_path);

// Gives up a slice of the room (the file goes with its last slice); true
// when it gave up any. Called while a write's SQLITE_FULL is in flight: a
// room that cannot be reached (its lock, say) is logged and gives false, so
// that the write's own error is the one its caller gets.
bool ReleaseDatabaseRoomSlice(const std::string& mount_path) noexcept;

// True for the error of a database write that found its medium full.
bool IsMediumFull(const DatabaseException& error);
// The same for the exception in flight (call it inside a catch handler).
bool MediumFullInFlight();

// Runs `write`, a step on the storage.db of mount_path that holds no handle
// on it once it returns or throws. While the step finds the medium full, a
// slice of the room is given up and the step runs again, from its start.
// Only the steps on chunks already listed (a further file of an open chunk,
// a close, a deletion) may take it; a new chunk may not.
template <class Write>
auto WriteWithDatabaseRoom(const std::string& mount_path, Write&& write) -> decltype(write()) {
    while (true) {
        try {
            return write();
        } catch (const DatabaseException& error) {
            if (!IsMediumFull(error) || !ReleaseDatabaseRoomSlice(mount_path)) throw;
        }
    }
}

}  // namespace vorn
