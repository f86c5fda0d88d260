/*
 * Keeps the per-medium recording database and the files its chunk rows name: it creates the
 * database from the schema, adds records with their video and audio profiles, and deletes chunks
 * and records. Files are never unlinked at once. MarkFileDeleted renames them with the deleted
 * suffix, GetDeletedFilesSize counts them, and RemoveDeletedFiles later removes them in batches.
 * DeleteChunk marks each named file, drops the row, corrects the owning record and returns the
 * bytes the chunk frees. Names read from the database pass through RecordedFilePath first.
 */
#include "media/storage/storage_database.h"

#include <glob.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/default_config.h"
#include "common/logging.h"
#include "common/program_exec.h"
#include "common/recorded_file_name.h"
#include "media/storage/database_room.h"

namespace vorn {
namespace {

// The three file columns of a chunk row, in the order their files are marked.
const std::string* const kChunkFileColumns[] = {&kChunkVideoFileName, &kChunkVideoIndexFileName,
                                                 &kChunkAudioFileName};
// The size column that belongs to each file column above.
const std::string* const kChunkSizeColumns[] = {&kChunkVideoSize, &kChunkVideoIndexSize, &kChunkAudioSize};

// Frees the glob result on every return path, including after a failed or empty glob.
struct GlobResult {
    glob_t value{};
    ~GlobResult() { globfree(&value); }
};

// The ".deleted" files of a directory; the glob result code is returned as well.
int GlobDeleted(const std::string& directory, GlobResult& result) {
    // GLOB_NOSORT, because callers only sum sizes or unlink a batch, so order does not matter.
    return glob((directory + "/*" + kDeletedSuffix).c_str(), GLOB_NOSORT, nullptr, &result.value);
}

// One line per process holding the file, joined by "|", for the log of a
// failed rename. The tool gets the path as one argument: no shell sees it.
std::string ProcessesHolding(const std::string& path) {
    // Exit code 1 is accepted too, because lsof returns it when it lists nothing. -w suppresses
    // warnings, and -- keeps a path beginning with "-" from being read as an option.
    std::string output = ExecProgram({"lsof", "-w", "--", path}, {0, 1});
    std::replace(output.begin(), output.end(), '\n', '|');
    return output;
}

void InsertVideoProfile(const LockDatabaseType& db, int64_t record_id, const Variant& profile) {
    MapVariant row;
    for (const auto* column :
         {&kVideoFormatId, &kVideoSourceId, &kVideoFramerate, &kVideoBitrate, &kVideoGrayscale, &kVideoDeinterlace}) {
        // Each numeric field is read within 0 to kMaxId. The profile row is keyed by the record
        // id, which ties it to its record.
        row[*column] = GetInt64Field(*column, profile, 0, kMaxId, WHERE);
    }
    row[kVideoCodec] = GetStringField(kVideoCodec, profile, WHERE);
    row[kVideoProfileId] = record_id;
    db->AddCommand(kVideoProfile, row, kDatabaseTimeout);
}

void InsertAudioProfile(const LockDatabaseType& db, int64_t record_id, const Variant& profile) {
    MapVariant row;
    for (const auto* column : {&kAudioSourceId, &kAudioSamplerate, &kAudioChannelCount}) {
        row[*column] = GetInt64Field(*column, profile, 0, kMaxId, WHERE);
    }
    row[kAudioCodec] = GetStringField(kAudioCodec, profile, WHERE);
    row[kAudioProfileId] = record_id;
    db->AddCommand(kAudioProfile, row, kDatabaseTimeout);
}

// Deletes the row of `table` keyed `id` when it exists.
void DeleteRowIfPresent(const LockDatabaseType& db, const std::string& table, const std::string& key,
                        const std::string& id) {
    // Checking first lets DeleteRecord run on a record whose profile rows were never written.
    if (db->CheckId(table, key, id, kDatabaseTimeout)) db->DeleteCommand(table, id, kDatabaseTimeout);
}

// The record after one of its chunks was deleted: starts with its earliest
// remaining chunk and loses the chunk's duration and size; without chunks it
// is deleted. Totals never go below zero, so a record whose sums were already
// off does not block every later deletion with an out-of-range field. A
// chunk whose record row is gone leaves nothing to correct.
void CorrectRecordAfterChunk(const LockDatabaseType& db, const std::string& mount_path, int64_t record_id,
                             const Variant& chunk_row) {
    const Variant record = db->GetCommand(kRecord, {kRecordDuration, kRecordSize},
                                          {WhereEqual(kRecordId, record_id)}, 1, kDatabaseTimeout);
    // The record row is already gone: there are no totals left to correct.
    if (record.IsEmpty()) return;
    const Variant earliest = db->GetCommand(kChunk, {kChunkStartTime}, {WhereEqual(kRecordId, record_id)}, 1,
                                            kDatabaseTimeout);
    // No chunk is left for this record, so the record and its profiles go.
    if (earliest.IsEmpty()) {
        DeleteRecord(db, static_cast<uint64_t>(record_id), mount_path);
        return;
    }
    const long long record_size = GetInt64Field(kRecordSize, record, 0, kMaxId, WHERE);
    const long long start_time = GetInt64Field(kChunkStartTime, earliest, 0, kMaxId, WHERE);
    const long long record_duration = GetInt64Field(kRecordDuration, record, 0, kMaxId, WHERE);
    const long long chunk_duration = GetInt64Field(kChunkDuration, chunk_row, 0, kMaxId, WHERE);
    // The chunk size is clamped to kMaxId before the signed subtraction.
    const auto chunk_size = static_cast<long long>(std::min<uint64_t>(GetChunkSize(chunk_row), kMaxId));
    // Clamped at zero: a record size of 100 less a chunk of 150 gives 0, not -50.
    db->SetCommand(kRecord, std::to_string(record_id),
                   MapVariant{{kRecordStartTime, start_time},
                              {kRecordDuration, std::max(0LL, record_duration - chunk_duration)},
                              {kRecordSize, std::max(0LL, record_size - chunk_size)}},
                   kDatabaseTimeout);
}

}  // namespace

LockDatabaseType CreateStorageDatabase(const std::string& database_path) {
    // The schema file is fed to sqlite3's standard input, so the tables exist before the handle is
    // opened and the default sources and formats fill them.
    ExecProgram({"sqlite3", database_path}, {0}, {.input = kStorageSchemaPath});
    LockDatabaseType db = MakeLockDatabase(database_path);
    DefaultConfig::AddSourcesAndFormats(db);
    return db;
}

void AddMissingCatalogs(LockDatabaseType& db) {
    struct Catalog {
        const std::string& table;
        const std::string& key;
        bool (*add)(LockDatabaseType&);
    };
    const Catalog catalogs[] = {{kAudioSource, kAudioSourceId, DefaultConfig::AddAudioSources},
                                {kVideoSource, kVideoSourceId, DefaultConfig::AddVideoSources},
                                {kVideoFormat, kVideoFormatId, DefaultConfig::AddVideoFormats}};
    for (const Catalog& catalog : catalogs) {
        // A catalog is filled only when it has no row at all, so repeated calls add nothing and a
        // partly filled catalog is left as it is.
        if (db->GetCommand(catalog.table, {catalog.key}, {}, 1, kDatabaseTimeout).IsEmpty()) catalog.add(db);
    }
}

int64_t AddRecordToDatabase(const LockDatabaseType& db, const std::string& record_path, uint64_t channel,
                            const Variant& profile) {
    try {
        const MapVariant record{{kRecordStartTime, static_cast<long long>(time(nullptr))},
                                {kRecordPath, record_path},
                                {kRecordSize, 0},
                                {kRecordDuration, 0},
                                {kRecordChannelId, static_cast<long long>(channel)}};
        // The record row comes first because both profile rows take its new id as their key.
        const int64_t record_id = db->AddCommand(kRecord, record, kDatabaseTimeout);
        if (HasField(kVideoFormatId, profile)) InsertVideoProfile(db, record_id, profile);
        if (HasField(kAudioSourceId, profile)) InsertAudioProfile(db, record_id, profile);
        return record_id;
    } catch (const DatabaseException& error) {
        if (IsMediumFull(error)) throw;  // the caller may make room and try again
        // Other database errors are reported through ExceptionHandler and give -1.
        ExceptionHandler(true);
        return -1;
    } catch (...) {
        ExceptionHandler(true);
        return -1;
    }
}

int64_t DeleteChunk(const LockDatabaseType& db, const std::string& mount_path, uint64_t chunk_id) {
    const std::string id = std::to_string(chunk_id);
    // An unknown id gives -1 before anything is touched.
    if (!db->CheckId(kChunk, kChunkId, id, kDatabaseTimeout)) return -1;
    const Variant row = db->GetCommand(kChunk, {}, {WhereEqual(kChunkId, id)}, 1, kDatabaseTimeout);
    const long long record_id = GetInt64Field(kRecordId, row, 0, kMaxId, WHERE);

    // The log text is the mount path, record id and chunk id, then each marked file name, all
    // separated by "|".
    std::string log_text = mount_path + "|" + std::to_string(record_id) + "|" + id + "|";
    uint64_t refused_bytes = 0;
    for (size_t i = 0; i < std::size(kChunkFileColumns); ++i) {
        const Variant name = GetFieldOr(*kChunkFileColumns[i], row, Variant());
        if (!name.IsString() || name.get<std::string>().empty()) continue;
        const std::string& file_name = name.get<std::string>();
        const std::string path = RecordedFilePath(mount_path, file_name);
        if (path.empty()) {
            // Never touched, so its bytes are not freed.
            const Variant size = GetFieldOr(*kChunkSizeColumns[i], row, Variant());
            if (size.IsInteger() && size.get<long long>() > 0) refused_bytes += size.get<long long>();
            continue;
        }
        // A failed mark returns before the row is deleted, so the chunk stays listed. Files
        // renamed from earlier columns no longer exist under their names, and MarkFileDeleted
        // passes over them on the next attempt.
        if (!MarkFileDeleted(path)) {
            LogEvent(LOG_ERR, SOURCE_GSTREAMER, DELETE_CHUNK, "Failed to delete file " + file_name);
            return -1;
        }
        log_text += file_name + "|";
    }
    db->DeleteCommand(kChunk, id, kDatabaseTimeout);
    LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, OK_DELETE_CHUNK, log_text);

    CorrectRecordAfterChunk(db, mount_path, record_id, row);
    const uint64_t size = GetChunkSize(row);
    // The freed bytes are the chunk's size columns minus those of refused names, floored at zero
    // and capped at kMaxId. Sizes 1000, 10 and 200 with a refused audio name give 1010.
    return static_cast<int64_t>(std::min<uint64_t>(size - std::min(size, refused_bytes), kMaxId));
}

void DeleteRecord(const LockDatabaseType& db, uint64_t record_id, const std::string& mount_path) {
    const std::string id = std::to_string(record_id);
    DeleteRowIfPresent(db, kVideoProfile, kVideoProfileId, id);
    DeleteRowIfPresent(db, kAudioProfile, kAudioProfileId, id);
    // The profile rows go before the record row their ids refer to.
    DeleteRowIfPresent(db, kRecord, kRecordId, id);
    LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, OK_DELETE_RECORD, mount_path + "|" + id);
}

uint64_t GetChunkFilesSize(const Variant& chunk_row, const std::string& mount_path) {
    uint64_t bytes = 0;
    for (const auto* column : kChunkFileColumns) {
        const Variant name = GetFieldOr(*column, chunk_row, Variant());
        if (!name.IsString() || !IsRecordedFileName(name.get<std::string>())) continue;
        struct stat status {};
        // lstat does not follow a symlink, and only regular files count. The size is allocated
        // blocks times 512 (st_blocks' unit), so a sparse file counts only its allocated blocks.
        if (lstat((mount_path + "/" + name.get<std::string>()).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            bytes += static_cast<uint64_t>(status.st_blocks) * 512;
        }
    }
    return bytes;
}

uint64_t GetChunkSize(const Variant& chunk_row) {
    uint64_t size = 0;
    for (const auto* column : kChunkSizeColumns) {
        // An absent column counts as zero; each present one is read within 0 to kMaxId.
        if (HasField(*column, chunk_row)) size += static_cast<uint64_t>(GetInt64Field(*column, chunk_row, 0, kMaxId, WHERE));
    }
    return size;
}

bool MarkFileDeleted(const std::string& path) {
    // A file that is already gone counts as marked, so repeating a deletion after a partial
    // failure does not stop on it.
    if (!FileExists(path)) return true;
    if (std::rename(path.c_str(), (path + kDeletedSuffix).c_str()) == 0) return true;
    // errno is saved before LogEvent can change it.
    const int error = errno;
    LogEvent(LOG_ERR, SOURCE_GSTREAMER, STORAGE_FAILURE,
             "rename() failed on " + path + " with errno " + std::to_string(error));
    // The lsof diagnostic runs only after the failure is logged, and its own failure is caught so
    // the result stays false.
    try {
        LogEvent(LOG_DEBUG, SOURCE_GSTREAMER, STORAGE_FAILURE, "rename() failed: " + ProcessesHolding(path));
    } catch (...) {
        ExceptionHandler(true);  // the diagnostic itself failed: the rename result stands
    }
    return false;
}

void RemoveDeletedFiles(const std::string& directory) {
    GlobResult found;
    const int result = GlobDeleted(directory, found);
    if (result == GLOB_NOMATCH) return;
    if (result != 0) {
        LogEvent(LOG_ERR, SOURCE_GSTREAMER, STORAGE_FAILURE,
                 "glob() failed on " + directory + " with code " + std::to_string(result) + " and errno " +
                     std::to_string(errno));
        return;
    }
    // At most kSweepBatch files are unlinked per call; later calls take the rest. A failed unlink
    // is logged and the loop goes on.
    const size_t count = std::min<size_t>(found.value.gl_pathc, kSweepBatch);
    for (size_t i = 0; i < count; ++i) {
        const char* path = found.value.gl_pathv[i];
        if (unlink(path) != 0) {
            LogEvent(LOG_ERR, SOURCE_GSTREAMER, STORAGE_FAILURE,
                     std::string("unlink() failed on ") + path + " with errno " + std::to_string(errno));
        }
    }
}

uint64_t GetDeletedFilesSize(const std::string& directory) {
    GlobResult found;
    // No match and a glob error both give 0.
    if (GlobDeleted(directory, found) != 0) return 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < found.value.gl_pathc; ++i) {
        struct stat status {};
        if (lstat(found.value.gl_pathv[i], &status) == 0 && S_ISREG(status.st_mode)) {
            bytes += static_cast<uint64_t>(status.st_blocks) * 512;
        }
    }
    return bytes;
}

std::string RecordedFilePath(const std::string& mount_path, const std::string& name) {
    // A refused name is logged in printable form and gives "", which DeleteChunk treats as a file
    // never touched.
    if (IsRecordedFileName(name)) return mount_path + "/" + name;
    LogEvent(LOG_ERR, SOURCE_STORAGE, STORAGE_FAILURE,
             "Refused file name \"" + PrintableFileName(name) + "\" in " + mount_path + kStorageDatabaseFile);
    return "";
}

}  // namespace vorn
