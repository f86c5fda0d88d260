#pragma once
// A slot's recording database "storage.db" (records, chunks and their
// profiles) and the recorded files beside it: creation, the insert of a
// record, the deletion of a chunk and of a record, and the deferred deletion
// of files (renamed to "<name>.deleted", unlinked by a later sweep so that a
// reader holding a file open keeps working).
//
// Every function works through a handle that holds the database's path mutex
// and file lock for the caller. storage.db lies on removable media and is not
// trusted: a file name read from it is used only when it has the recorder's
// own form (IsRecordedFileName); any other name is logged and never joined
// into a path. The repair lives in storage_restore.cpp.

#include <cstdint>
#include <string>

#include "common/database/database_lock.h"
#include "common/database/variant.h"

namespace vorn {

// The suffix that marks a recorded file for the sweep.
inline constexpr const char* kDeletedSuffix = ".deleted";
// Files unlinked by one sweep of one slot.
inline constexpr int kSweepBatch = 15;

// Creates the database file from the installed schema script (the sqlite3
// tool, exit status 0 only: the shell-command error otherwise), fills the
// catalog tables and returns the handle on it.
LockDatabaseType CreateStorageDatabase(const std::string& database_path);

// Fills each catalog table that CreateStorageDatabase fills ("audio_source",
// "video_source", "video_format") and that holds no row, as in a storage.db
// made from the schema alone; tables with rows are left as they are.
void AddMissingCatalogs(LockDatabaseType& db);

// Inserts a record started now on record_path and, when the profile map holds
// "video_format_id" or "audio_source_id", its video and audio profile rows.
// Returns the record id, or -1 (logged) on any failure but a medium found
// full, whose DatabaseException passes (IsMediumFull); rows inserted before
// the failure stay.
int64_t AddRecordToDatabase(const LockDatabaseType& db, const std::string& record_path, uint64_t channel,
                            const Variant& profile);

// Deletes a chunk: its files are marked deleted, its row removed and its
// record's start, duration and size corrected (the record is deleted with its
// last chunk). Returns the bytes freed (the row's sizes, missing files
// included; a refused file name frees nothing), -1 when no such chunk exists
// or a file could not be marked (the row then stays). Database and field
// errors propagate.
int64_t DeleteChunk(const LockDatabaseType& db, const std::string& mount_path, uint64_t chunk_id);

// Deletes a record's profile rows and its row; chunks and files are not
// touched.
void DeleteRecord(const LockDatabaseType& db, uint64_t record_id, const std::string& mount_path);

// The sum of a chunk row's three size columns (absent columns count 0).
uint64_t GetChunkSize(const Variant& chunk_row);

// Bytes the files a chunk row names occupy on the medium (allocated blocks):
// what deleting the chunk frees once the sweep has run. Missing files and
// names of another form than the recorder's count nothing.
uint64_t GetChunkFilesSize(const Variant& chunk_row, const std::string& mount_path);

// Renames a recorded file to path + ".deleted". True when done or when the
// file does not exist; false (logged with the processes holding the file)
// when the rename fails. Never retries.
bool MarkFileDeleted(const std::string& path);

// Unlinks at most kSweepBatch of the directory's ".deleted" files; failures
// are logged, never raised.
void RemoveDeletedFiles(const std::string& directory);

// Bytes the directory's ".deleted" files still occupy on the medium
// (allocated blocks). Free space as the file system reports it does not
// include them yet; space freeing adds them so that it does not delete the
// same deficit again before the sweep has run.
uint64_t GetDeletedFilesSize(const std::string& directory);

// --- The repair of the database against the recorded files, run each time a
// slot with a database is initialised (after a power loss or a pulled card
// chunks can be left open and records unfinished). It works from the rows:
// only files named by rows are looked at.

// Checks the file first (PRAGMA quick_check): a damaged database raises the
// error triple {@Storage, STORAGE_SQLITE, what SQLite found} after logging it,
// and nothing is written; one that cannot be checked (busy past the
// time-out) raises the DatabaseException, as any other access would. Then
// deletes the chunks whose record is gone, finishes every open chunk from
// its files, deletes the chunks that name no file and those of duration 0,
// recomputes every unfinished record and deletes the records of duration 0
// together with their chunks, so that no chunk is left without its record
// (deleted chunks have their files marked deleted). Errors of the database
// layer and out-of-range profile values propagate; the work done before
// them stays.
void RestoreDatabase(const LockDatabaseType& db, const std::string& mount_path);

// PRAGMA quick_check of the handle's file, opened read-write (a hot journal
// is rolled back first) with the busy time-out: true when SQLite answers
// "ok". False with SQLite's first complaint in `problem` when it finds the
// file damaged or no database; DatabaseException when it cannot tell (busy
// past the time-out, an I/O error).
bool QuickCheckDatabase(const LockDatabaseType& db, std::string& problem);

void RestoreDatabaseChunks(const LockDatabaseType& db, const std::string& mount_path);
void RestoreDatabaseChunk(const LockDatabaseType& db, const Variant& chunk_row, const std::string& mount_path);
void RestoreDatabaseRecords(const LockDatabaseType& db, const std::string& mount_path);
void RestoreDatabaseRecord(const LockDatabaseType& db, const Variant& record_row, const std::string& mount_path);

// The size of a file in bytes, 0 when it cannot be opened or sized.
int64_t GetFileSize(const std::string& path);

// mount_path + "/" + name when the name has the recorder's form; otherwise
// logs the refusal (naming the database of mount_path) and returns "".
std::string RecordedFilePath(const std::string& mount_path, const std::string& name);

}  // namespace vorn
