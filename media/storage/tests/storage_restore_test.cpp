// The repair of storage.db against the files on the medium: open chunks are
// finished from their files' sizes, empty chunks and records go, unfinished
// records are summed again, and a damaged file is reported, not rewritten;
// a busy one is not called damaged.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/constants.h"
#include "common/export/video_source.h"
#include "common/testing/log_capture.h"
#include "media/storage/chunk_rows.h"
#include "media/storage/storage_database.h"
#include "media/storage/storage_database.h"
#include "storage_fixture.h"
#include "storage_test_support.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using fixture::RecordProfile;
using fixture::SlotFixture;
using storage_test::Exists;
using storage_test::Query;
using storage_test::QueryValue;
using Rows = std::vector<std::vector<std::string>>;

// Start time in seconds shared by the chunks and records built below; expected stop times are this
// value plus the durations the tests add up.
constexpr int64_t kStart = 1714566600;

class StorageRestoreTest : public storage_test::StorageRoot {
protected:
    // Mount point of the medium under the test root: each test builds its slot here, and the
    // looping tests remove it between cases so that no file or row carries over.
    std::string Mount() const { return RootPath("/media/sd1"); }
};

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string,
// because the iterator starts at end of stream; the tests use this to compare database and index
// bytes before and after a restore.
std::string FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// An index file of `size` bytes as the recorder writes it for a data file of
// data_bytes: the header, then records with rising offsets inside the data.
void WriteIndexBytes(const std::string& path, int size, int data_bytes) {
    // Header byte, then records of five bytes each: a four-byte little-endian offset into the
    // data, then a flag byte set on every 25th record.
    std::string bytes(1, '\x05');
    // For example, size 1251 gives (1251 - 1) / 5 = 250 records, and size 1 gives none, so only
    // the header is written.
    const int records = (size - 1) / 5;
    // With 40000 data bytes and 250 records the step is 160, giving offsets 0, 160, …, 39840. The
    // max with 1 keeps offsets rising when there are more records than data bytes, and the guard
    // avoids dividing by zero.
    const int step = records > 0 ? std::max(1, data_bytes / records) : 1;
    for (int i = 0; i < records; ++i) {
        const uint32_t offset = static_cast<uint32_t>(i * step);
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(offset >> shift);
        bytes += static_cast<char>(i % 25 == 0 ? 1 : 0);
    }
    // Pads any bytes left over after the last whole record with zeros, so the file is exactly
    // `size` bytes long; sizes of the form 1 + 5k leave none over.
    bytes.resize(static_cast<size_t>(size), '\0');
    // The temporary stream is flushed and closed at the end of this statement, before the restore
    // reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// One open chunk made of files of given sizes (-1: no such file) under a
// record of the given profile, as a power loss leaves it.
struct OpenChunkCase {
    const char* name;
    // A size of -1 means that file is not written at all; the chunk row still names it.
    int video_bytes;
    int index_bytes;
    int audio_bytes;
    RecordProfile profile;
    // When set, this is the expected chunk and record duration in seconds. When nullopt, the
    // chunk, record and video_profile rows are all expected to be gone.
    std::optional<int> duration;  // nullopt: the row is gone
    // When true, every written file is expected to be renamed with a ".deleted" suffix and
    // OK_RESTORE_CHUNK to be logged; when false, the files stay under their own names.
    bool files_marked_deleted;    // the chunk was deleted with its files
};

// The defaults give u-law audio at 8000 Hz and video at 25 fps; the flags choose which streams the
// record has.
RecordProfile Profile(bool video, bool audio, const std::string& codec = "u-law", int samplerate = 8000,
                      int framerate = 25) {
    RecordProfile profile;
    profile.video = video;
    profile.audio = audio;
    profile.audio_codec = codec;
    profile.samplerate = samplerate;
    profile.framerate = framerate;
    return profile;
}

// Worked sizes: 250 index records at 25 fps give 10 s. 220500 one-byte u-law samples at 22050 Hz
// give 10 s. With video at 9 s beside audio at 10 s, the shorter stream wins. 320000 bytes of
// two-byte pcm16 at 16000 Hz give 10 s. 84 records at 12 fps and 56000 a-law bytes at 8000 Hz both
// give 7 s. A header-only index, an unknown codec or an unknown rate give no seconds at all.
TEST_F(StorageRestoreTest, OpenChunksAreFinishedFromTheirFiles) {
    const OpenChunkCase cases[] = {
        {"index of 1251 bytes at 25 fps", 40000, 1251, -1, Profile(true, false), 10, false},
        {"u-law 22050 Hz, 220500 bytes", -1, -1, 220500, Profile(false, true, "u-law", 22050), 10, false},
        {"video 9 s beside audio 10 s", 40000, 9 * 125 + 1, 220500, Profile(true, true, "u-law", 22050), 9, false},
        {"pcm16 16000 Hz, 320000 bytes", -1, -1, 320000, Profile(false, true, "pcm16", 16000), 10, false},
        {"a-law 8000 Hz at 12 fps", 1000, 12 * 5 * 7 + 1, 56000, Profile(true, true, "a-law", 8000, 12), 7, false},
        {"index file missing, no audio", 40000, -1, -1, Profile(true, true), std::nullopt, false},
        {"no file at all", -1, -1, -1, Profile(true, true), std::nullopt, false},
        {"index of one byte", 40000, 1, -1, Profile(true, false), std::nullopt, true},
        {"codec outside the catalog", -1, -1, 80000, Profile(false, true, "g726", 8000), std::nullopt, true},
        {"rate outside the codec's entries", -1, -1, 80000, Profile(false, true, "u-law", 12000), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Mount());
        SlotFixture slot(Mount());
        // The record carries the case's profile keys, so the codec, rate and frame rate come from
        // the profile and not from the file names.
        const int64_t record = AddRecordToDatabase(slot.Open(), Mount(), 0, c.profile.ProfileKeys());
        ASSERT_GT(record, 0);
        const std::string stem = fixture::ChunkStem(kStart);
        // Every case uses the same names, including the ".mulaw_0" suffix for pcm16 and a-law
        // audio, so only the profile tells the codecs apart.
        const std::string video = stem + ".h264_0", index = video + ".index", audio = stem + ".mulaw_0";
        if (c.video_bytes >= 0) storage_test::WriteBytes(slot.FilePath(video), static_cast<size_t>(c.video_bytes));
        // Every case that writes an index also writes its video file, so data_bytes here is never
        // -1.
        if (c.index_bytes >= 0) WriteIndexBytes(slot.FilePath(index), c.index_bytes, c.video_bytes);
        if (c.audio_bytes >= 0) storage_test::WriteBytes(slot.FilePath(audio), static_cast<size_t>(c.audio_bytes));
        {
            // The inner scope closes this handle before the restore opens its own.
            const auto db = slot.Open();
            // The chunk gets one row naming all three files, with chunk_finish not set, as an open
            // chunk is left.
            const int64_t chunk = InsertChunkRow(db, record, kStart, 3, video);
            SetChunkFileName(db, chunk, index);
            SetChunkFileName(db, chunk, audio);
        }
        LogCapture log;
        RestoreDatabase(slot.Open(), Mount());

        const Rows chunks = Query(slot.DatabasePath(),
                                  "SELECT chunk_duration, chunk_stop_time, chunk_finish, chunk_video_size, "
                                  "chunk_video_index_size, chunk_audio_size FROM chunk");
        // Video sizes count only when both the data file and its index exist; an absent audio file
        // counts as size 0 through the clamp in `size`.
        if (c.duration) {
            ASSERT_EQ(chunks.size(), 1u);
            const auto size = [](int bytes) { return std::to_string(std::max(bytes, 0)); };
            const bool video_present = c.video_bytes >= 0 && c.index_bytes >= 0;
            EXPECT_EQ(chunks[0], (std::vector<std::string>{std::to_string(*c.duration), std::to_string(kStart + *c.duration),
                                                           "1", video_present ? size(c.video_bytes) : "0",
                                                           video_present ? size(c.index_bytes) : "0", size(c.audio_bytes)}));
            EXPECT_TRUE(log.Contains("|OK_RESTORE_CHUNK|"));
            // The record has this one chunk, so it takes the chunk's duration and stop time and is
            // marked finished.
            EXPECT_EQ(Query(slot.DatabasePath(), "SELECT record_duration, record_stop_time, record_finish FROM record"),
                      (Rows{{std::to_string(*c.duration), std::to_string(kStart + *c.duration), "1"}}));
        } else {
            EXPECT_TRUE(chunks.empty());
            EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT count(*) FROM record"), "0");
            EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT count(*) FROM video_profile"), "0");
            // Rows of chunks whose files were never marked deleted vanish without the
            // OK_RESTORE_CHUNK line; for example, a missing index leaves the video file under its
            // own name.
            EXPECT_EQ(log.Contains("|OK_RESTORE_CHUNK|"), c.files_marked_deleted);
        }
        for (const auto& [file, bytes] : std::initializer_list<std::pair<std::string, int>>{
                 {video, c.video_bytes}, {index, c.index_bytes}, {audio, c.audio_bytes}}) {
            if (bytes < 0) continue;
            // Each file that was written must exist under exactly one of its two names, chosen by
            // files_marked_deleted.
            EXPECT_EQ(Exists(slot.FilePath(file)), !c.files_marked_deleted) << file;
            EXPECT_EQ(Exists(slot.FilePath(file) + ".deleted"), c.files_marked_deleted) << file;
        }
    }
}

TEST_F(StorageRestoreTest, PowerLossWhileRecordingIsRepairedFromRealChunks) {
    SlotFixture slot(Mount());
    const RecordProfile profile;
    // The closed record gets one finished 2 s chunk, then is finished before the open record
    // starts.
    const int64_t closed = slot.AddRecord(0, profile, kStart);
    const auto first = slot.AddChunk(closed, 0, profile, kStart, 2);
    slot.FinishRecord(closed);
    const int64_t open = slot.AddRecord(0, profile, kStart + 10);
    std::vector<fixture::FixtureChunk> chunks;
    chunks.push_back(slot.AddChunk(open, 0, profile, kStart + 10, 2));
    // The three chunks after the first are added unfinished, as recording left them at the power
    // loss.
    for (int i = 1; i < 4; ++i) chunks.push_back(slot.AddChunk(open, 0, profile, kStart + 10 + 2 * i, 2, false));
    // Taken before the restore so that it can be compared afterwards, proving the closed record's
    // chunk is left alone.
    const std::string finished_row = QueryValue(slot.DatabasePath(), "SELECT * FROM chunk WHERE chunk_id=" + std::to_string(first.chunk_id));

    LogCapture log;
    RestoreDatabase(slot.Open(), Mount());

    int64_t total = 0;
    for (const auto& chunk : chunks) {
        total += chunk.Size();
        EXPECT_EQ(Query(slot.DatabasePath(), "SELECT chunk_duration, chunk_finish, chunk_video_size, chunk_video_index_size, "
                                             "chunk_audio_size FROM chunk WHERE chunk_id=" + std::to_string(chunk.chunk_id)),
                  (Rows{{"2", "1", std::to_string(chunk.video.size), std::to_string(chunk.index.size),
                         std::to_string(chunk.audio.size)}}));
    }
    // Four 2 s chunks starting at kStart + 10 give duration 8 and stop kStart + 18. The size is
    // the sum of the four chunks' file sizes.
    EXPECT_EQ(Query(slot.DatabasePath(), "SELECT record_start_time, record_stop_time, record_duration, record_size, record_finish "
                                         "FROM record WHERE record_id=" + std::to_string(open)),
              (Rows{{std::to_string(kStart + 10), std::to_string(kStart + 18), "8", std::to_string(total), "1"}}));
    // The record closed before the power loss is not touched.
    EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT * FROM chunk WHERE chunk_id=" + std::to_string(first.chunk_id)), finished_row);
    EXPECT_EQ(Query(slot.DatabasePath(), "SELECT record_stop_time, record_duration FROM record WHERE record_id=" + std::to_string(closed)),
              (Rows{{std::to_string(kStart + 2), "2"}}));
    // The restore logs the id of each record it repairs and no other.
    EXPECT_TRUE(log.Contains("|OK_RESTORE_RECORD|" + std::to_string(open)));
    EXPECT_FALSE(log.Contains("|OK_RESTORE_RECORD|" + std::to_string(closed)));
}

// A power loss can leave an index longer than its data: the medium kept the
// last index block but not the frames it describes, or tore the last record.
// The chunk keeps the frames that are in its data file, and its index is cut
// back to them so that the export readers take the chunk.
TEST_F(StorageRestoreTest, IndexRecordsPastTheDataAreCutOff) {
    SlotFixture slot(Mount());
    const RecordProfile video_only = Profile(true, false);
    const int64_t record = slot.AddRecord(0, video_only, kStart);
    // A 4 s video-only chunk at 25 fps has 100 index records, which the next assertion checks.
    const auto chunk = slot.AddChunk(record, 0, video_only, kStart, 4, false);
    const std::string data = slot.FilePath(chunk.video.name), index = slot.FilePath(chunk.index.name);
    const std::string records = FileBytes(index);
    ASSERT_EQ(records.size(), 1u + 5 * 100);
    uint32_t cut = 0;  // the offset of frame 75: the data keeps 3 s
    // Decodes the little-endian offset stored in record 75. Cutting the data file there keeps
    // frames 0 to 74, which is 75 frames, or 3 s at 25 fps.
    for (int shift = 0; shift < 32; shift += 8) cut |= uint32_t{static_cast<uint8_t>(records[1 + 5 * 75 + shift / 8])} << shift;
    fs::resize_file(data, cut);
    // Three bytes, short of a whole five-byte record, appended after the 100 real records.
    std::ofstream(index, std::ios::binary | std::ios::app) << std::string("\x07\x00\x01", 3);  // a torn record

    RestoreDatabase(slot.Open(), Mount());

    EXPECT_EQ(Query(slot.DatabasePath(), "SELECT chunk_duration, chunk_finish, chunk_video_size, chunk_video_index_size "
                                         "FROM chunk WHERE chunk_id=" + std::to_string(chunk.chunk_id)),
              (Rows{{"3", "1", std::to_string(cut), std::to_string(1 + 5 * 75)}}));
    const std::string kept = FileBytes(index);
    EXPECT_EQ(kept.size(), 1u + 5 * 75);
    // The kept index must be a prefix of the original records, so the cut removes records from the
    // end and rewrites none.
    EXPECT_TRUE(records.starts_with(kept));
    // The export reader must accept the cut pair and count exactly the 75 frames the data file
    // still holds.
    Export::VideoFragment fragment(data, index, 0);
    EXPECT_EQ(fragment.GetFrameCount(), 75);
}

// A damaged index far larger than its data file could ever need (a sparse
// 4 TiB file, beyond what this process may allocate): the repair reads what
// the data file can hold, keeps the chunk's frames and cuts the index back.
TEST_F(StorageRestoreTest, AHugeIndexIsReadNoFurtherThanItsDataCanHold) {
    SlotFixture slot(Mount());
    const RecordProfile video_only = Profile(true, false);
    const int64_t record = slot.AddRecord(0, video_only, kStart);
    const auto chunk = slot.AddChunk(record, 0, video_only, kStart, 4, false);
    const std::string index = slot.FilePath(chunk.index.name);
    const std::string records = FileBytes(index);
    ASSERT_EQ(records.size(), 1u + 5 * 100);
    // Extends the 501-byte index with zeros up to 4 TiB; on most file systems this makes a sparse
    // file that takes no real space.
    fs::resize_file(index, uintmax_t{4} << 40);

    RestoreDatabase(slot.Open(), Mount());

    EXPECT_EQ(Query(slot.DatabasePath(), "SELECT chunk_duration, chunk_finish, chunk_video_index_size FROM chunk "
                                         "WHERE chunk_id=" + std::to_string(chunk.chunk_id)),
              (Rows{{"4", "1", std::to_string(1 + 5 * 100)}}));
    // The index is cut back to exactly its original 501 bytes, so the zero tail is gone and the
    // 100 records are unchanged.
    EXPECT_EQ(FileBytes(index), records);
}

TEST_F(StorageRestoreTest, RecordsAreSummedFromFinishedChunksOrDeletedWithout) {
    SlotFixture slot(Mount());
    const RecordProfile audio_only = Profile(false, true);
    const int64_t summed = slot.AddRecord(1, audio_only, kStart);
    const auto a = slot.AddChunk(summed, 1, audio_only, kStart, 2);
    // With chunks of 2 s at kStart and 3 s at kStart + 5, the record's duration is the sum, 5,
    // while its stop time is kStart + 8.
    const auto b = slot.AddChunk(summed, 1, audio_only, kStart + 5, 3);
    // This record gets no chunk at all, so the restore must remove it together with its profile
    // rows.
    const int64_t emptied = slot.AddRecord(1, Profile(true, true), kStart + 20);
    // The sums a crash left behind are wrong; the finished chunks decide.
    storage_test::Execute(slot.DatabasePath(), "UPDATE record SET record_size=1, record_duration=99, record_finish=NULL "
                                               "WHERE record_id=" + std::to_string(summed));
    RestoreDatabase(slot.Open(), Mount());
    EXPECT_EQ(Query(slot.DatabasePath(), "SELECT record_id, record_start_time, record_stop_time, record_duration, record_size, "
                                         "record_finish FROM record"),
              (Rows{{std::to_string(summed), std::to_string(kStart), std::to_string(kStart + 8), "5",
                     std::to_string(a.Size() + b.Size()), "1"}}));
    // Profile rows share their id with their record, so each query looks up the removed record's
    // id.
    for (const char* table : {"video_profile", "audio_profile"}) {
        EXPECT_EQ(QueryValue(slot.DatabasePath(), std::string("SELECT count(*) FROM ") + table + " WHERE " + table +
                                                      "_id=" + std::to_string(emptied)),
                  "0");
    }
}

// After a restore no chunk is left without its record: a record with no
// playable second goes with its chunks, and chunks whose record row an older
// repair deleted go too, their files marked for the sweep. A sound record
// beside them stays as it is.
TEST_F(StorageRestoreTest, NoChunkIsLeftWithoutItsRecord) {
    // Each case damages the first record in a different way; the second record must come through
    // the restore unchanged.
    struct Case {
        const char* name;
        const char* damage;  // SQL, with @ for the damaged record's id
    };
    const Case cases[] = {
        {"record of no seconds: its codec is outside the catalog",
         "UPDATE record SET record_duration=0 WHERE record_id=@; UPDATE audio_profile SET audio_codec='g726' "
         "WHERE audio_profile_id=@;"},
        {"record row gone",
         "DELETE FROM record WHERE record_id=@; DELETE FROM audio_profile WHERE audio_profile_id=@;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Mount());
        SlotFixture slot(Mount());
        const RecordProfile audio_only = Profile(false, true);
        const int64_t damaged = slot.AddRecord(0, audio_only, kStart);
        const auto first = slot.AddChunk(damaged, 0, audio_only, kStart, 2);
        const auto second = slot.AddChunk(damaged, 0, audio_only, kStart + 2, 2);
        slot.FinishRecord(damaged);
        const int64_t sound = slot.AddRecord(0, audio_only, kStart + 10);
        const auto kept = slot.AddChunk(sound, 0, audio_only, kStart + 10, 2);
        slot.FinishRecord(sound);
        std::string damage = c.damage;
        // Replaces every '@', not only the first one, since each damage statement names the id
        // twice.
        for (std::size_t at; (at = damage.find('@')) != std::string::npos;)
            damage.replace(at, 1, std::to_string(damaged));
        storage_test::Execute(slot.DatabasePath(), damage);

        RestoreDatabase(slot.Open(), Mount());
        // Only the sound record's chunk survives; both of the damaged record's chunks are gone
        // from the table.
        EXPECT_EQ(Query(slot.DatabasePath(), "SELECT chunk_id, record_id FROM chunk"),
                  (Rows{{std::to_string(kept.chunk_id), std::to_string(sound)}}));
        EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT group_concat(record_id) FROM record"), std::to_string(sound));
        // The damaged record's chunk files are renamed with ".deleted" and not removed.
        for (const auto* chunk : {&first, &second}) {
            EXPECT_FALSE(Exists(slot.FilePath(chunk->audio.name))) << chunk->audio.name;
            EXPECT_TRUE(Exists(slot.FilePath(chunk->audio.name) + ".deleted")) << chunk->audio.name;
        }
        EXPECT_TRUE(Exists(slot.FilePath(kept.audio.name)));
    }
}

// Finished chunk rows that name no file (names NULL or empty) are dropped,
// and their record loses their seconds; its chunk with a file stays.
TEST_F(StorageRestoreTest, FinishedChunkRowsNamingNoFileAreDropped) {
    SlotFixture slot(Mount());
    const RecordProfile audio_only = Profile(false, true);
    const int64_t record = slot.AddRecord(0, audio_only, kStart);
    const auto kept = slot.AddChunk(record, 0, audio_only, kStart, 2);
    slot.FinishRecord(record);
    const std::string id = std::to_string(record);
    // Builds a finished 3 s chunk row under the record, with `name` spliced in unquoted: "NULL"
    // becomes SQL NULL, and "''" becomes an empty string literal.
    const auto nameless = [&](int64_t start, const std::string& name) {
        return "INSERT INTO chunk (record_id, chunk_start_time, chunk_stop_time, chunk_duration, chunk_importance, "
               "chunk_protected, chunk_finish, chunk_video_file_name, chunk_video_index_file_name, "
               "chunk_audio_file_name, chunk_audio_size) VALUES (" +
               id + ", " + std::to_string(start) + ", " + std::to_string(start + 3) + ", 3, 0, 0, 1, " + name + ", " +
               name + ", " + name + ", 0);";
    };
    // Adds the two nameless chunks' 6 s to the record, so the restore has to take them back out: 2
    // + 6 = 8 must return to 2.
    const std::string counted = "UPDATE record SET record_duration=record_duration+6 WHERE record_id=" + id + ";";
    storage_test::Execute(slot.DatabasePath(), nameless(kStart + 2, "NULL") + nameless(kStart + 5, "''") + counted);
    RestoreDatabase(slot.Open(), Mount());
    EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT group_concat(chunk_id) FROM chunk"),
              std::to_string(kept.chunk_id));
    // After the restore, the record's duration and size come only from the chunk that has a file.
    EXPECT_EQ(Query(slot.DatabasePath(), "SELECT record_start_time, record_duration, record_size FROM record"),
              (Rows{{std::to_string(kStart), "2", std::to_string(kept.Size())}}));
}

TEST_F(StorageRestoreTest, CleanDatabaseIsLeftByteForByte) {
    SlotFixture slot(Mount());
    const RecordProfile profile;
    const int64_t record = slot.AddRecord(0, profile, kStart);
    slot.AddChunk(record, 0, profile, kStart, 2);
    slot.FinishRecord(record);
    // Takes the whole database file, so that any write the restore makes, even one that leaves the
    // rows equal, fails the comparison.
    const std::string before = FileBytes(slot.DatabasePath());
    LogCapture log;
    RestoreDatabase(slot.Open(), Mount());
    EXPECT_EQ(FileBytes(slot.DatabasePath()), before);
    // A database that needs no repair produces no log line at all.
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(StorageRestoreTest, FrameRateOutsideTheCatalogEndsTheRestoreWithWorkDoneKept) {
    SlotFixture slot(Mount());
    const RecordProfile audio_only = Profile(false, true);
    const int64_t good = slot.AddRecord(0, audio_only, kStart);
    // The audio record is created first, with one unfinished chunk that the restore can finish.
    const auto done = slot.AddChunk(good, 0, audio_only, kStart, 2, false);
    const RecordProfile video = Profile(true, false);
    const int64_t bad = slot.AddRecord(0, video, kStart + 10);
    slot.AddChunk(bad, 0, video, kStart + 10, 2, false);
    // Sets a frame rate of 0 on every video_profile row; only the video record has one.
    storage_test::Execute(slot.DatabasePath(), "UPDATE video_profile SET video_framerate=0");
    EXPECT_THROW(RestoreDatabase(slot.Open(), Mount()), FindException);
    // The audio chunk's repaired duration stays stored even though the restore left by throwing.
    EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT chunk_duration FROM chunk WHERE chunk_id=" + std::to_string(done.chunk_id)), "2");
}

TEST_F(StorageRestoreTest, CraftedNamesCountAsMissingFiles) {
    SlotFixture slot(Mount());
    const RecordProfile profile = Profile(false, true);
    const int64_t record = slot.AddRecord(0, profile, kStart);
    const auto chunk = slot.AddChunk(record, 0, profile, kStart, 2, false);
    // Written where the relative name below points from inside the slot; at 8000 Hz u-law its
    // 16000 bytes would give a 2 s chunk if it were read.
    const std::string outside = RootPath("/outside.mulaw_0");
    storage_test::WriteBytes(outside, 16000);
    storage_test::Execute(slot.DatabasePath(), "UPDATE chunk SET chunk_audio_file_name='../../outside.mulaw_0'");
    LogCapture log;
    RestoreDatabase(slot.Open(), Mount());
    // A refused name counts as a missing file, so the chunk has no seconds and its row is dropped.
    EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT count(*) FROM chunk"), "0");
    EXPECT_TRUE(Exists(outside));
    EXPECT_TRUE(Exists(slot.FilePath(chunk.audio.name)));  // files are never touched when a row is dropped
    EXPECT_TRUE(log.Contains("Refused file name \"../../outside.mulaw_0\""));
}

TEST_F(StorageRestoreTest, DamagedDatabaseIsReportedAndNotRewritten) {
    SlotFixture slot(Mount());
    const RecordProfile profile = Profile(false, true);
    const int64_t record = slot.AddRecord(0, profile, kStart);
    std::string rows = "BEGIN;";
    // Enough rows to spread the table over more than four 4096-byte blocks, which the size
    // assertion below requires.
    for (int i = 0; i < 400; ++i) {
        rows += "INSERT INTO chunk (record_id, chunk_start_time, chunk_audio_file_name) VALUES (" +
                std::to_string(record) + ", " + std::to_string(kStart + i) + ", '" + fixture::ChunkStem(kStart + i) +
                ".mulaw_0');";
    }
    storage_test::Execute(slot.DatabasePath(), rows + "COMMIT;");
    // Scribble over the middle of a table page, as a torn write on a card does.
    const auto size = fs::file_size(slot.DatabasePath());
    ASSERT_GT(size, 4u * 4096u);
    {
        std::fstream file(slot.DatabasePath(), std::ios::in | std::ios::out | std::ios::binary);
        // Seeks 16 bytes into the second-to-last 4096-byte block, past that page's start, and
        // overwrites 600 bytes there with 0x5a.
        file.seekp(static_cast<std::streamoff>(size - 2 * 4096 + 16));
        const std::string garbage(600, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // Kept so that the end of the test can show the restore wrote nothing to the damaged file.
    const std::string damaged = FileBytes(slot.DatabasePath());
    std::string problem;
    // The quick check must fail on its own and fill `problem` with a reason before the restore is
    // tried.
    EXPECT_FALSE(QuickCheckDatabase(slot.Open(), problem));
    EXPECT_FALSE(problem.empty());

    LogCapture log;
    try {
        RestoreDatabase(slot.Open(), Mount());
        FAIL() << "a damaged database was restored";
    } catch (const ThrowType& triple) {
        EXPECT_EQ(std::get<0>(triple), SOURCE_STORAGE);
        // The return code is read from the thrown tuple's second element, which must be
        // STORAGE_SQLITE.
        EXPECT_EQ(GetInt64Field(kReturnCode, std::get<1>(triple), 0, 0xFFFFF, WHERE), STORAGE_SQLITE);
    }
    // The log line names the code, its name and the database path, followed by the check's reason.
    EXPECT_TRUE(log.Contains("@Storage|" + std::to_string(STORAGE_SQLITE) + "|STORAGE_SQLITE|" + Mount() +
                             "/storage.db is damaged: "));
    EXPECT_EQ(FileBytes(slot.DatabasePath()), damaged);
}

// Another program's write transaction on a storage.db, held until the end
// of the scope.
class ExclusiveHold {
public:
    // Opens a second connection and takes an exclusive lock at once. EXPECT is used because a
    // fatal gtest assertion cannot be used in a constructor.
    explicit ExclusiveHold(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &database_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(database_, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Rolling back ends the transaction and frees the lock, and closing frees the handle; the lock
    // lasts as long as the object.
    ~ExclusiveHold() {
        sqlite3_exec(database_, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(database_);
    }
    // Copying is deleted so that one connection is rolled back and closed only once.
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

private:
    sqlite3* database_ = nullptr;
};

// A storage.db held by another program past the busy time-out is no damaged
// one: the repair fails as any access of it would, and nothing calls it
// damaged.
TEST_F(StorageRestoreTest, ADatabaseHeldPastTheWaitIsNotReportedDamaged) {
    SlotFixture slot(Mount());
    // Taken before the restore opens its own handle, so every write the restore attempts meets the
    // held lock.
    const ExclusiveHold held(slot.DatabasePath());
    LogCapture log;
    try {
        RestoreDatabase(slot.Open(), Mount());
        ADD_FAILURE() << "restored while held";
    } catch (const DatabaseException& error) {
        // Masking with 0xff takes the primary result code out of an extended one, so any busy
        // variant passes.
        EXPECT_EQ(error.ResultCode() & 0xff, SQLITE_BUSY) << error.what();
    }
    // Failing on a held lock must not produce the damage report that a failed check would.
    EXPECT_FALSE(log.Contains("is damaged"));
}

TEST_F(StorageRestoreTest, FileSizeIsZeroForWhatCannotBeOpened) {
    fs::create_directories(Mount());
    storage_test::WriteBytes(Mount() + "/f", 1234);
    EXPECT_EQ(GetFileSize(Mount() + "/f"), 1234);
    // A path that cannot be opened gives 0, the same as an empty file.
    EXPECT_EQ(GetFileSize(Mount() + "/missing"), 0);
}

}  // namespace
}  // namespace vorn
