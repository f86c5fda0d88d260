// A writer killed with SIGKILL in the middle of a burst of chunk creates and
// closes, again and again on the same storage.db: the file is intact every
// time and the restore brings back every chunk whose close had completed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "common/constants.h"
#include "media/storage/chunk_rows.h"
#include "media/storage/storage_database.h"
#include "media/storage/storage_database.h"
#include "storage_fixture.h"
#include "storage_test_support.h"

namespace vorn {
namespace {

using storage_test::Query;
using storage_test::QueryValue;

constexpr int kChunksPerRecord = 4;
constexpr int kSeconds = 2;
constexpr int kFramerate = 25;
constexpr int kSamplerate = 8000;

// The files of one 2 s chunk: sizes as the recorder writes them for 25 fps
// video and 8000 Hz u-law audio.
struct BurstChunk {
    std::string video, index, audio;
};

BurstChunk WriteChunkFiles(const std::string& mount, int64_t start, int number) {
    const std::string stem = fixture::ChunkStem(start) + "_" + std::to_string(number);
    BurstChunk chunk{stem + ".h264_0", stem + ".h264_0.index", stem + ".mulaw_0"};
    storage_test::WriteBytes(mount + "/" + chunk.video, 3000 + static_cast<size_t>(number % 7) * 100);
    storage_test::WriteBytes(mount + "/" + chunk.index, kSeconds * kFramerate * 5 + 1);
    storage_test::WriteBytes(mount + "/" + chunk.audio, kSeconds * kSamplerate);
    return chunk;
}

// The child: records chunk after chunk as the storage manager does (one
// transaction per create and per close), reporting each chunk id once its
// last close has been committed. Never returns.
[[noreturn]] void WriteBurst(const std::string& mount, int report_fd, int first_number) {
    fixture::RecordProfile profile;
    const std::string database = mount + kStorageDatabaseFile;
    int64_t record = 0;
    for (int number = first_number;; ++number) {
        const int64_t start = 1714566600 + number * kSeconds;
        const BurstChunk files = WriteChunkFiles(mount, start, number);
        int64_t chunk = 0;
        for (const std::string* name : {&files.video, &files.index, &files.audio}) {
            ChunkTransaction step(database);
            if (record == 0) record = AddRecordToDatabase(step.Database(), mount, 0, profile.ProfileKeys());
            if (chunk == 0) {
                chunk = InsertChunkRow(step.Database(), record, start, 0, *name);
            } else {
                SetChunkFileName(step.Database(), chunk, *name);
            }
            step.Commit();
        }
        const bool ends_record = number % kChunksPerRecord == kChunksPerRecord - 1;
        int open_files = 3;
        for (const std::string* name : {&files.video, &files.index, &files.audio}) {
            ChunkTransaction step(database);
            --open_files;
            WriteFileClose(step.Database(), mount, chunk, record,
                           {*name, storage_test::FileSize(mount + "/" + *name), kSeconds}, open_files == 0, ends_record);
            step.Commit();
        }
        if (ends_record) record = 0;
        if (write(report_fd, &chunk, sizeof chunk) != sizeof chunk) _exit(2);
    }
}

class StorageCrashTest : public storage_test::StorageRoot {};

TEST_F(StorageCrashTest, KilledWriterLeavesAValidDatabaseThatTheRestoreCompletes) {
    fixture::SlotFixture slot(RootPath("/media/sd2"));
    std::mt19937 random(20240501);
    std::set<int64_t> closed;
    int next_number = 0;
    int hot_journals = 0;  // kills that hit a transaction in the middle
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            WriteBurst(slot.MountPath(), fds[1], next_number);
        }
        close(fds[1]);
        // Let the writer finish a few chunks, then kill it somewhere inside
        // the next one.
        int64_t chunk = 0;
        int reported = 0;
        const int wanted = 1 + round % 3;
        while (reported < wanted && read(fds[0], &chunk, sizeof chunk) == sizeof chunk) {
            closed.insert(chunk);
            ++reported;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
        while (read(fds[0], &chunk, sizeof chunk) == sizeof chunk) {
            closed.insert(chunk);
            ++reported;
        }
        close(fds[0]);
        next_number += 1000;  // file names of the next round never meet this one's

        if (storage_test::Exists(slot.DatabasePath() + "-journal")) ++hot_journals;
        EXPECT_EQ(QueryValue(slot.DatabasePath(), "PRAGMA integrity_check"), "ok");
        ASSERT_NO_THROW(RestoreDatabase(slot.Open(), slot.MountPath()));
        EXPECT_EQ(QueryValue(slot.DatabasePath(), "PRAGMA integrity_check"), "ok");

        // Every chunk whose last close returned is back, finished, with its files' sizes.
        for (const int64_t id : closed) {
            const auto rows = Query(slot.DatabasePath(),
                                    "SELECT chunk_finish, chunk_duration, chunk_video_size, chunk_video_index_size, "
                                    "chunk_audio_size, chunk_video_file_name, chunk_audio_file_name FROM chunk "
                                    "WHERE chunk_id=" + std::to_string(id));
            ASSERT_EQ(rows.size(), 1u) << "closed chunk " << id << " lost";
            EXPECT_EQ(rows[0][0], "1");
            EXPECT_EQ(rows[0][1], std::to_string(kSeconds));
            EXPECT_EQ(rows[0][2], std::to_string(storage_test::FileSize(slot.FilePath(rows[0][5]))));
            EXPECT_EQ(rows[0][3], std::to_string(kSeconds * kFramerate * 5 + 1));
            EXPECT_EQ(rows[0][4], std::to_string(storage_test::FileSize(slot.FilePath(rows[0][6]))));
        }
        // Nothing is left open, and every record adds up its chunks.
        EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT count(*) FROM chunk WHERE chunk_finish IS NULL OR chunk_finish=0"), "0");
        EXPECT_EQ(QueryValue(slot.DatabasePath(), "SELECT count(*) FROM record WHERE record_finish IS NULL OR record_finish=0"), "0");
        EXPECT_EQ(QueryValue(slot.DatabasePath(),
                             "SELECT count(*) FROM record r WHERE record_duration != (SELECT total(chunk_duration) FROM chunk c "
                             "WHERE c.record_id=r.record_id) OR record_size != (SELECT total(chunk_video_size)+"
                             "total(chunk_video_index_size)+total(chunk_audio_size) FROM chunk c WHERE c.record_id=r.record_id)"),
                  "0");
        EXPECT_GE(reported, wanted);
    }
    RecordProperty("kills_inside_a_transaction", hot_journals);
}

}  // namespace
}  // namespace vorn
