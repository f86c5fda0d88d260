// storage.db of a slot: its creation from the installed schema, the insert of
// a record, the deletion of chunks and records with their files on real
// files, the sweep of files marked deleted, and the refusal of file names
// that do not have the recorder's form.

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/system_exec.h"
#include "common/testing/log_capture.h"
#include "media/storage/chunk_rows.h"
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

// Fixture for the tests below: every test builds its slot in the directory Mount returns, and
// Count reads a table's row count back from the file on disk as the text QueryValue yields, so
// tests compare against strings such as "0" or "1".
class StorageDatabaseTest : public storage_test::StorageRoot {
protected:
    std::string Mount() const { return RootPath("/media/hdd"); }
    std::string Count(const SlotFixture& slot, const std::string& table) const {
        return QueryValue(slot.DatabasePath(), "SELECT count(*) FROM " + table);
    }
    static constexpr int64_t kStart = 1714566600;  // 2024-05-01 12:30:00 UTC
};

// Log lines of one code, in order.
std::vector<std::string> LinesWithCode(const LogCapture& log, int code) {
    // Collects, in capture order, the log lines whose pipe-separated fields include the given
    // code.
    std::vector<std::string> lines;
    // The code is wrapped in pipes so that it only matches a whole field of lines of the form
    // "@GStreamer|<code>|NAME|...": code 12 does not match a line carrying 123.
    const std::string marker = "|" + std::to_string(code) + "|";
    for (const auto& text : log.Texts()) {
        if (text.find(marker) != std::string::npos) lines.push_back(text);
    }
    return lines;
}

// The columns are read through the sqlite3 command-line shell rather than this program's own
// handle, so the test proves that an outside SQLite reads the file the slot created.
TEST_F(StorageDatabaseTest, CreatedDatabaseIsReadBySqliteWithTheColumnsAndIndexes) {
    SlotFixture slot(Mount());
    const std::string columns = SystemExec("sqlite3 " + slot.DatabasePath() + " 'SELECT name FROM pragma_table_info(\"chunk\")'", {0});
    for (const char* column : {"chunk_id", "record_id", "chunk_start_time", "chunk_stop_time", "chunk_duration",
                               "chunk_importance", "chunk_protected", "chunk_finish", "chunk_video_file_name",
                               "chunk_video_index_file_name", "chunk_audio_file_name", "chunk_video_size",
                               "chunk_video_index_size", "chunk_audio_size"}) {
        // The appended newline ends the match at the end of an output line, so a column only
        // counts when its name ends a line of the shell's output.
        EXPECT_NE(columns.find(std::string(column) + "\n"), std::string::npos) << column;
    }
    // A record's chunks and the oldest start are indexed, and so are the
    // protected bytes; the stop time is not, so that the oldest deletable
    // chunk is found in rowid order without sorting.
    const auto plan = [&](const std::string& sql) {
        // Runs EXPLAIN QUERY PLAN in the shell; the expectations compare its whole output, tree
        // prefix included, so they follow the shell's plan format.
        return SystemExec("sqlite3 " + slot.DatabasePath() + " \"EXPLAIN QUERY PLAN " + sql + "\"", {0});
    };
    // A plain SCAN with no index walks rows in rowid (chunk_id) order, so ORDER BY chunk_id ASC
    // needs no sort step and LIMIT 1 stops at the first match.
    EXPECT_EQ(plan("SELECT chunk_id FROM chunk WHERE chunk_protected=='0' AND chunk_finish=='1' AND "
                   "chunk_stop_time<='1' ORDER BY chunk_id ASC LIMIT 1"),
              "QUERY PLAN\n`--SCAN chunk\n");
    // The sum of protected, finished bytes comes from the covering index chunk_blocked alone,
    // without reading the table rows.
    EXPECT_EQ(plan("SELECT total(chunk_audio_size)+total(chunk_video_size)+total(chunk_video_index_size) FROM chunk "
                   "WHERE chunk_protected=='1' AND chunk_finish=='1' LIMIT 1"),
              "QUERY PLAN\n`--SCAN chunk USING COVERING INDEX chunk_blocked\n");
    // The chunks of one record are found by an equality search on chunk_record, which also yields
    // their start times in order for the LIMIT 1.
    EXPECT_EQ(plan("SELECT chunk_start_time FROM chunk WHERE record_id=='3' ORDER BY chunk_start_time ASC LIMIT 1"),
              "QUERY PLAN\n`--SEARCH chunk USING COVERING INDEX chunk_record (record_id=?)\n");
    EXPECT_EQ(plan("SELECT chunk_start_time FROM chunk ORDER BY chunk_start_time ASC LIMIT 1"),
              "QUERY PLAN\n`--SCAN chunk USING COVERING INDEX chunk_start\n");
    // The lookup tables are filled from the catalogs, so each row count equals its catalog's size.
    EXPECT_EQ(Count(slot, "video_format"), std::to_string(VideoFormatCatalog.size()));
    EXPECT_EQ(Count(slot, "audio_source"), std::to_string(AudioSourceCatalog.size()));
    EXPECT_EQ(Count(slot, "video_source"), std::to_string(VideoSourceCatalog.size()));
    for (const char* column : {"audio_manipulation"}) {
        EXPECT_NE(SystemExec("sqlite3 " + slot.DatabasePath() + " 'SELECT name FROM pragma_table_info(\"audio_profile\")'", {0})
                      .find(column),
                  std::string::npos);
    }
    EXPECT_NE(SystemExec("sqlite3 " + slot.DatabasePath() + " 'SELECT name FROM pragma_table_info(\"video_profile\")'", {0})
                  .find("video_manipulation"),
              std::string::npos);
}

TEST_F(StorageDatabaseTest, WritesLeaveARollbackJournalOnDiskWithFullSync) {
    SlotFixture slot(Mount());
    slot.AddRecord(0, RecordProfile{}, kStart);
    // A journal in memory would leave a torn file after a crash; the file
    // says DELETE, and no WAL file lies beside it.
    EXPECT_EQ(QueryValue(slot.DatabasePath(), "PRAGMA journal_mode"), "delete");
    // Together with the journal_mode check, this shows the rollback journal is in use and no
    // write-ahead log was created.
    EXPECT_FALSE(Exists(slot.DatabasePath() + "-wal"));
    EXPECT_EQ(QueryValue(slot.DatabasePath(), "PRAGMA synchronous"), "2");  // FULL: every commit reaches the medium
}

// Each case adds a record on channel 2 with video and audio switched on or off, and checks that
// profile rows exist only for the enabled media.
TEST_F(StorageDatabaseTest, RecordProfilesFollowTheKeysOfTheMessage) {
    SlotFixture slot(Mount());
    struct Case {
        const char* name;
        bool video;
        bool audio;
    };
    for (const Case& c : {Case{"both", true, true}, Case{"video only", true, false}, Case{"audio only", false, true},
                          Case{"neither", false, false}}) {
        SCOPED_TRACE(c.name);
        RecordProfile profile;
        profile.video = c.video;
        profile.audio = c.audio;
        // The profile rows are keyed by the record id, which is why the counts below look them up
        // by that id.
        const int64_t id = AddRecordToDatabase(slot.Open(), Mount(), 2, profile.ProfileKeys());
        ASSERT_GT(id, 0);
        const std::string key = std::to_string(id);
        // ifnull is needed because concatenating a NULL with || yields NULL for the whole string,
        // which would hide that record_finish is still unset.
        EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT record_channel_id||','||record_size||','||record_duration||','||"
                                                   "record_path||','||ifnull(record_finish,'NULL') FROM record WHERE record_id=" + key),
                  "2,0,0," + Mount() + ",NULL");
        EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT count(*) FROM video_profile WHERE video_profile_id=" + key),
                  c.video ? "1" : "0");
        EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT count(*) FROM audio_profile WHERE audio_profile_id=" + key),
                  c.audio ? "1" : "0");
    }
    // The profile rows carry the default RecordProfile's values, concatenated here: framerate 25
    // and codec h264 read as "25h264".
    EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT video_framerate||video_codec FROM video_profile"), "25h264");
    EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT audio_samplerate||audio_codec FROM audio_profile"), "8000u-law");
}

// Removing the video codec key makes the profile insert fail: the call returns -1, yet the record
// row written before it stays, no video profile row is added, and the log names the missing key.
TEST_F(StorageDatabaseTest, BadProfileFailsWithMinusOneAndKeepsTheRecordRow) {
    SlotFixture slot(Mount());
    MapVariant profile = RecordProfile{}.ProfileKeys();
    profile.erase(kVideoCodec);
    LogCapture log;
    EXPECT_EQ(AddRecordToDatabase(slot.Open(), Mount(), 0, profile), -1);
    EXPECT_EQ(Count(slot, "record"), "1");
    EXPECT_EQ(Count(slot, "video_profile"), "0");
    EXPECT_TRUE(log.Contains("video_codec"));
}

TEST_F(StorageDatabaseTest, DeletingTheOnlyChunkRemovesRecordAndProfiles) {
    SlotFixture slot(Mount());
    const RecordProfile profile;
    const int64_t record = slot.AddRecord(0, profile, kStart);
    const auto chunk = slot.AddChunk(record, 0, profile, kStart, 2);
    LogCapture log;
    // The return value is the chunk's total size in bytes, as summed by FixtureChunk::Size.
    EXPECT_EQ(DeleteChunk(slot.Open(), Mount(), static_cast<uint64_t>(chunk.chunk_id)), chunk.Size());
    for (const char* table : {"chunk", "record", "video_profile", "audio_profile"}) EXPECT_EQ(Count(slot, table), "0") << table;
    // The files are not unlinked but renamed with a ".deleted" suffix, keeping their sizes, so the
    // later sweep can remove them.
    for (const auto* file : {&chunk.video, &chunk.index, &chunk.audio}) {
        EXPECT_FALSE(Exists(slot.FilePath(file->name)));
        EXPECT_EQ(storage_test::FileSize(slot.FilePath(file->name) + ".deleted"), file->size);
    }
    const auto texts = log.Texts();
    // Exactly two log lines, the chunk first and then the record it emptied.
    ASSERT_EQ(texts.size(), 2u);
    // The chunk line lists mount, record id, chunk id and the three file names, each followed by a
    // pipe; the record line below ends without one.
    EXPECT_EQ(texts[0], "@GStreamer|" + std::to_string(OK_DELETE_CHUNK) + "|OK_DELETE_CHUNK|" + Mount() + "|" +
                            std::to_string(record) + "|" + std::to_string(chunk.chunk_id) + "|" + chunk.video.name +
                            "|" + chunk.index.name + "|" + chunk.audio.name + "|");
    EXPECT_EQ(texts[1], "@GStreamer|" + std::to_string(OK_DELETE_RECORD) + "|OK_DELETE_RECORD|" + Mount() + "|" +
                            std::to_string(record));
}

// Three 2 s chunks start at kStart, kStart+2 and kStart+4; deleting the first moves the record
// start to kStart+2, lowers the duration from 6 to 4, and subtracts that chunk's size from the
// record total.
TEST_F(StorageDatabaseTest, DeletingTheEarliestChunkMovesTheRecordStartAndLowersItsTotals) {
    SlotFixture slot(Mount());
    const RecordProfile profile;
    const int64_t record = slot.AddRecord(1, profile, kStart);
    std::vector<fixture::FixtureChunk> chunks;
    for (int i = 0; i < 3; ++i) chunks.push_back(slot.AddChunk(record, 1, profile, kStart + 2 * i, 2));
    const int64_t total = chunks[0].Size() + chunks[1].Size() + chunks[2].Size();
    ASSERT_EQ(QueryValue(slot.DatabasePath(), "SELECT record_size FROM record"), std::to_string(total));

    EXPECT_EQ(DeleteChunk(slot.Open(), Mount(), static_cast<uint64_t>(chunks[0].chunk_id)), chunks[0].Size());
    EXPECT_EQ(Query(slot.DatabasePath(), "SELECT record_start_time, record_duration, record_size FROM record"),
              (std::vector<std::vector<std::string>>{
                  {std::to_string(kStart + 2), "4", std::to_string(total - chunks[0].Size())}}));
    EXPECT_EQ(Count(slot, "chunk"), "2");
    // The profile row stays because the record still has chunks.
    EXPECT_EQ(Count(slot, "video_profile"), "1");
}

// The files are removed before the call; the sizes still come back from the chunk row, the row is
// deleted, and no ".deleted" file is left since there was nothing to rename.
TEST_F(StorageDatabaseTest, DeletingAChunkWhoseFilesAreGoneStillReturnsItsSizes) {
    SlotFixture slot(Mount());
    const RecordProfile profile;
    const int64_t record = slot.AddRecord(0, profile, kStart);
    slot.AddChunk(record, 0, profile, kStart, 2);
    const auto chunk = slot.AddChunk(record, 0, profile, kStart + 2, 2);
    for (const auto* file : {&chunk.video, &chunk.index, &chunk.audio}) fs::remove(slot.FilePath(file->name));
    EXPECT_EQ(DeleteChunk(slot.Open(), Mount(), static_cast<uint64_t>(chunk.chunk_id)), chunk.Size());
    EXPECT_EQ(Count(slot, "chunk"), "1");
    for (const auto& entry : fs::directory_iterator(Mount())) EXPECT_NE(entry.path().extension(), ".deleted");
}

TEST_F(StorageDatabaseTest, DeletingAnUnknownChunkReturnsMinusOneWithoutALog) {
    SlotFixture slot(Mount());
    LogCapture log;
    // An id with no row returns -1 and writes no log line at all.
    EXPECT_EQ(DeleteChunk(slot.Open(), Mount(), 12345), -1);
    EXPECT_TRUE(log.Texts().empty());
}

// Forty marked files of 5000 bytes each; each sweep removes at most fifteen, so the counts go 40,
// 25, 10, 0 over three calls.
TEST_F(StorageDatabaseTest, SweepRemovesFifteenMarkedFilesPerCallAndNothingElse) {
    fs::create_directories(Mount());
    for (int i = 0; i < 40; ++i) storage_test::WriteBytes(Mount() + "/f" + std::to_string(i) + ".h264_0.deleted", 5000);
    // These names do not end in ".deleted" (the last extension of "b.deleted.index" is ".index"),
    // so the sweep must leave them.
    for (const char* kept : {"a.h264_0", "b.deleted.index", "storage.db"}) storage_test::WriteBytes(Mount() + "/" + kept, 10);
    const auto marked = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(Mount())) count += entry.path().extension() == ".deleted";
        return count;
    };
    const uint64_t before = GetDeletedFilesSize(Mount());
    // The check is a lower bound: the measured size may exceed the bytes written.
    EXPECT_GE(before, 40u * 5000u);
    RemoveDeletedFiles(Mount());
    EXPECT_EQ(marked(), 25);
    // The bytes still waiting for the sweep stay counted until it unlinks them.
    EXPECT_EQ(GetDeletedFilesSize(Mount()), before / 40 * 25);
    RemoveDeletedFiles(Mount());
    RemoveDeletedFiles(Mount());
    EXPECT_EQ(marked(), 0);
    EXPECT_EQ(GetDeletedFilesSize(Mount()), 0u);
    for (const char* kept : {"a.h264_0", "b.deleted.index", "storage.db"}) EXPECT_TRUE(Exists(Mount() + "/" + kept)) << kept;
    RemoveDeletedFiles(Mount());  // nothing left: no error, no log
    // A directory that does not exist must also return without throwing.
    RemoveDeletedFiles(Mount() + "/missing");
}

// The mount is bound read-only, so every rename fails; three attempts must each fail once and
// return -1, and a file name full of shell syntax must reach the external check as a single
// argument.
TEST_F(StorageDatabaseTest, ReadOnlyMediumFailsTheDeletionOnceWithoutLoopingOrShell) {
    SlotFixture slot(Mount());
    const RecordProfile profile;
    const int64_t record = slot.AddRecord(0, profile, kStart);
    const auto chunk = slot.AddChunk(record, 0, profile, kStart, 2);
    // A shell would run the touches in the working directory.
    const std::string marker = "vorn-shell-ran";
    fs::remove(marker);
    const std::string odd = Mount() + "/x;touch " + marker + " $(touch " + marker + ")";
    storage_test::WriteBytes(odd, 10);
    storage_test::BindReadOnly(Mount());

    LogCapture log;
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(DeleteChunk(slot.Open(), Mount(), static_cast<uint64_t>(chunk.chunk_id)), -1);
    }
    EXPECT_FALSE(MarkFileDeleted(odd));
    // The read-only bind is undone before the database and files are checked.
    storage_test::Unmount(Mount());

    EXPECT_EQ(Count(slot, "chunk"), "1");
    EXPECT_TRUE(Exists(slot.FilePath(chunk.video.name)));
    // One DELETE_CHUNK line per attempt shows that no attempt retried on its own.
    EXPECT_EQ(LinesWithCode(log, DELETE_CHUNK).size(), 3u);
    const auto failures = LinesWithCode(log, STORAGE_FAILURE);
    // Four failures: one per DeleteChunk attempt plus the direct MarkFileDeleted call.
    EXPECT_EQ(std::count_if(failures.begin(), failures.end(),
                            [](const std::string& line) { return line.find("with errno 30") != std::string::npos; }),
              4);
    EXPECT_EQ(std::count_if(failures.begin(), failures.end(),
                            [](const std::string& line) { return line.find("rename() failed: ") != std::string::npos; }),
              4);
    EXPECT_FALSE(Exists(marker));  // the odd name reached lsof as one argument, no shell
}

// A crafted row names a file outside the slot by "..", one by absolute path, and one with shell
// substitution and a line break; all three are refused, the row is still removed, and the return
// is 0 because no accepted file adds a size.
TEST_F(StorageDatabaseTest, NamesWithoutTheRecordersFormAreRefusedAndNeverTouched) {
    SlotFixture slot(Mount());
    const RecordProfile profile;
    const int64_t record = slot.AddRecord(0, profile, kStart);
    const auto good = slot.AddChunk(record, 0, profile, kStart, 2);
    // A crafted card: names that climb out of the slot, name absolute paths,
    // or carry shell text and line breaks.
    const std::string victim = RootPath("/victim.h264_0");
    storage_test::WriteBytes(victim, 100);
    const std::string marker = "vorn-shell-ran";
    fs::remove(marker);
    storage_test::Execute(slot.DatabasePath(),
                          "UPDATE chunk SET chunk_video_file_name='../../victim.h264_0', "
                          "chunk_video_index_file_name='" + victim + "', "
                          "chunk_audio_file_name='$(touch " + marker + ")' || char(10) || '" + good.audio.name +
                              "' WHERE chunk_id=" + std::to_string(good.chunk_id));
    LogCapture log;
    EXPECT_EQ(DeleteChunk(slot.Open(), Mount(), static_cast<uint64_t>(good.chunk_id)), 0);
    EXPECT_EQ(Count(slot, "chunk"), "0");
    // The file outside the slot is neither renamed nor removed.
    EXPECT_TRUE(Exists(victim));
    EXPECT_FALSE(Exists(victim + ".deleted"));
    EXPECT_FALSE(Exists(marker));
    // The recorder's own files stay as they are; nothing names them any more.
    EXPECT_TRUE(Exists(slot.FilePath(good.video.name)));
    const auto refusals = LinesWithCode(log, STORAGE_FAILURE);
    // One refusal per file column, in the order video, index, audio.
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_NE(refusals[0].find("Refused file name \"../../victim.h264_0\" in " + Mount() + "/storage.db"),
              std::string::npos);
    // The line break inside the audio name is logged escaped as \x0A within the quoted name, so
    // the log keeps a single line.
    EXPECT_NE(refusals[2].find("\\x0A" + good.audio.name + "\""), std::string::npos) << refusals[2];  // one log line, no forged second one
    for (const auto& line : log.Texts()) EXPECT_EQ(line.find('\n'), std::string::npos);
}

// The column is chosen from the file name's suffix: ".index" selects the index columns whatever
// the codec, h264 and jpeg select the video columns, pcm16 and mulaw the audio ones; the number
// after the underscore does not matter.
TEST_F(StorageDatabaseTest, ChunkColumnsFollowTheFileName) {
    struct Case {
        const char* name;
        // References bind to the column-name constants, which outlive the loop.
        const std::string& file;
        const std::string& size;
    };
    for (const Case& c : {Case{"2024-05-01_12-30-00.h264_0", kChunkVideoFileName, kChunkVideoSize},
                          Case{"2024-05-01_12-30-00.h264_0.index", kChunkVideoIndexFileName, kChunkVideoIndexSize},
                          Case{"2024-05-01_12-30-00.jpeg_1", kChunkVideoFileName, kChunkVideoSize},
                          Case{"2024-05-01_12-30-00.jpeg_1.index", kChunkVideoIndexFileName, kChunkVideoIndexSize},
                          Case{"2024-05-01_12-30-00.pcm16_0", kChunkAudioFileName, kChunkAudioSize},
                          Case{"2024-05-01_12-30-00.mulaw_2", kChunkAudioFileName, kChunkAudioSize}}) {
        EXPECT_EQ(GetChunkFileColumn(c.name), c.file) << c.name;
        EXPECT_EQ(GetChunkSizeColumn(c.name), c.size) << c.name;
    }
}

}  // namespace
}  // namespace vorn
