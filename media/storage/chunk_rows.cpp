/*
 * Writes the chunk and record rows of storage.db through a handle the caller passes in, picking
 * each file's name and size columns from its file name. ChunkTransaction opens a locked
 * transaction and hands out its handle and its Commit. WriteFileClose reads back the chunk start
 * and record totals that earlier writes left, then stores the sums.
 */
#include "media/storage/chunk_rows.h"

#include <climits>

#include "common/constants.h"
#include "media/storage/storage_database.h"

namespace vorn {
namespace {

constexpr long long kMaxValue = LLONG_MAX;

// Holds references to the column-name constants, so the getters below can hand them back by
// reference.
struct FileColumns {
    const std::string& name;
    const std::string& size;
};

// The ".index" test comes first: an index file is named after its data file.
FileColumns ColumnsOf(const std::string& file_name) {
    if (file_name.find(".index") != std::string::npos) return {kChunkVideoIndexFileName, kChunkVideoIndexSize};
    if (file_name.find(".h264") != std::string::npos || file_name.find(".jpeg") != std::string::npos) {
        return {kChunkVideoFileName, kChunkVideoSize};
    }
    // Any name with none of the three markers falls to the audio columns.
    return {kChunkAudioFileName, kChunkAudioSize};
}

}  // namespace

ChunkTransaction::ChunkTransaction(const std::string& database_path) {
    LockDatabaseTransactionType transaction = MakeLockDatabaseTransaction(database_path);
    // The raw pointer is taken before the move, while transaction still holds the object; Commit
    // goes through it afterwards.
    transaction_ = transaction.get();
    database_ = std::move(transaction);
}

void ChunkTransaction::Commit() { transaction_->Commit(); }

const std::string& GetChunkFileColumn(const std::string& file_name) { return ColumnsOf(file_name).name; }

const std::string& GetChunkSizeColumn(const std::string& file_name) { return ColumnsOf(file_name).size; }

int64_t InsertChunkRow(const LockDatabaseType& db, int64_t record_id, int64_t start_time, int importance,
                       const std::string& file_name) {
    const MapVariant row{{kRecordId, record_id},
                         {kChunkStartTime, start_time},
                         {kChunkProtected, 0},
                         {kChunkImportance, importance},
                         {GetChunkFileColumn(file_name), file_name}};
    // AddCommand gives the new chunk's id, which the caller keeps for the later file-name and
    // close writes.
    const int64_t chunk_id = db->AddCommand(kChunk, row, kDatabaseTimeout);
    // The record's stop time follows the start of its newest chunk until a close with ends_record
    // sets it from the record's duration.
    db->SetCommand(kRecord, std::to_string(record_id), MapVariant{{kRecordStopTime, start_time}}, kDatabaseTimeout);
    return chunk_id;
}

void SetChunkFileName(const LockDatabaseType& db, int64_t chunk_id, const std::string& file_name) {
    db->SetCommand(kChunk, std::to_string(chunk_id), MapVariant{{GetChunkFileColumn(file_name), file_name}},
                   kDatabaseTimeout);
}

void WriteFileClose(const LockDatabaseType& db, const std::string& mount_path, int64_t chunk_id, int64_t record_id,
                    const ClosedFile& file, bool last_file, bool ends_record) {
    const std::string chunk = std::to_string(chunk_id);
    const std::string record = std::to_string(record_id);
    const Variant start = db->GetCommand(kChunk, {kChunkStartTime}, {WhereEqual(kChunkId, chunk)}, 1, kDatabaseTimeout);
    // Example: a chunk started at 1000 with a 60-second file gets stop 1060.
    const long long start_time = GetInt64Field(kChunkStartTime, start, 0, kMaxValue, WHERE);
    db->SetCommand(kChunk, chunk,
                   MapVariant{{GetChunkSizeColumn(file.file_name), file.size},
                              {kChunkStopTime, start_time + file.duration},
                              {kChunkDuration, file.duration}},
                   kDatabaseTimeout);

    const Variant totals = db->GetCommand(kRecord, {kRecordDuration, kRecordSize, kRecordStartTime},
                                          {WhereEqual(kRecordId, record)}, 1, kDatabaseTimeout);
    const long long record_duration = GetInt64Field(kRecordDuration, totals, 0, kMaxValue, WHERE);
    const long long record_size = GetInt64Field(kRecordSize, totals, 0, kMaxValue, WHERE);
    const long long record_start = GetInt64Field(kRecordStartTime, totals, 0, kMaxValue, WHERE);
    const long long new_size = record_size + file.size;
    // A close that is not the chunk's last only grows the record's size, e.g. 500 plus a 200-byte
    // file gives 700.
    if (!last_file) {
        db->SetCommand(kRecord, record, MapVariant{{kRecordSize, new_size}}, kDatabaseTimeout);
        return;
    }
    // The record's duration grows only here, on the chunk's last file, so each chunk adds its
    // duration once however many files it has.
    const long long new_duration = record_duration + file.duration;
    if (ends_record) {
        // Stop is the record start plus the new total: start 0 with 120 s before and a 60 s file
        // gives 180.
        db->SetCommand(kRecord, record, MapVariant{{kRecordFinish, 1}, {kRecordStopTime, record_start + new_duration}},
                       kDatabaseTimeout);
    }
    db->SetCommand(kRecord, record, MapVariant{{kRecordSize, new_size}, {kRecordDuration, new_duration}},
                   kDatabaseTimeout);
    db->SetCommand(kChunk, chunk, MapVariant{{kChunkFinish, 1}}, kDatabaseTimeout);
    if (file.duration == 0) DeleteChunk(db, mount_path, static_cast<uint64_t>(chunk_id));
}

}  // namespace vorn
