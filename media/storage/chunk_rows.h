#pragma once
// The rows the chunk protocol writes into a slot's storage.db while the
// recorder reports its files: a chunk row when the first file of a chunk is
// created, the other file names as they come, and on every file close the
// chunk's size, stop and duration and the record's totals, finishing the
// chunk (and, on the recording's last close, the record) with its last file.
// The caller holds the handle for the whole operation.

#include <cstdint>
#include <string>

#include "common/database/database_lock.h"

namespace vorn {

// One step of the chunk protocol (a create, a close) on storage.db as one
// transaction on the plain handle type: the step's statements stay separate
// and in their order, but a crash or a power cut leaves all of them or none,
// never a record marked finished without the totals of its last chunk. The
// file lock is held from construction to destruction; destroyed without
// Commit() the step is rolled back.
class ChunkTransaction {
public:
    explicit ChunkTransaction(const std::string& database_path);
    const LockDatabaseType& Database() const { return database_; }
    void Commit();

private:
    DatabaseTransaction* transaction_ = nullptr;
    LockDatabaseType database_;
};

// "chunk_video_index_file_name" for a name containing ".index", else
// "chunk_video_file_name" for ".h264" or ".jpeg", else
// "chunk_audio_file_name"; the size columns likewise.
const std::string& GetChunkFileColumn(const std::string& file_name);
const std::string& GetChunkSizeColumn(const std::string& file_name);

// Inserts the row of a new chunk of the record (not protected, the given
// importance, the first file's name in its column) and moves the record's
// stop to the chunk's start. Returns the chunk id; raises the database
// layer's errors.
int64_t InsertChunkRow(const LockDatabaseType& db, int64_t record_id, int64_t start_time, int importance,
                       const std::string& file_name);

// A further file of an open chunk: its name goes into its column.
void SetChunkFileName(const LockDatabaseType& db, int64_t chunk_id, const std::string& file_name);

// One closed file of a chunk.
struct ClosedFile {
    std::string file_name;
    int64_t size = 0;      // bytes
    int64_t duration = 0;  // whole seconds
};

// Writes one file close: the chunk's size column, stop (start + duration) and
// duration, and the record's size. When `last_file` (no file of the chunk is
// open any more) the record also gains the duration and the chunk is
// finished; with `ends_record` the record is finished too (stop = start +
// its duration). A finished chunk of duration 0 is deleted at once with its
// files. Errors of the database layer and missing fields propagate.
void WriteFileClose(const LockDatabaseType& db, const std::string& mount_path, int64_t chunk_id, int64_t record_id,
                    const ClosedFile& file, bool last_file, bool ends_record);

}  // namespace vorn
