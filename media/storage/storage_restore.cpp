#include "media/storage/storage_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/logging.h"
#include "media/storage/database_rows.h"
#include "media/storage/storage_database.h"

namespace vorn {
namespace {

constexpr long long kMaxValue = LLONG_MAX;

// The columns of a chunk that the repair reads.
const std::vector<std::string>& RestoreChunkColumns() {
    static const std::vector<std::string> columns = {kChunkId,           kRecordId,           kChunkStartTime,
                                                     kChunkVideoFileName, kChunkAudioFileName, kChunkVideoIndexFileName};
    return columns;
}

// The path of a file column of the row when the name is usable and the file
// exists.
std::optional<std::string> PresentFile(const Variant& row, const std::string& column, const std::string& mount_path) {
    if (!HasField(column, row)) return std::nullopt;
    const Variant& name = row.get<MapVariant>().at(column);
    if (!name.IsString()) return std::nullopt;
    const std::string path = RecordedFilePath(mount_path, name.get<std::string>());
    if (path.empty() || !FileExists(path)) return std::nullopt;
    return path;
}

struct StreamPart {
    int64_t size = 0;
    int64_t index_size = 0;
    uint64_t duration = 0;
};

constexpr int64_t kIndexRecordBytes = 5;

uint32_t IndexOffset(const uint8_t* record) {
    return uint32_t{record[0]} | uint32_t{record[1]} << 8 | uint32_t{record[2]} << 16 | uint32_t{record[3]} << 24;
}

// The frames of an unfinished chunk that are on the medium: the leading
// index records whose offsets rise and stay inside the data file. After a
// power loss the index can keep records whose frames the data file lost, or
// a torn last record; the index file is cut back to the frames kept, so the
// readers of the chunk find data for every record. The index is read in
// blocks and no further than the records its data file can hold (rising
// offsets inside it: at most one a byte), so a damaged, huge index costs no
// more memory than a block.
int64_t KeepIndexedFrames(const std::string& index_path, int64_t index_size, int64_t data_size) {
    constexpr int64_t kBlockRecords = 4096;
    const int fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint8_t header = 0;
    if (::pread(fd, &header, 1, 0) != 1) {
        ::close(fd);
        return 0;
    }
    const int64_t records = std::min((index_size - 1) / kIndexRecordBytes, data_size);
    std::vector<uint8_t> block(static_cast<size_t>(kBlockRecords * kIndexRecordBytes));
    int64_t frames = 0;
    uint32_t previous = 0;
    bool ended = false;
    while (!ended && frames < records) {
        const int64_t wanted = std::min(records - frames, kBlockRecords) * kIndexRecordBytes;
        const ssize_t got = ::pread(fd, block.data(), static_cast<size_t>(wanted),
                                    static_cast<off_t>(1 + frames * kIndexRecordBytes));
        if (got < kIndexRecordBytes) break;
        for (ssize_t at = 0; at + kIndexRecordBytes <= got; at += kIndexRecordBytes) {
            const uint32_t offset = IndexOffset(block.data() + at);
            if (offset >= data_size || (frames > 0 && offset <= previous)) {
                ended = true;
                break;
            }
            previous = offset;
            ++frames;
        }
    }
    ::close(fd);
    const int64_t kept = 1 + frames * kIndexRecordBytes;
    if (kept != index_size && ::truncate(index_path.c_str(), static_cast<off_t>(kept)) != 0) {
        LogEvent(LOG_WARNING, SOURCE_STORAGE, STORAGE_FAILURE, "Can't cut " + index_path + " back to its data");
    }
    return frames;
}

StreamPart VideoPart(const LockDatabaseType& db, long long record_id, const std::string& video_path,
                     const std::string& index_path) {
    StreamPart part;
    const Variant profile = db->GetCommand(kVideoProfile, {kVideoFramerate}, {WhereEqual(kVideoProfileId, record_id)},
                                           1, kDatabaseTimeout);
    if (profile.IsEmpty()) return part;
    part.index_size = GetFileSize(index_path);
    part.size = GetFileSize(video_path);
    if (part.index_size != 0 && part.size != 0) {
        const auto framerate = static_cast<uint64_t>(GetInt64Field(kVideoFramerate, profile, 1, MaxVideoFramerate, WHERE));
        const int64_t frames = KeepIndexedFrames(index_path, part.index_size, part.size);
        part.index_size = GetFileSize(index_path);
        part.duration = static_cast<uint64_t>(frames) / framerate;
    }
    return part;
}

// Bits per sample of the first catalog format with this codec, rate and
// channel count; 0 when none matches.
int CatalogSampleBits(const std::string& codec, long long samplerate, long long channels) {
    for (const auto& format : AudioFormatCatalog) {
        if (format.codec == codec && format.samplerate == samplerate && format.channelCount == channels) {
            return format.bitsPerSample;
        }
    }
    return 0;
}

StreamPart AudioPart(const LockDatabaseType& db, long long record_id, const std::string& audio_path) {
    StreamPart part;
    const Variant profile =
        db->GetCommand(kAudioProfile, {kAudioSamplerate, kAudioChannelCount, kAudioCodec},
                       {WhereEqual(kAudioProfileId, record_id)}, 1, kDatabaseTimeout);
    if (profile.IsEmpty()) return part;
    part.size = GetFileSize(audio_path);
    const long long samplerate = GetInt64Field(kAudioSamplerate, profile, MinAudioSamplerate, MaxAudioSamplerate, WHERE);
    const long long channels =
        GetInt64Field(kAudioChannelCount, profile, MinAudioChannelCount, MaxAudioChannelCount, WHERE);
    const std::string codec = GetStringField(kAudioCodec, profile, WHERE);
    const int bits = CatalogSampleBits(codec, samplerate, channels);
    const auto bytes_per_second = static_cast<uint64_t>(samplerate * (bits / 8) * channels);
    if (part.size != 0 && bytes_per_second != 0) part.duration = static_cast<uint64_t>(part.size) / bytes_per_second;
    return part;
}

// A value of a chunk row when it is present and in range.
std::optional<long long> ReadableValue(const Variant& row, const std::string& column) {
    try {
        return GetInt64Field(column, row, 0, kMaxValue, WHERE);
    } catch (const FindException&) {
        return std::nullopt;
    }
}

void RaiseDamaged(const std::string& mount_path, const std::string& problem) {
    const std::string text = mount_path + kStorageDatabaseFile + " is damaged: " + problem;
    LogEvent(LOG_ERR, SOURCE_STORAGE, STORAGE_SQLITE, text);
    ThrowError(SOURCE_STORAGE, ErrorDetails(STORAGE_SQLITE, text), WHERE);
}

// A connection of its own for the check, closed on every path.
struct CheckConnection {
    sqlite3* handle = nullptr;
    ~CheckConnection() { sqlite3_close_v2(handle); }
};

// Deletes every chunk the where terms select, each with its files, as
// DeleteChunk does.
void DeleteChunksWhere(const LockDatabaseType& db, const std::string& mount_path,
                       const std::vector<std::string>& where) {
    for (const Variant& row : RowsOf(db->GetCommand(kChunk, {kChunkId}, where, 0, kDatabaseTimeout))) {
        DeleteChunk(db, mount_path, static_cast<uint64_t>(GetInt64Field(kChunkId, row, 0, kMaxValue, WHERE)));
    }
}

// Chunks whose record row is gone (an older repair deleted records of no
// seconds and kept their chunks): nothing lists them, nothing can play them
// without the record's profiles, and space freeing should not meet them.
void DeleteOrphanChunks(const LockDatabaseType& db, const std::string& mount_path) {
    DeleteChunksWhere(db, mount_path, {kRecordId + " NOT IN (SELECT " + kRecordId + " FROM " + kRecord + ")"});
}

// Chunk rows that name no file (an empty name counts as none) hold nothing
// to play or to free; their records lose them.
void DeleteNamelessChunks(const LockDatabaseType& db, const std::string& mount_path) {
    std::vector<std::string> where;
    for (const auto* column : {&kChunkVideoFileName, &kChunkVideoIndexFileName, &kChunkAudioFileName}) {
        where.push_back("ifnull(" + *column + ",'')==''");
    }
    DeleteChunksWhere(db, mount_path, where);
}

// A record of no seconds goes with its chunks and their files (their
// durations are 0 by now); its last chunk takes the record row with it. A
// chunk whose files cannot be marked keeps its row, and the record stays
// with it.
void DeleteEmptyRecord(const LockDatabaseType& db, long long record_id, const std::string& mount_path) {
    if (db->GetCommandSize(kChunk, {WhereEqual(kRecordId, record_id)}, kDatabaseTimeout) == 0) {
        DeleteRecord(db, static_cast<uint64_t>(record_id), mount_path);
        return;
    }
    DeleteChunksWhere(db, mount_path, {WhereEqual(kRecordId, record_id)});
}

}  // namespace

bool QuickCheckDatabase(const LockDatabaseType& db, std::string& problem) {
    CheckConnection connection;
    sqlite3_stmt* statement = nullptr;
    // A file SQLite finds damaged is a finding; any other failure (busy past
    // the time-out, an I/O error) says nothing about the file.
    const auto failed = [&](int resultCode) {
        const std::string message =
            connection.handle != nullptr ? sqlite3_errmsg(connection.handle) : sqlite3_errstr(resultCode);
        sqlite3_finalize(statement);
        const int primary = resultCode & 0xff;
        if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) {
            throw DatabaseException("PRAGMA quick_check of " + db->GetPath() + ": " + message, resultCode);
        }
        problem = message;
        return false;
    };
    const int opened = sqlite3_open_v2(db->GetPath().c_str(), &connection.handle, SQLITE_OPEN_READWRITE, nullptr);
    if (opened != SQLITE_OK) {
        return failed(connection.handle != nullptr ? sqlite3_extended_errcode(connection.handle) : opened);
    }
    sqlite3_busy_timeout(connection.handle, kDatabaseTimeout);
    if (sqlite3_prepare_v2(connection.handle, "PRAGMA quick_check;", -1, &statement, nullptr) != SQLITE_OK) {
        return failed(sqlite3_extended_errcode(connection.handle));
    }
    if (sqlite3_step(statement) != SQLITE_ROW) return failed(sqlite3_extended_errcode(connection.handle));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    problem = text != nullptr ? text : "";
    sqlite3_finalize(statement);
    const bool ok = problem == "ok";
    if (ok) problem.clear();
    return ok;
}

void RestoreDatabase(const LockDatabaseType& db, const std::string& mount_path) {
    std::string problem;
    if (!QuickCheckDatabase(db, problem)) RaiseDamaged(mount_path, problem);

    DeleteOrphanChunks(db, mount_path);
    RestoreDatabaseChunks(db, mount_path);
    DeleteNamelessChunks(db, mount_path);
    DeleteChunksWhere(db, mount_path, {WhereEqual(kChunkDuration, static_cast<int64_t>(0))});
    RestoreDatabaseRecords(db, mount_path);
    const Variant empty_records = db->GetCommand(kRecord, {kRecordId}, {WhereEqual(kRecordDuration, static_cast<int64_t>(0))},
                                                 0, kDatabaseTimeout);
    for (const Variant& row : RowsOf(empty_records)) {
        DeleteEmptyRecord(db, GetInt64Field(kRecordId, row, 0, kMaxValue, WHERE), mount_path);
    }
}

void RestoreDatabaseChunks(const LockDatabaseType& db, const std::string& mount_path) {
    const Variant chunks =
        db->GetCommand(kChunk, RestoreChunkColumns(), {WhereUnfinished(kChunkFinish)}, 0, kDatabaseTimeout);
    for (const Variant& row : RowsOf(chunks)) RestoreDatabaseChunk(db, row, mount_path);
}

void RestoreDatabaseChunk(const LockDatabaseType& db, const Variant& chunk_row, const std::string& mount_path) {
    const long long chunk_id = GetInt64Field(kChunkId, chunk_row, 0, kMaxValue, WHERE);
    const long long record_id = GetInt64Field(kRecordId, chunk_row, 0, kMaxValue, WHERE);
    const std::string id = std::to_string(chunk_id);

    const auto video_path = PresentFile(chunk_row, kChunkVideoFileName, mount_path);
    const auto index_path = PresentFile(chunk_row, kChunkVideoIndexFileName, mount_path);
    const auto audio_path = PresentFile(chunk_row, kChunkAudioFileName, mount_path);
    const bool has_video = video_path && index_path;
    const bool has_audio = audio_path.has_value();
    if ((!has_video && !has_audio) || !HasField(kChunkStartTime, chunk_row)) {
        // Nothing to finish it from: the row goes, files on the medium stay.
        db->DeleteCommand(kChunk, id, kDatabaseTimeout);
        return;
    }

    const StreamPart video = has_video ? VideoPart(db, record_id, *video_path, *index_path) : StreamPart{};
    const StreamPart audio = has_audio ? AudioPart(db, record_id, *audio_path) : StreamPart{};
    const long long start_time = GetInt64Field(kChunkStartTime, chunk_row, 0, kMaxValue, WHERE);
    const uint64_t duration = has_video && has_audio ? std::min(video.duration, audio.duration)
                              : has_video            ? video.duration
                                                     : audio.duration;

    LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, OK_RESTORE_CHUNK, id);
    db->SetCommand(kChunk, id,
                   MapVariant{{kChunkAudioSize, audio.size},
                              {kChunkVideoSize, video.size},
                              {kChunkVideoIndexSize, video.index_size},
                              {kChunkStopTime, start_time + static_cast<long long>(duration)},
                              {kChunkDuration, static_cast<long long>(duration)},
                              {kChunkFinish, 1}},
                   kDatabaseTimeout);
}

void RestoreDatabaseRecords(const LockDatabaseType& db, const std::string& mount_path) {
    const Variant unfinished =
        db->GetCommand(kRecord, {kRecordId}, {WhereUnfinished(kRecordFinish)}, 0, kDatabaseTimeout);
    for (const Variant& row : RowsOf(unfinished)) RestoreDatabaseRecord(db, row, mount_path);

    const Variant empty = db->GetCommand(kRecord, {kRecordId}, {WhereEqual(kRecordDuration, static_cast<int64_t>(0))}, 0,
                                         kDatabaseTimeout);
    for (const Variant& record : RowsOf(empty)) {
        const long long record_id = GetInt64Field(kRecordId, record, 0, kMaxValue, WHERE);
        const VectorVariant chunks = RowsOf(db->GetCommand(kChunk, RestoreChunkColumns(),
                                                           {WhereEqual(kRecordId, record_id)}, 0, kDatabaseTimeout));
        if (chunks.empty()) continue;
        for (const Variant& chunk : chunks) RestoreDatabaseChunk(db, chunk, mount_path);
        RestoreDatabaseRecord(db, record, mount_path);
    }
}

void RestoreDatabaseRecord(const LockDatabaseType& db, const Variant& record_row, const std::string& mount_path) {
    const long long record_id = GetInt64Field(kRecordId, record_row, 0, kMaxValue, WHERE);
    const VectorVariant chunks = RowsOf(db->GetCommand(
        kChunk, {kChunkStopTime, kChunkDuration, kChunkVideoIndexSize, kChunkVideoSize, kChunkAudioSize},
        {WhereEqual(kChunkFinish, static_cast<int64_t>(1)), WhereEqual(kRecordId, record_id)}, 0, kDatabaseTimeout));
    if (chunks.empty()) {
        DeleteRecord(db, static_cast<uint64_t>(record_id), mount_path);
        return;
    }
    long long stop_time = 0;
    long long duration = 0;
    long long size = 0;
    for (const Variant& chunk : chunks) {
        if (const auto value = ReadableValue(chunk, kChunkStopTime)) stop_time = *value;
        if (const auto value = ReadableValue(chunk, kChunkDuration)) duration += *value;
        for (const auto* column : {&kChunkVideoIndexSize, &kChunkVideoSize, &kChunkAudioSize}) {
            if (const auto value = ReadableValue(chunk, *column)) size += *value;
        }
    }
    LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, OK_RESTORE_RECORD, std::to_string(record_id));
    db->SetCommand(kRecord, std::to_string(record_id),
                   MapVariant{{kRecordStopTime, stop_time},
                              {kRecordDuration, duration},
                              {kRecordSize, size},
                              {kRecordFinish, 1}},
                   kDatabaseTimeout);
}

int64_t GetFileSize(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return end < 0 ? 0 : static_cast<int64_t>(end);
}

}  // namespace vorn
