#pragma once
// Recorded slots for tests: a directory standing for a slot's mount point,
// with a storage.db made by CreateStorageDatabase and chunks whose data,
// index and audio files come from real encoders (x264enc, mulawenc,
// alawenc, raw pcm16), named and laid out as the recorder writes them and
// entered into the database as the storage manager enters them.
//
// CreateStorageDatabase reads the schema from the board's share folder under
// VORN_ROOT; the fixture installs the build's copy there when it is missing,
// so a test program only needs VORN_ROOT set to a test root.

#include <cstdint>
#include <string>

#include "common/database/database_lock.h"
#include "common/database/variant.h"

namespace vorn::fixture {

// What a record channel records: the profile keys the create message carries
// and the encoder settings of the fixture.
struct RecordProfile {
    bool video = true;
    int framerate = 25;
    int width = 160;
    int height = 120;
    int gop = 10;
    bool audio = true;
    std::string audio_codec = "u-law";  // "u-law", "a-law" or "pcm16"
    int samplerate = 8000;

    // The profile keys of a create message ("video_format_id" ... "audio_codec").
    MapVariant ProfileKeys() const;
};

// The recorder's extension of a stream of channel `channel`: "h264_2",
// "mulaw_2", "alaw_2", "pcm16_2".
std::string VideoExtension(int64_t channel);
std::string AudioExtension(const std::string& audio_codec, int64_t channel);
// "%F_%H-%M-%S" of the time in UTC, as the recorder names its files.
std::string ChunkStem(int64_t time);

struct ChunkFile {
    std::string name;  // within the mount path; empty when the chunk has no such file
    int64_t size = 0;  // bytes on disk
};

struct FixtureChunk {
    int64_t chunk_id = 0;
    int64_t record_id = 0;
    int64_t start_time = 0;
    int64_t duration = 0;  // whole seconds recorded
    ChunkFile video;
    ChunkFile index;
    ChunkFile audio;
    int64_t Size() const { return video.size + index.size + audio.size; }
};

// Installs the build's storage_database.sql as the board's schema script
// under VORN_ROOT (kept when present).
void InstallStorageSchema();

class SlotFixture {
public:
    // Creates the directory (and parents) and its storage.db.
    explicit SlotFixture(std::string mount_path);

    const std::string& MountPath() const { return mount_path_; }
    std::string DatabasePath() const;
    std::string FilePath(const std::string& name) const { return mount_path_ + "/" + name; }
    LockDatabaseType Open() const;

    // A record of the channel (AddRecordToDatabase with the profile keys),
    // started at start_time.
    int64_t AddRecord(int64_t channel, const RecordProfile& profile, int64_t start_time);

    // Records `seconds` of the profile's streams into new files named after
    // start_time (with "_N" when taken) and enters the chunk. finished: the
    // files are closed as the storage manager closes them (sizes, stop,
    // duration, record totals, "chunk_finish" 1); otherwise the row holds only
    // the names and start, as after a power loss while recording.
    FixtureChunk AddChunk(int64_t record_id, int64_t channel, const RecordProfile& profile, int64_t start_time,
                          int seconds, bool finished = true, int importance = 0);

    // Finishes the record as the close with "record_close" 1 does.
    void FinishRecord(int64_t record_id);

    // The row of a table keyed by its id column, the empty Variant when absent.
    Variant Row(const std::string& table, const std::string& key, int64_t id) const;

private:
    std::string FreeStem(int64_t start_time, const std::string& extension) const;

    std::string mount_path_;
};

}  // namespace vorn::fixture
