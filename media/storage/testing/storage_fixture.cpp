/*
 * Builds recorded slots on disk for storage tests. SlotFixture makes the mount directory and its
 * storage database, installing the schema first because database creation reads it. AddRecord
 * inserts a record row, and AddChunk encodes real stream files and enters them into the chunk
 * rows. FinishRecord then closes the record from the start and duration the rows hold, so it
 * belongs after the chunks. File names combine ChunkStem with a per-stream extension and take a
 * numbered suffix when the name is already on disk.
 */
#include "storage_fixture.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "chunk_fixture.h"
#include "common/constants.h"
#include "media/storage/chunk_rows.h"
#include "media/storage/storage_database.h"

namespace vorn::fixture {
namespace {

// A failed stat throws, so a file the encoder did not write stops the test instead of being
// counted as zero bytes.
int64_t SizeOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) throw std::runtime_error("stat " + path);
    return static_cast<int64_t>(status.st_size);
}

// The export fixture's codec number of an audio codec name.
int EncoderCodec(const std::string& audio_codec) {
    // The returned number also indexes kPadPrefixes in AudioExtension, so the two orders must
    // match. An unknown codec throws before any index is used.
    if (audio_codec == kCodecPcm16) return 0;
    if (audio_codec == kCodecULaw) return 1;
    if (audio_codec == kCodecALaw) return 2;
    throw std::invalid_argument("no encoder for audio codec " + audio_codec);
}

}  // namespace

MapVariant RecordProfile::ProfileKeys() const {
    MapVariant keys;
    // Only enabled streams contribute keys. Apart from framerate, samplerate and codec, the values
    // are fixed.
    if (video) {
        keys[kVideoFormatId] = 0;
        keys[kVideoSourceId] = 0;
        keys[kVideoFramerate] = framerate;
        keys[kVideoBitrate] = 1000;
        keys[kVideoGrayscale] = 0;
        keys[kVideoDeinterlace] = 0;
        keys[kVideoCodec] = "h264";
    }
    if (audio) {
        keys[kAudioSourceId] = 0;
        keys[kAudioSamplerate] = samplerate;
        keys[kAudioChannelCount] = 1;
        keys[kAudioCodec] = audio_codec;
    }
    return keys;
}

// For example, channel 2 gives "h264_2".
std::string VideoExtension(int64_t channel) { return "h264_" + std::to_string(channel); }

std::string AudioExtension(const std::string& audio_codec, int64_t channel) {
    // For example, kCodecULaw on channel 3 maps to index 1 and gives "mulaw_3".
    static const char* const kPadPrefixes[] = {"pcm16_", "mulaw_", "alaw_"};
    return kPadPrefixes[EncoderCodec(audio_codec)] + std::to_string(channel);
}

std::string ChunkStem(int64_t time) {
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm utc{};
    // gmtime_r makes the name independent of the local time zone. Time 0 gives
    // "1970-01-01_00-00-00", which fits the 32-byte buffer.
    gmtime_r(&seconds, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%F_%H-%M-%S", &utc);
    return text;
}

void InstallStorageSchema() {
    namespace fs = std::filesystem;
    const fs::path installed = kStorageSchemaPath;
    // An existing schema is kept, and copy_file would refuse to overwrite it anyway.
    if (fs::exists(installed)) return;
    fs::create_directories(installed.parent_path());
    fs::copy_file(std::string(VORN_BINARY_DIR) + "/share/storage_database.sql", installed);
}

SlotFixture::SlotFixture(std::string mount_path) : mount_path_(std::move(mount_path)) {
    InstallStorageSchema();
    std::filesystem::create_directories(mount_path_);
    CreateStorageDatabase(DatabasePath());
}

std::string SlotFixture::DatabasePath() const { return mount_path_ + kStorageDatabaseFile; }

LockDatabaseType SlotFixture::Open() const { return MakeLockDatabase(DatabasePath()); }

int64_t SlotFixture::AddRecord(int64_t channel, const RecordProfile& profile, int64_t start_time) {
    const auto db = Open();
    const int64_t record_id = AddRecordToDatabase(db, mount_path_, static_cast<uint64_t>(channel), profile.ProfileKeys());
    // A negative id means the insert failed. The stop time is set equal to the start, so the
    // record has no length until FinishRecord.
    if (record_id < 0) throw std::runtime_error("AddRecordToDatabase failed");
    db->SetCommand(kRecord, std::to_string(record_id),
                   MapVariant{{kRecordStartTime, start_time}, {kRecordStopTime, start_time}}, kDatabaseTimeout);
    return record_id;
}

std::string SlotFixture::FreeStem(int64_t start_time, const std::string& extension) const {
    const std::string stem = ChunkStem(start_time);
    // Tries stem, then stem_1, stem_2 and so on, and returns the first whose file with this
    // extension is absent. Each stream searches on its own, so video and audio of one chunk can
    // end up with different suffixes.
    for (int number = 0;; ++number) {
        const std::string candidate = number == 0 ? stem : stem + "_" + std::to_string(number);
        if (!std::filesystem::exists(FilePath(candidate + "." + extension))) return candidate;
    }
}

FixtureChunk SlotFixture::AddChunk(int64_t record_id, int64_t channel, const RecordProfile& profile, int64_t start_time,
                                   int seconds, bool finished, int importance) {
    FixtureChunk chunk;
    chunk.record_id = record_id;
    chunk.start_time = start_time;
    chunk.duration = seconds;
    if (profile.video) {
        const std::string extension = VideoExtension(channel);
        chunk.video.name = FreeStem(start_time, extension) + "." + extension;
        chunk.index.name = chunk.video.name + ".index";
        ExportFixture::MakeH264Chunk(mount_path_, chunk.video.name,
                                     {seconds * profile.framerate, profile.framerate, profile.width, profile.height,
                                      profile.gop});
        // Both sizes are read right after encoding, so the encoder must have written the ".index"
        // file beside the video.
        chunk.video.size = SizeOf(FilePath(chunk.video.name));
        chunk.index.size = SizeOf(FilePath(chunk.index.name));
    }
    if (profile.audio) {
        const std::string extension = AudioExtension(profile.audio_codec, channel);
        chunk.audio.name = FreeStem(start_time, extension) + "." + extension;
        ExportFixture::MakeAudioChunk(mount_path_, chunk.audio.name, EncoderCodec(profile.audio_codec),
                                      profile.samplerate, 1, static_cast<uint64_t>(seconds) * profile.samplerate);
        chunk.audio.size = SizeOf(FilePath(chunk.audio.name));
    }

    std::vector<const ChunkFile*> files;
    // Files are kept in the order video, index, audio. The first present file creates the row, and
    // the later ones only add their names.
    for (const ChunkFile* file : {&chunk.video, &chunk.index, &chunk.audio}) {
        if (!file->name.empty()) files.push_back(file);
    }
    if (files.empty()) throw std::invalid_argument("a chunk needs video or audio");
    // One transaction per file create and per file close, as the storage
    // manager writes them.
    for (size_t i = 0; i < files.size(); ++i) {
        ChunkTransaction step(DatabasePath());
        if (i == 0) {
            chunk.chunk_id = InsertChunkRow(step.Database(), record_id, start_time, importance, files[i]->name);
        } else {
            SetChunkFileName(step.Database(), chunk.chunk_id, files[i]->name);
        }
        step.Commit();
    }
    for (size_t i = 0; finished && i < files.size(); ++i) {
        ChunkTransaction step(DatabasePath());
        WriteFileClose(step.Database(), mount_path_, chunk.chunk_id, record_id,
                       {files[i]->name, files[i]->size, seconds}, i + 1 == files.size(), false);
        step.Commit();
    }
    return chunk;
}

void SlotFixture::FinishRecord(int64_t record_id) {
    const auto db = Open();
    const Variant record = db->GetCommand(kRecord, {kRecordStartTime, kRecordDuration},
                                          {WhereEqual(kRecordId, record_id)}, 1, kDatabaseTimeout);
    const long long start = GetInt64Field(kRecordStartTime, record, 0, INT64_MAX, WHERE);
    const long long duration = GetInt64Field(kRecordDuration, record, 0, INT64_MAX, WHERE);
    // The stop time is start plus duration, for example start 1000 with duration 8 gives 1008.
    db->SetCommand(kRecord, std::to_string(record_id), MapVariant{{kRecordFinish, 1}, {kRecordStopTime, start + duration}},
                   kDatabaseTimeout);
}

Variant SlotFixture::Row(const std::string& table, const std::string& key, int64_t id) const {
    // The empty column list and the limit of 1 fetch the whole single matching row.
    return Open()->GetCommand(table, {}, {WhereEqual(key, id)}, 1, kDatabaseTimeout);
}

}  // namespace vorn::fixture
