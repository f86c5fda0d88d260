// The storage manager over three slots on real ext4 images: the chunk
// protocol message by message, the refusals (bad ids, the chunk being
// written, a failed insert), the slot selection table, a format's busy pair,
// busy operations asked while a medium is still being checked, and the disk
// temperature.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/testing/config_write_hold.h"
#include "common/testing/log_capture.h"
#include "common/testing/medium_fill.h"
#include "common/testing/wait.h"
#include "common/tests/system/system_fixture.h"
#include "media/storage/chunk_rows.h"
#include "media/storage/database_room.h"
#include "media/storage/mount_points.h"
#include "media/storage/slot_moves.h"
#include "media/storage/storage_database.h"
#include "media/storage/storage_manager.h"
#include "slot_images.h"
#include "storage_fixture.h"
#include "storage_test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using storage_test::Query;
using storage_test::QueryValue;
using Rows = std::vector<std::vector<std::string>>;

constexpr STORAGE_SLOT_ID_LIST kSd1 = STORAGE_SLOT_SD1;
constexpr STORAGE_SLOT_ID_LIST kSd2 = STORAGE_SLOT_SD2;
constexpr STORAGE_SLOT_ID_LIST kHdd = STORAGE_SLOT_HDD;
constexpr STORAGE_SLOT_ID_LIST kNone = STORAGE_SLOT_NONE;
constexpr int64_t kStart = 1714566600;
constexpr uint64_t kMegabyte = 1 << 20;

// The code and message of a raised triple; -1 and "" when nothing was raised.
long long CodeOf(const std::optional<ThrowType>& triple) { return triple ? ::CodeOf(*triple) : -1; }
std::string MessageOf(const std::optional<ThrowType>& triple) { return triple ? ::MessageOf(*triple) : ""; }

Variant Create(STORAGE_SLOT_ID_LIST slot, int64_t counter, const std::string& name, int64_t time = kStart) {
    MapVariant message = fixture::RecordProfile{}.ProfileKeys();
    message["counter"] = counter;
    message["create_time"] = time;
    message["file_name"] = name;
    message["file_path"] = StorageManager::GetMountPath(slot);
    return message;
}

Variant Close(STORAGE_SLOT_ID_LIST slot, int64_t counter, const std::string& name, int64_t size, double seconds,
              int record_close = 0) {
    return MapVariant{{"counter", counter},
                      {"duration", static_cast<long long>(seconds * 1e9)},
                      {"record_close", record_close},
                      {"file_name", name},
                      {"size", size},
                      {"file_path", StorageManager::GetMountPath(slot)}};
}

std::string Name(int n, const std::string& extension) { return fixture::ChunkStem(kStart + 2 * n) + "." + extension; }

class StorageManagerTest : public storage_test::StorageRoot {
public:
    void SetUp() override {
        StorageRoot::SetUp();
        SetStorageMinimumReserve(kMegabyte);
    }
    void TearDown() override {
        manager_.reset();  // unmounts the images
        SetStorageMinimumReserve(DefaultStorageMinimumReserve());
    }

    // Images of the given sizes (0: no medium), the manager over them, and
    // with `init` every slot initialised.
    void Start(std::array<int, 3> megabytes = {48, 48, 48}, bool init = true) {
        images_ = std::make_unique<storage_test::SlotImages>(megabytes);
        manager_ = std::make_shared<StorageManager>(images_->MakeSlots(), 3600s);
        if (init) {
            for (const auto slot : {kSd1, kSd2, kHdd}) manager_->InitSlot(slot);
        }
    }
    StorageManager& Manager() { return *manager_; }
    STORAGE_STATE_LIST State(STORAGE_SLOT_ID_LIST slot) { return manager_->GetStorage(slot).GetParams().state; }
    std::string Database(STORAGE_SLOT_ID_LIST slot) { return StorageManager::GetMountPath(slot) + "/storage.db"; }

    // Finished chunks of `megabytes` each (one allocated data file), as the
    // recorder leaves them, stopping before now.
    void AddChunks(STORAGE_SLOT_ID_LIST slot, int count, int64_t first_start, int megabytes) {
        const std::string mount = StorageManager::GetMountPath(slot);
        ChunkTransaction step(mount + "/storage.db");
        const int64_t record = AddRecordToDatabase(step.Database(), mount, 0, fixture::RecordProfile{}.ProfileKeys());
        for (int i = 0; i < count; ++i) {
            const std::string name = fixture::ChunkStem(first_start + 10 * i) + ".pcm16_0";
            SystemExec("fallocate -l " + std::to_string(megabytes) + "M " + ShellQuote(mount + "/" + name), {0});
            const int64_t chunk = InsertChunkRow(step.Database(), record, first_start + 10 * i, 0, name);
            WriteFileClose(step.Database(), mount, chunk, record, {name, megabytes * static_cast<int64_t>(kMegabyte), 10},
                           true, i + 1 == count);
        }
        step.Commit();
    }
    // Files no row names, leaving about `free_megabytes` that the daemons'
    // writes may still take.
    void Fill(STORAGE_SLOT_ID_LIST slot, int free_megabytes) {
        storage_test::FillLeaving(StorageManager::GetMountPath(slot) + "/filler",
                                  static_cast<uint64_t>(free_megabytes) * kMegabyte);
    }
    int ChunkCount(STORAGE_SLOT_ID_LIST slot) { return std::stoi(QueryValue(Database(slot), "SELECT count(*) FROM chunk")); }

    std::unique_ptr<storage_test::SlotImages> images_;
    std::shared_ptr<StorageManager> manager_;
};

TEST_F(StorageManagerTest, VideoFilesOfOneCounterFormOneChunkAndRecordCloseFinishesTheRecord) {
    Start();
    const std::string video = Name(0, "h264_0"), index = video + ".index", audio = Name(0, "mulaw_0");
    Manager().CommandCreate(Create(kHdd, 0, video), 0, 4);
    EXPECT_EQ(State(kHdd), STORAGE_STATE_RECORDING);
    Manager().CommandCreate(Create(kHdd, 0, index), 0, 4);
    Manager().CommandCreate(Create(kHdd, 0, audio), 0, 4);
    EXPECT_EQ(Query(Database(kHdd), "SELECT chunk_video_file_name, chunk_video_index_file_name, chunk_audio_file_name, "
                                    "chunk_importance, chunk_protected, ifnull(chunk_finish,'open') FROM chunk"),
              (Rows{{video, index, audio, "4", "0", "open"}}));
    EXPECT_EQ(Manager().CommandClose(Close(kHdd, 0, video, 5000, 2.0), 0), -1);
    EXPECT_EQ(QueryValue(Database(kHdd), "SELECT record_size FROM record"), "5000");
    EXPECT_EQ(Manager().CommandClose(Close(kHdd, 0, index, 251, 2.0), 0), -1);
    EXPECT_EQ(Manager().CommandClose(Close(kHdd, 0, audio, 16000, 2.5, 1), 0), kHdd);
    EXPECT_NE(State(kHdd), STORAGE_STATE_RECORDING);  // before CommandClose returned
    EXPECT_EQ(Query(Database(kHdd), "SELECT chunk_video_size, chunk_video_index_size, chunk_audio_size, chunk_duration, "
                                    "chunk_stop_time, chunk_finish FROM chunk"),
              (Rows{{"5000", "251", "16000", "2", std::to_string(kStart + 2), "1"}}));
    const Rows record = Query(Database(kHdd), "SELECT record_size, record_duration, record_finish, record_stop_time - "
                                              "record_start_time FROM record");
    EXPECT_EQ(record, (Rows{{"21251", "2", "1", "2"}}));
    // The next create of the channel starts a new record, even with counter 1.
    Manager().CommandCreate(Create(kHdd, 1, Name(1, "mulaw_0")), 0, 0);
    EXPECT_EQ(QueryValue(Database(kHdd), "SELECT count(*) FROM record"), "2");
    Manager().FlushRefresh();
}

TEST_F(StorageManagerTest, CountersDecideBetweenANewRecordAndTheCurrentOne) {
    Start();
    const auto chunk = [&](int64_t counter, int n, IdType channel) {
        const std::string name = Name(n, "pcm16_" + std::to_string(channel));
        Manager().CommandCreate(Create(kSd1, counter, name), channel, 0);
        Manager().CommandClose(Close(kSd1, counter, name, 100, 2.0), static_cast<int>(channel));
    };
    chunk(5, 0, 0);  // no current record: a new one
    chunk(6, 1, 0);  // joins it
    chunk(0, 2, 0);  // counter 0: a new record although one is current
    chunk(0, 3, 1);  // another channel, same counter: its own record and chunk
    EXPECT_EQ(Query(Database(kSd1), "SELECT record_id, count(*) FROM chunk GROUP BY record_id ORDER BY record_id"),
              (Rows{{"1", "2"}, {"2", "1"}, {"3", "1"}}));
    EXPECT_EQ(QueryValue(Database(kSd1), "SELECT record_channel_id FROM record WHERE record_id=3"), "1");
    Manager().FlushRefresh();
}

TEST_F(StorageManagerTest, ChunkUnderOneSecondIsDeletedAndAnUnknownFileChangesNothing) {
    Start();
    const std::string name = Name(0, "pcm16_0");
    const std::string path = StorageManager::GetMountPath(kHdd) + "/" + name;
    storage_test::WriteBytes(path, 7000);
    Manager().CommandCreate(Create(kHdd, 0, name), 0, 0);
    const std::string before = QueryValue(Database(kHdd), "SELECT group_concat(chunk_id) FROM chunk");

    const auto unknown = TripleOf([&] { Manager().CommandClose(Close(kHdd, 9, Name(9, "pcm16_0"), 1, 2.0), 0); });
    EXPECT_EQ(CodeOf(unknown), STORAGE_FAILURE);
    EXPECT_EQ(MessageOf(unknown), "Can't find chunk");
    EXPECT_EQ(QueryValue(Database(kHdd), "SELECT group_concat(chunk_id) FROM chunk"), before);
    EXPECT_EQ(State(kHdd), STORAGE_STATE_RECORDING);

    EXPECT_EQ(Manager().CommandClose(Close(kHdd, 0, name, 7000, 0.999999999, 1), 0), kHdd);
    EXPECT_EQ(ChunkCount(kHdd), 0);
    EXPECT_EQ(QueryValue(Database(kHdd), "SELECT count(*) FROM record"), "0");
    EXPECT_TRUE(storage_test::Exists(path + ".deleted"));
    Manager().FlushRefresh();
}

// Recording leaves a slot while a chunk there is under a second old: the
// slot is left (as SlotMoves counts it), or the recorder found its medium
// full, before the chunk's files close; or the chunk began there after the
// leave, before the recorder heard of it. What was recorded stays, listed
// as one second, also after the slot's next repair; a chunk that holds
// nothing is deleted as ever.
TEST_F(StorageManagerTest, AChunkAMoveCutUnderASecondInKeepsWhatItHolds) {
    Start();
    const std::string mount = StorageManager::GetMountPath(kSd1);
    const auto leave = [&] { Manager().CountLeave(kSd1); };
    const auto full = [&] { Manager().CommandMediumFull(MapVariant{{"file_path", mount}}); };
    struct Case {
        const char* what;
        std::function<void()> move;
        bool begun_after_the_move;
        int64_t video_bytes;
        bool kept;
    };
    int n = 0;
    for (const Case& c :
         {Case{"the slot left", leave, false, 40000, true}, Case{"its medium found full", full, false, 40000, true},
          Case{"begun on the slot after it was left", leave, true, 40000, true},
          Case{"the slot left, nothing recorded", leave, false, 0, false}}) {
        SCOPED_TRACE(c.what);
        const auto open = [&](int64_t counter, int64_t video_bytes) {
            const std::string video = Name(n++, "h264_0");
            const std::vector<std::string> names = {video, video + ".index", Name(n++, "pcm16_0")};
            const int64_t sizes[] = {video_bytes, 1 + (video_bytes > 0 ? 5 * 12 : 0), video_bytes / 5};
            for (size_t i = 0; i < names.size(); ++i) {
                storage_test::WriteBytes(mount + "/" + names[i], static_cast<size_t>(sizes[i]));
                Manager().CommandCreate(Create(kSd1, counter, names[i], kStart + n), 0, 0);
            }
            return [&, counter, names, video_bytes] {
                for (const std::string& name : names) {
                    Manager().CommandClose(
                        Close(kSd1, counter, name, static_cast<int64_t>(storage_test::FileSize(mount + "/" + name)),
                              video_bytes > 0 ? 0.48 : 0.0, 1),
                        0);
                }
                return names;
            };
        };
        const auto before = open(0, c.begun_after_the_move ? 300000 : c.video_bytes);
        c.move();
        std::vector<std::string> cut;
        if (c.begun_after_the_move) {
            const auto after = open(1, c.video_bytes);
            before();
            cut = after();
        } else {
            cut = before();
        }
        const std::string where = "chunk_video_file_name='" + cut[0] + "'";
        EXPECT_EQ(QueryValue(Database(kSd1), "SELECT count(*) FROM chunk WHERE " + where), c.kept ? "1" : "0");
        for (const std::string& name : cut) EXPECT_EQ(storage_test::Exists(mount + "/" + name), c.kept) << name;
        if (!c.kept) continue;
        EXPECT_EQ(Query(Database(kSd1),
                        "SELECT c.chunk_duration, c.chunk_finish, r.record_finish, r.record_duration >= 1 "
                        "FROM chunk c JOIN record r USING (record_id) WHERE " +
                            where),
                  (Rows{{"1", "1", "1", "1"}}));
        RestoreDatabase(MakeLockDatabase(Database(kSd1)), mount);
        EXPECT_EQ(QueryValue(Database(kSd1), "SELECT count(*) FROM chunk WHERE " + where), "1") << "after a repair";
        for (const std::string& name : cut) EXPECT_TRUE(storage_test::Exists(mount + "/" + name)) << name;
    }
    Manager().FlushRefresh();
}

// Recording goes on across the closes of chunks of one second: an audio file
// a few nanoseconds short of it keeps its chunk, and a chunk of less than a
// second that was its record's only one leaves the next chunk a record of its
// own, finished as usual.
TEST_F(StorageManagerTest, ChunksOfASecondKeepTheirRecordWhicheverFileClosesLast) {
    Start();
    struct Case {
        const char* what;
        STORAGE_SLOT_ID_LIST slot;
        double first_chunk_video, first_chunk_audio;
        Rows chunks;  // record_id, chunk_duration, chunk_finish of every chunk left
    };
    for (const Case& c : {
             Case{"the audio closes last a little short of its second", kHdd, 1.0, 0.999999926,
                  {{"1", "1", "1"}, {"1", "1", "1"}}},
             Case{"the first chunk lasted less than a second", kSd1, 0.4, 0.39, {{"2", "1", "1"}}},
         }) {
        SCOPED_TRACE(c.what);
        const auto chunk = [&](int64_t counter, double video_seconds, double audio_seconds) {
            const std::string video = Name(static_cast<int>(counter), "h264_0"), index = video + ".index";
            const std::string audio = Name(static_cast<int>(counter), "mulaw_0");
            for (const std::string& name : {audio, video, index}) {
                Manager().CommandCreate(Create(c.slot, counter, name, kStart + counter), 0, 0);
            }
            Manager().CommandClose(Close(c.slot, counter, index, 126, video_seconds), 0);
            Manager().CommandClose(Close(c.slot, counter, video, 150000, video_seconds), 0);
            Manager().CommandClose(Close(c.slot, counter, audio, 8000, audio_seconds), 0);
        };
        chunk(0, c.first_chunk_video, c.first_chunk_audio);
        chunk(1, 1.0, 1.0);
        EXPECT_EQ(Query(Database(c.slot), "SELECT record_id, chunk_duration, chunk_finish FROM chunk ORDER BY chunk_id"),
                  c.chunks);
        EXPECT_EQ(QueryValue(Database(c.slot), "SELECT count(*) FROM chunk c WHERE NOT EXISTS "
                                               "(SELECT 1 FROM record r WHERE r.record_id=c.record_id)"),
                  "0")
            << "no chunk without its record";
    }
    Manager().FlushRefresh();
}

TEST_F(StorageManagerTest, IdsFromMessagesAndRequestsAreCheckedBeforeUse) {
    Start();
    for (const IdType channel : {IdType{-1}, IdType{3}, IdType{1000}}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(CodeOf(TripleOf([&] { Manager().CommandCreate(Create(kHdd, 0, Name(0, "pcm16_0")), channel, 0); })),
                  ARGUMENT);
        EXPECT_EQ(CodeOf(TripleOf([&] {
                      Manager().CommandClose(Close(kHdd, 0, Name(0, "pcm16_0"), 1, 2.0), static_cast<int>(channel));
                  })),
                  ARGUMENT);
    }
    EXPECT_EQ(State(kHdd), STORAGE_STATE_READY);
    EXPECT_EQ(ChunkCount(kHdd), 0);
    for (const int slot : {-1, 3, 7}) {
        SCOPED_TRACE(slot);
        const auto id = static_cast<STORAGE_SLOT_ID_LIST>(slot);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { Manager().DeleteChunk(id, 1); }, [&] { Manager().GetSpace(id); },
                 [&] { Manager().GetTemperature(id, true); }, [&] { Manager().WaitFilesClosed(id, 1); },
                 [&] { Manager().BeginFormat(id); }, [&] { Manager().InitSlot(id); }}) {
            const auto triple = TripleOf(call);
            EXPECT_EQ(CodeOf(triple), ARGUMENT);
            EXPECT_EQ(MessageOf(triple), kStorageSlotId);
        }
    }
    // A file path that is no slot's mount path.
    MapVariant elsewhere = Create(kHdd, 0, Name(0, "pcm16_0")).get<MapVariant>();
    elsewhere["file_path"] = "/tmp";
    EXPECT_THROW(Manager().CommandCreate(elsewhere, 0, 0), std::out_of_range);
}

TEST_F(StorageManagerTest, ChunkBeingWrittenCannotBeDeleted) {
    Start();
    const std::string name = Name(0, "pcm16_0");
    storage_test::WriteBytes(StorageManager::GetMountPath(kSd2) + "/" + name, 3000);
    Manager().CommandCreate(Create(kSd2, 0, name), 0, 0);
    const auto id = static_cast<uint64_t>(std::stoll(QueryValue(Database(kSd2), "SELECT chunk_id FROM chunk")));
    const auto refused = TripleOf([&] { Manager().DeleteChunk(kSd2, id); });
    EXPECT_EQ(CodeOf(refused), CHUNK_USE);
    EXPECT_EQ(MessageOf(refused), "Chunk " + std::to_string(id) + " is being recorded on SD2");
    EXPECT_EQ(ChunkCount(kSd2), 1);
    EXPECT_TRUE(storage_test::Exists(StorageManager::GetMountPath(kSd2) + "/" + name));

    EXPECT_EQ(Manager().CommandClose(Close(kSd2, 0, name, 3000, 3.0, 1), 0), kSd2);
    EXPECT_TRUE(Manager().DeleteChunk(kSd2, id));
    EXPECT_EQ(ChunkCount(kSd2), 0);
    EXPECT_FALSE(Manager().DeleteChunk(kSd2, id));
    Manager().FlushRefresh();
}

// A create that failed leaves no recording mark, and no file that no row
// names: the file goes at once, and its close is dropped.
TEST_F(StorageManagerTest, FailedInsertLeavesNoRecordingMark) {
    Start();
    std::filesystem::remove(Database(kSd1));  // the medium lost its database
    const std::string unlisted = StorageManager::GetMountPath(kSd1) + "/" + Name(0, "pcm16_0");
    storage_test::WriteBytes(unlisted, 0);
    EXPECT_ANY_THROW(Manager().CommandCreate(Create(kSd1, 0, Name(0, "pcm16_0")), 0, 0));
    EXPECT_EQ(State(kSd1), STORAGE_STATE_READY);
    EXPECT_FALSE(storage_test::Exists(unlisted)) << "a file no row names is left";
    EXPECT_EQ(Manager().CommandClose(Close(kSd1, 0, Name(0, "pcm16_0"), 0, 0.0, 1), 0), -1);
    // With another chunk open the slot really records, and keeps saying so.
    Manager().CommandCreate(Create(kSd2, 0, Name(0, "pcm16_0")), 0, 0);
    std::filesystem::rename(Database(kSd2), Database(kSd2) + ".away");
    EXPECT_ANY_THROW(Manager().CommandCreate(Create(kSd2, 0, Name(0, "pcm16_1")), 1, 0));
    EXPECT_EQ(State(kSd2), STORAGE_STATE_RECORDING);
    std::filesystem::rename(Database(kSd2) + ".away", Database(kSd2));
    Manager().CommandClose(Close(kSd2, 0, Name(0, "pcm16_0"), 10, 2.0, 1), 0);
    EXPECT_EQ(State(kSd2), STORAGE_STATE_READY);
    Manager().FlushRefresh();
}

// After a start recording begins on the first slot that is ready; a slot
// still settling is passed over until it was looked at.
TEST_F(StorageManagerTest, SelectionTakesTheFirstReadySlotWhileOthersSettle) {
    Start({48, 48, 48}, false);
    EXPECT_EQ(Manager().SelectSlot(), kNone);
    EXPECT_EQ(Manager().InitSlot(kSd2), kSd2);  // SD1 and the disk are not known yet
    EXPECT_EQ(Manager().InitSlot(kSd1), kSd1);
    EXPECT_EQ(Manager().InitSlot(kHdd), kHdd);
}

// While a slot settles, a full card is cleared as usual, but no rotation
// point is reset: the settling slot may have room.
TEST_F(StorageManagerTest, NoRotationResetWhileASlotSettles) {
    Start({48, 0, 48}, false);
    Manager().InitSlot(kSd1);
    AddChunks(kSd1, 2, kStart, 1);  // too little to make the room
    Fill(kSd1, 1);
    LogCapture log;
    EXPECT_EQ(Manager().RefreshSpaces(), kNone);
    EXPECT_FALSE(log.Contains("rotation reset"));
    EXPECT_EQ(ChunkCount(kSd1), 2);
    EXPECT_EQ(Manager().InitSlot(kHdd), kHdd);
}

// A card pulled while it records leaves at once: it is out of the
// selection and the recorder is told to leave while its mount still holds
// the open chunk. The recorder's close comes a moment later, its file held
// open until then: it is awaited, so the chunk is finished on the medium and
// the mount goes without "target is busy". Then recording goes on
// elsewhere, and a chunk the recorder still opens in the bare mount point is
// refused and removed, with no storage.db left behind there.
TEST_F(StorageManagerTest, APulledCardLeavesAtOnceAndNothingStaysInItsMountPoint) {
    Start();
    const std::string mount = StorageManager::GetMountPath(kSd1);
    Manager().InitSlot(kHdd);
    const std::string open = Name(0, "pcm16_0");
    storage_test::WriteBytes(mount + "/" + open, 3000);
    Manager().CommandCreate(Create(kSd1, 0, open), 0, 0);
    ASSERT_EQ(State(kSd1), STORAGE_STATE_RECORDING);
    std::vector<STORAGE_SLOT_ID_LIST> refused;
    Manager().SetRefusalListener([&](STORAGE_SLOT_ID_LIST slot) { refused.push_back(slot); });
    const int file = ::open((mount + "/" + open).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(file, 0);

    std::filesystem::remove(RootPath("/dev/imgsd1p1"));  // the card is pulled
    LogCapture log;
    bool left = false;
    std::future<int> recorder;
    const pid_t recheck = gettid();
    const STORAGE_SLOT_ID_LIST next = Manager().RecheckSlot(kSd1, [&] {
        left = true;
        EXPECT_EQ(State(kSd1), STORAGE_STATE_EMPTY) << "out of the selection first";
        EXPECT_NE(GetMountState(mount), MOUNT_STATE_NONE) << "the open chunk still reaches the medium";
        // The close comes once the recheck waits for it.
        recorder = std::async(std::launch::async, [&, file] {
            EXPECT_TRUE(WaitUntil([&] { return SleepsOnALock(recheck); })) << "the recheck did not wait for the close";
            ::close(file);
            try {
                return Manager().CommandClose(Close(kSd1, 0, open, 3000, 2.0, 1), 0);
            } catch (...) {
                return -2;
            }
        });
    });
    EXPECT_TRUE(left);
    ASSERT_TRUE(recorder.valid());
    EXPECT_EQ(recorder.get(), kSd1) << "the close reached the medium's rows";
    EXPECT_EQ(next, kHdd);
    EXPECT_FALSE(Manager().IsUsable(kSd1));
    EXPECT_EQ(GetMountState(mount), MOUNT_STATE_NONE);
    EXPECT_FALSE(log.Contains("target is busy"));
    const std::string copy = RootPath("/images/sd1-storage.db");
    SystemExec("debugfs -R " + ShellQuote("dump /storage.db " + copy) + " " +
                   ShellQuote(RootPath("/images/imgsd1p1.img")) + " 2>/dev/null",
               {0});
    EXPECT_EQ(QueryValue(copy, "SELECT chunk_finish FROM chunk"), "1") << "the chunk is finished on the card";

    const std::string late = Name(1, "pcm16_0");
    storage_test::WriteBytes(mount + "/" + late, 100);  // the recorder's next chunk, on the root file system
    EXPECT_EQ(CodeOf(TripleOf([&] { Manager().CommandCreate(Create(kSd1, 1, late), 0, 0); })), STORAGE_FAILURE);
    EXPECT_EQ(refused, std::vector<STORAGE_SLOT_ID_LIST>{kSd1});
    EXPECT_EQ(Manager().CommandClose(Close(kSd1, 1, late, 100, 2.0, 1), 0), -1);
    EXPECT_TRUE(std::filesystem::is_empty(mount)) << "left in the bare mount point";
    Manager().SetRefusalListener(nullptr);
    Manager().FlushRefresh();
}

// A slot still in service whose mount went away (unmounted behind the
// manager's back) would have every chunk refused: selection passes it over,
// so the refusal moves recording to another slot.
TEST_F(StorageManagerTest, SelectionPassesOverASlotWhoseMountIsGone) {
    Start({48, 48, 0});
    const std::string mount = StorageManager::GetMountPath(kSd1);
    ASSERT_EQ(Manager().SelectSlot(), kSd1);
    SystemExec("umount " + ShellQuote(mount), {0});
    ASSERT_EQ(State(kSd1), STORAGE_STATE_READY);
    STORAGE_SLOT_ID_LIST moved = kNone;
    Manager().SetRefusalListener([&](STORAGE_SLOT_ID_LIST) { moved = Manager().SelectSlot(); });
    const std::string name = Name(0, "pcm16_0");
    storage_test::WriteBytes(mount + "/" + name, 100);
    EXPECT_EQ(CodeOf(TripleOf([&] { Manager().CommandCreate(Create(kSd1, 0, name), 0, 0); })), STORAGE_FAILURE);
    EXPECT_EQ(moved, kSd2);
    EXPECT_EQ(Manager().SelectSlot(), kSd2);
    EXPECT_FALSE(Manager().IsUsable(kSd1));
    Manager().SetRefusalListener(nullptr);
}

// Presence events keep coming while the operator's unmount runs: none of
// them mounts the medium again.
TEST_F(StorageManagerTest, PresenceEventsDuringAnUnmountDoNotMountTheMediumAgain) {
    Start();
    const std::string mount = StorageManager::GetMountPath(kSd1);
    std::atomic<bool> unmounted{false};
    auto presence = std::async(std::launch::async, [&] {
        while (!unmounted) Manager().GetStorage(kSd1).Init();
    });
    Manager().BeginUnmount(kSd1);
    Manager().Unmount(kSd1);
    unmounted = true;
    presence.get();
    Manager().InitSlot(kSd1);
    EXPECT_EQ(State(kSd1), STORAGE_STATE_EMPTY);
    EXPECT_EQ(GetMountState(mount), MOUNT_STATE_NONE);
    EXPECT_EQ(Manager().MountSlot(kSd1), kHdd);
    EXPECT_EQ(State(kSd1), STORAGE_STATE_READY) << "the operator's mount brings it back";
    Manager().FlushRefresh();
}

struct SelectionCase {
    const char* name;
    std::array<int, 3> megabytes;  // 0: no medium
    std::function<void(StorageManagerTest&)> prepare;
    STORAGE_SLOT_ID_LIST expected;
    std::array<int, 3> chunks_left;  // -1: not checked
};

TEST_F(StorageManagerTest, SelectionTable) {
    const std::vector<SelectionCase> cases = {
        {"a ready disk wins whatever the cards hold", {48, 48, 48},
         [](StorageManagerTest& t) {
             t.AddChunks(kSd1, 2, kStart, 1);
             t.Fill(kSd2, 1);
         },
         kHdd, {2, 0, 0}},
        {"a full disk is cleared, oldest first, before the cards", {48, 48, 48},
         [](StorageManagerTest& t) {
             t.AddChunks(kHdd, 4, kStart, 9);
             t.AddChunks(kSd1, 2, kStart - 1000, 1);
             t.Fill(kHdd, 2);
         },
         kHdd, {2, 0, 3}},
        {"both cards with room: SD1", {48, 48, 0}, [](StorageManagerTest&) {}, kSd1, {0, 0, -1}},
        {"the card whose first chunk is older is cleared first", {48, 48, 0},
         [](StorageManagerTest& t) {
             t.AddChunks(kSd1, 3, kStart, 9);
             t.AddChunks(kSd2, 3, kStart - 100, 9);
             t.Fill(kSd1, 2);
             t.Fill(kSd2, 2);
         },
         kSd2, {3, 2, -1}},
        {"equal first chunks clear SD1", {48, 48, 0},
         [](StorageManagerTest& t) {
             t.AddChunks(kSd1, 3, kStart, 9);
             t.AddChunks(kSd2, 3, kStart, 9);
             t.Fill(kSd1, 2);
             t.Fill(kSd2, 2);
         },
         kSd1, {2, 3, -1}},
        {"nothing to record on or to free anywhere", {48, 48, 0},
         [](StorageManagerTest& t) {
             t.Fill(kSd1, 2);
             t.Fill(kSd2, 2);
         },
         kNone, {0, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset();
        StorageRoot::SetUp();
        Start(c.megabytes);
        c.prepare(*this);
        LogCapture log;
        EXPECT_EQ(Manager().RefreshSpaces(), c.expected);
        for (const auto slot : {kSd1, kSd2, kHdd}) {
            if (c.chunks_left[slot] >= 0) {
                EXPECT_EQ(ChunkCount(slot), c.chunks_left[slot]) << "slot " << slot;
            }
        }
        EXPECT_FALSE(log.Contains("Storage lookup completely failed"));
    }
}

// A disk filled by a file that is no chunk: its archive cannot make the
// room, so none of it is deleted; the disk says full and recording moves to
// a card, pass after pass.
TEST_F(StorageManagerTest, ForeignFileFillingTheDiskKeepsItsArchiveAndRecordingMovesOn) {
    Start();
    AddChunks(kHdd, 2, kStart, 1);
    Fill(kHdd, 1);
    const std::string mount = StorageManager::GetMountPath(kHdd);
    EXPECT_EQ(Manager().RefreshSpaces(), kSd1);
    EXPECT_EQ(ChunkCount(kHdd), 2);
    EXPECT_EQ(GetDeletedFilesSize(mount), 0u);
    EXPECT_EQ(State(kHdd), STORAGE_STATE_FULL);
    // The row follows on its writer.
    EXPECT_TRUE(WaitUntil([] {
        return QueryValue(RootPath("/var/lib/vorn/config.db"),
                          "SELECT storage_state FROM storage_list WHERE storage_slot_id=2") ==
               std::to_string(STORAGE_STATE_FULL);
    }));

    LogCapture log;
    EXPECT_EQ(Manager().RefreshSpaces(), kSd1);
    EXPECT_EQ(ChunkCount(kHdd), 2);
    EXPECT_EQ(State(kHdd), STORAGE_STATE_FULL);
    EXPECT_FALSE(log.Contains("on slot HDD")) << "the disk's state went back and forth";
}

// A chunk of the given number opened on the slot, with its file.
std::string OpenChunk(StorageManager& manager, STORAGE_SLOT_ID_LIST slot, int n) {
    const std::string name = Name(n, "pcm16_0");
    storage_test::WriteBytes(StorageManager::GetMountPath(slot) + "/" + name, 100);
    manager.CommandCreate(Create(slot, n, name), 0, 0);
    return name;
}

// A slot's free space is what its medium has free for the super-user, which
// the daemons are: the blocks mkfs.ext4 keeps for the owner count. The slot's
// row (get_storage_list's and SNMP's figure) shows the same. A card left
// below its reserve by that count is full at the space pass, and the
// recording leaves it.
TEST_F(StorageManagerTest, FreeSpaceCountsTheBlocksFreeToTheSuperUser) {
    Start({48, 48, 0});
    const std::string sd2 = StorageManager::GetMountPath(kSd2);
    const uint64_t reserve = Manager().GetSpace(kSd2).reserve;
    std::vector<STORAGE_SLOT_ID_LIST> left;
    OpenChunk(Manager(), kSd2, 0);
    storage_test::FillLeaving(sd2 + "/foreign", reserve - 2 * kMegabyte);
    EXPECT_EQ(Manager().SpacePass([&](STORAGE_SLOT_ID_LIST slot) { left.push_back(slot); }), kSd1);
    struct statvfs medium {};
    ASSERT_EQ(statvfs(sd2.c_str(), &medium), 0);
    ASSERT_GT(medium.f_bfree, medium.f_bavail) << "the image keeps no blocks for its owner";
    const uint64_t free = medium.f_bfree * medium.f_frsize;
    EXPECT_EQ(Manager().GetSpace(kSd2).space.free, free);
    EXPECT_TRUE(WaitUntil([&] {
        return QueryValue(RootPath("/var/lib/vorn/config.db"),
                          "SELECT storage_free_space FROM storage_list WHERE storage_slot_id=1") ==
               std::to_string(free);
    })) << "the row follows the slot";
    EXPECT_EQ(left, std::vector<STORAGE_SLOT_ID_LIST>{kSd2});
    EXPECT_EQ(State(kSd2), STORAGE_STATE_FULL);
}

// A card filled by foreign files while it is idle, with no room at all or
// a little below its reserve: the choice of the next card judges it by its
// free space as it is now, not as the last pass saw it, and it shows full
// at once, as the space pass shows a card filled unseen.
TEST_F(StorageManagerTest, ACardFilledWhileIdleIsFullAndNeverChosen) {
    for (const int room : {0, 2}) {
        SCOPED_TRACE(std::to_string(room) + " MB left");
        manager_.reset();
        StorageRoot::SetUp();
        Start({48, 48, 0});
        Fill(kSd2, room);
        EXPECT_EQ(Manager().SpacePass(nullptr), kSd1);
        EXPECT_EQ(State(kSd2), STORAGE_STATE_FULL) << "idle and without room, but ready";
        EXPECT_EQ(State(kSd1), STORAGE_STATE_READY);
        Fill(kSd1, room);
        LogCapture log;
        EXPECT_EQ(Manager().SelectSlot(), kNone) << "chosen on its free space of the last pass";
        EXPECT_EQ(State(kSd1), STORAGE_STATE_FULL);
        EXPECT_EQ(Manager().SpacePass(nullptr), kNone);
        EXPECT_EQ(State(kSd1), STORAGE_STATE_FULL);
        EXPECT_EQ(State(kSd2), STORAGE_STATE_FULL);
        EXPECT_FALSE(log.Contains("to 2 on slot")) << "a full card went back into the selection";
    }
}

// A card filled by foreign files until even the super-user's writes are
// refused, while a chunk is written to it. The database has room of its
// own: the chunk's close is entered and finishes it and its record, the
// finished chunk can be deleted, and the card shows full. Once the medium
// has room again, the room is kept again.
TEST_F(StorageManagerTest, AChunkCutByAMediumWithNoRoomAtAllIsFinishedAndCanBeDeleted) {
    Start({48, 48, 0});
    const std::string sd2 = StorageManager::GetMountPath(kSd2);
    const std::string cut = OpenChunk(Manager(), kSd2, 0);
    test::FillLeaving(sd2 + "/foreign", 0);
    ASSERT_LT(test::RoomForTheSuperUser(sd2), 4096u) << "the medium still has room";

    LogCapture log;
    EXPECT_EQ(Manager().CommandClose(Close(kSd2, 0, cut, 100, 2.0, 1), 0), kSd2);
    EXPECT_TRUE(log.Contains("|STORAGE_BLOCKED|" + sd2 + ": the medium is full; storage.db takes room kept for it"))
        << "the room's line says that the medium is full";
    EXPECT_EQ(Query(Database(kSd2), "SELECT chunk_finish, chunk_duration FROM chunk"), (Rows{{"1", "2"}}));
    EXPECT_EQ(QueryValue(Database(kSd2), "SELECT record_finish FROM record"), "1");
    Manager().FlushRefresh();
    EXPECT_EQ(State(kSd2), STORAGE_STATE_FULL);
    const auto id = static_cast<uint64_t>(std::stoll(QueryValue(Database(kSd2), "SELECT chunk_id FROM chunk")));
    EXPECT_TRUE(Manager().DeleteChunk(kSd2, id));
    EXPECT_EQ(ChunkCount(kSd2), 0);
    EXPECT_EQ(QueryValue(Database(kSd2), "SELECT count(*) FROM record"), "0");

    std::filesystem::remove_all(sd2 + "/foreign");
    Manager().SpacePass(nullptr);
    EXPECT_EQ(State(kSd2), STORAGE_STATE_READY);
    struct stat room {};
    ASSERT_EQ(stat((sd2 + kDatabaseRoomFile).c_str(), &room), 0) << "no room is kept for the database again";
    EXPECT_GE(static_cast<uint64_t>(room.st_blocks) * 512, kDatabaseRoomBytes);
}

// A medium with no room at all takes no new chunk: the rows of a new chunk
// find it full and are refused without the room kept for the database,
// which stays whole for the closes and deletions of the chunks already
// there. The chunk's file goes, its close is dropped, and the refusal
// moves the recording on.
TEST_F(StorageManagerTest, ANewChunkOnAMediumWithNoRoomIsRefusedAndLeavesTheRoomKeptForItsDatabase) {
    Start({48, 48, 0});
    const std::string sd2 = StorageManager::GetMountPath(kSd2);
    std::vector<STORAGE_SLOT_ID_LIST> refused;
    Manager().SetRefusalListener([&](STORAGE_SLOT_ID_LIST slot) { refused.push_back(slot); });
    const std::string name = Name(0, "pcm16_0");
    storage_test::WriteBytes(sd2 + "/" + name, 100);
    test::FillLeaving(sd2 + "/foreign", 0);
    ASSERT_LT(test::RoomForTheSuperUser(sd2), 4096u) << "the medium still has room";

    EXPECT_THROW(Manager().CommandCreate(Create(kSd2, 0, name), 0, 0), DatabaseException);
    EXPECT_EQ(refused, std::vector<STORAGE_SLOT_ID_LIST>{kSd2});
    EXPECT_EQ(ChunkCount(kSd2), 0);
    EXPECT_FALSE(std::filesystem::exists(sd2 + "/" + name));
    EXPECT_NE(State(kSd2), STORAGE_STATE_RECORDING);
    struct stat room {};
    ASSERT_EQ(stat((sd2 + kDatabaseRoomFile).c_str(), &room), 0) << "the new chunk took the room";
    EXPECT_GE(static_cast<uint64_t>(room.st_blocks) * 512, kDatabaseRoomBytes) << "the new chunk took of the room";
    EXPECT_EQ(Manager().CommandClose(Close(kSd2, 0, name, 100, 2.0, 1), 0), -1);
    Manager().SetRefusalListener(nullptr);
}

// A card filled by another program until even the super-user's writes are
// refused, right after a chunk's video file was created: the chunk's index
// and sound files, created next, are the chunk's own and take the room kept
// for the database. Their rows name them, the chunk closes finished with
// all three, and it can be played and exported whole.
TEST_F(StorageManagerTest, TheLaterFilesOfAChunkBegunBeforeTheMediumFilledTakeTheRoomKeptForItsDatabase) {
    Start({48, 48, 0});
    const std::string sd2 = StorageManager::GetMountPath(kSd2);
    const std::string video = Name(0, "h264_0"), index = video + ".index", audio = Name(0, "pcm16_0");
    for (const std::string& name : {video, index, audio}) storage_test::WriteBytes(sd2 + "/" + name, 100);
    Manager().CommandCreate(Create(kSd2, 0, video), 0, 0);
    test::FillLeaving(sd2 + "/foreign", 0);
    ASSERT_LT(test::RoomForTheSuperUser(sd2), 4096u) << "the medium still has room";

    LogCapture log;
    Manager().CommandCreate(Create(kSd2, 0, index), 0, 0);
    Manager().CommandCreate(Create(kSd2, 0, audio), 0, 0);
    EXPECT_TRUE(log.Contains("|STORAGE_BLOCKED|" + sd2 + ": the medium is full; storage.db takes room kept for it"));
    EXPECT_EQ(Query(Database(kSd2),
                    "SELECT chunk_video_file_name, chunk_video_index_file_name, chunk_audio_file_name "
                    "FROM chunk"),
              (Rows{{video, index, audio}}));
    for (const std::string& name : {video, index, audio}) EXPECT_TRUE(std::filesystem::exists(sd2 + "/" + name));
    EXPECT_EQ(Manager().CommandClose(Close(kSd2, 0, video, 100, 2.0), 0), -1);
    EXPECT_EQ(Manager().CommandClose(Close(kSd2, 0, index, 100, 2.0), 0), -1);
    EXPECT_EQ(Manager().CommandClose(Close(kSd2, 0, audio, 100, 2.0, 1), 0), kSd2);
    EXPECT_EQ(QueryValue(Database(kSd2), "SELECT chunk_finish FROM chunk"), "1");
}

// A write that finds the medium full and cannot reach the room kept for its
// database (here: no storage.db to lock) fails with its own error, the one
// that says the medium is full, not with the room's.
TEST(DatabaseRoomTest, AWriteThatCannotReachTheRoomFailsWithItsOwnError) {
    const std::string mount = ::testing::TempDir() + "/no-database";
    std::filesystem::create_directories(mount);
    int attempts = 0;
    try {
        WriteWithDatabaseRoom(mount, [&] {
            ++attempts;
            throw DatabaseException("database or disk is full", SQLITE_FULL);
        });
        ADD_FAILURE() << "the write succeeded";
    } catch (const DatabaseException& error) {
        EXPECT_TRUE(IsMediumFull(error)) << error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the room's error replaced the write's: " << error.what();
    }
    EXPECT_EQ(attempts, 1);
}

// config.db held by another program past the lock limit of every write
// (held exclusively: of every read too) while chunks come and go and the
// recording moves. A slot's record is its truth: the chunk is created and
// closed, the card it filled is full at once, the next choice is the other
// card, which takes the next chunk, and nothing fails because config.db is
// busy. Once it is free, the rows follow.
TEST_F(StorageManagerTest, ChunksAndChoicesGoOnWhileTheConfigurationIsHeld) {
    for (const test::ConfigHold hold : {test::ConfigHold::kWrites, test::ConfigHold::kReadsAndWrites}) {
        SCOPED_TRACE(hold == test::ConfigHold::kWrites ? "held for writes" : "held exclusively");
        manager_.reset();
        StorageRoot::SetUp();
        Start({48, 48, 0});
        ASSERT_EQ(Manager().SelectSlot(), kSd1);
        LogCapture log;
        {
            test::ConfigWriteHold busy(hold);
            const std::string name = OpenChunk(Manager(), kSd1, 0);
            EXPECT_EQ(State(kSd1), STORAGE_STATE_RECORDING);
            Fill(kSd1, 0);
            EXPECT_EQ(Manager().CommandClose(Close(kSd1, 0, name, 100, 2.0, 1), 0), kSd1);
            EXPECT_EQ(State(kSd1), STORAGE_STATE_FULL);
            Manager().FlushRefresh();
            EXPECT_EQ(Manager().SelectSlot(), kSd2);
            OpenChunk(Manager(), kSd2, 1);
            EXPECT_EQ(State(kSd2), STORAGE_STATE_RECORDING);
            // Held past the limit of the rows' writes.
            EXPECT_TRUE(WaitUntil([&] { return log.Contains("SD1: its row in storage_list could not be written"); }));
        }
        EXPECT_TRUE(WaitUntil([&] {
            return QueryValue(RootPath("/var/lib/vorn/config.db"),
                              "SELECT group_concat(storage_state) FROM storage_list WHERE storage_slot_id<2") ==
                   std::to_string(STORAGE_STATE_FULL) + "," + std::to_string(STORAGE_STATE_RECORDING);
        })) << "the rows follow the slots";
    }
}

// A foreign file fills the card being written: the space pass reports it
// full and the recording leaves; the choice made once its chunk closed is
// handed on for the next chunk. With the file deleted, the next pass makes
// the card ready again, and it takes the recording when the other card
// fills.
TEST_F(StorageManagerTest, AFullCardWithRoomAgainIsReadyAfterOnePassAndTakesTheRecordingNext) {
    Start({48, 48, 0});
    const std::string sd2 = StorageManager::GetMountPath(kSd2);
    std::vector<STORAGE_SLOT_ID_LIST> left, chosen;
    const auto leaving = [&](STORAGE_SLOT_ID_LIST slot) { left.push_back(slot); };
    Manager().SetSelectionListener([&](SlotChoice choice) { chosen.push_back(choice.slot); });

    const std::string cut = OpenChunk(Manager(), kSd2, 0);
    storage_test::FillLeaving(sd2 + "/foreign", 0);
    EXPECT_EQ(Manager().SpacePass(leaving), kSd1);
    EXPECT_EQ(left, std::vector<STORAGE_SLOT_ID_LIST>{kSd2});
    EXPECT_EQ(Manager().CommandClose(Close(kSd2, 0, cut, 100, 2.0, 1), 0), kSd2);
    Manager().FlushRefresh();
    EXPECT_EQ(chosen, std::vector<STORAGE_SLOT_ID_LIST>{kSd1});
    EXPECT_EQ(State(kSd2), STORAGE_STATE_FULL);

    std::filesystem::remove_all(sd2 + "/foreign");
    EXPECT_EQ(Manager().SpacePass(leaving), kSd1);
    EXPECT_EQ(State(kSd2), STORAGE_STATE_READY) << "a card with its reserve free again stays full";

    OpenChunk(Manager(), kSd1, 1);
    Fill(kSd1, 0);
    EXPECT_EQ(Manager().SpacePass(leaving), kSd2);
    EXPECT_EQ(left, (std::vector<STORAGE_SLOT_ID_LIST>{kSd2, kSd1}));
    Manager().SetSelectionListener(nullptr);
}

// Chunks whose record an older repair deleted, on a nearly full disk: space
// freeing passes them and frees the whole deficit in one pass, whether it
// meets them while the disk records or the repair at the next start drops
// them first.
TEST_F(StorageManagerTest, OrphanChunksOnANearlyFullDiskLeaveRoomForRecording) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "dropped by the repair at the next start" : "met by space freeing");
        manager_.reset();
        StorageRoot::SetUp();
        Start();
        AddChunks(kHdd, 4, kStart, 2);        // record 1, about to lose its row
        AddChunks(kHdd, 4, kStart + 100, 2);  // record 2
        storage_test::Execute(Database(kHdd),
                              "DELETE FROM record WHERE record_id=1; "
                              "DELETE FROM audio_profile WHERE audio_profile_id=1; "
                              "DELETE FROM video_profile WHERE video_profile_id=1;");
        Fill(kHdd, 1);
        if (restart) {
            manager_.reset();
            manager_ = std::make_shared<StorageManager>(images_->MakeSlots(), 3600s);
            for (const auto slot : {kSd1, kSd2, kHdd}) manager_->InitSlot(slot);
            EXPECT_EQ(QueryValue(Database(kHdd), "SELECT count(*) FROM chunk WHERE record_id=1"), "0");
        }

        EXPECT_EQ(Manager().RefreshSpaces(), kHdd);
        const StorageParams params = Manager().GetStorage(kHdd).GetParams();
        EXPECT_GE(params.space.free + GetDeletedFilesSize(StorageManager::GetMountPath(kHdd)), params.reserve);
        EXPECT_EQ(QueryValue(Database(kHdd), "SELECT count(*) FROM chunk WHERE record_id=2"), "4");
        EXPECT_EQ(QueryValue(Database(kHdd), "SELECT record_duration FROM record WHERE record_id=2"), "40");
    }
}

// The space refresh after a close chose SD1, and SD1 is left (formatted,
// or pulled out) before that choice is sent: the choice is made again, so
// the recording never goes back to the slot it left. Each move as sent:
// "leave <from> for <to>" or "change <slot>".
struct LeaveBeforeTheChoice {
    const char* name;
    std::function<void(StorageManager&, SlotMoves&)> leave;
    std::vector<std::string> moves;
};

void PrintTo(const LeaveBeforeTheChoice& leave, std::ostream* out) { *out << leave.name; }

class SlotMovesTest : public StorageManagerTest, public ::testing::WithParamInterface<LeaveBeforeTheChoice> {};

TEST_P(SlotMovesTest, AChoiceMadeBeforeALeaveIsMadeAgainBeforeItIsSent) {
    Start({48, 48, 0});
    std::vector<std::string> sent;
    SlotMoves moves(Manager(), {[&](STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to) {
                                    sent.push_back("leave " + std::to_string(from) + " for " + std::to_string(to));
                                },
                                [&](STORAGE_SLOT_ID_LIST slot) { sent.push_back("change " + std::to_string(slot)); }});
    std::optional<SlotChoice> chosen;
    Manager().SetSelectionListener([&](SlotChoice choice) { chosen = choice; });
    const std::string name = OpenChunk(Manager(), kSd1, 0);
    Manager().CommandClose(Close(kSd1, 0, name, 100, 2.0, 1), 0);
    Manager().FlushRefresh();
    Manager().SetSelectionListener(nullptr);
    ASSERT_TRUE(chosen && chosen->slot == kSd1);

    GetParam().leave(Manager(), moves);
    moves.Apply(*chosen);
    EXPECT_EQ(sent, GetParam().moves);
    // A choice made after the leave goes as it was made.
    moves.Apply({kNone, Manager().Leaves()});
    EXPECT_EQ(sent.back(), "change 3");
}

INSTANTIATE_TEST_SUITE_P(
    Leaves, SlotMovesTest,
    ::testing::Values(
        LeaveBeforeTheChoice{"Formatted",
                             [](StorageManager& manager, SlotMoves& moves) {
                                 moves.Leave(kSd1, [&] { return manager.BeginFormat(kSd1); });
                             },
                             {"leave 0 for 1", "change 1"}},
        LeaveBeforeTheChoice{"PulledOut",
                             [](StorageManager& manager, SlotMoves& moves) {
                                 std::filesystem::remove(RootPath("/dev/imgsd1p1"));
                                 moves.Choose([&] {
                                     return manager.RecheckSlot(kSd1, [&] { moves.Leave(kSd1, [] { return kNone; }); });
                                 });
                             },
                             {"leave 0 for 3", "change 1", "change 1"}}),
    [](const ::testing::TestParamInfo<LeaveBeforeTheChoice>& leave) { return std::string(leave.param.name); });

// Moves as the slot moves send them, in order.
class SlotMovesSent {
public:
    explicit SlotMovesSent(StorageManager& manager)
        : moves_(manager, {[this](STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to) {
                               Add("leave " + std::to_string(from) + " for " + std::to_string(to));
                           },
                           [this](STORAGE_SLOT_ID_LIST slot) { Add("change " + std::to_string(slot)); }}) {}
    SlotMoves& Moves() { return moves_; }
    void Add(const std::string& move) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(move);
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> sent_;
    SlotMoves moves_;
};

// A card that records is formatted while the selection cannot read the
// other card's storage.db: the card is busy all the same, and the recording
// leaves it for no slot until a choice follows; the format's first half
// never leaves a busy card with the recording still on it.
TEST_F(StorageManagerTest, ALeaveIsSentWhateverTheSelectionMeets) {
    Start({48, 48, 0});
    storage_test::WriteBytes(Database(kSd2), 4096);  // no database any more
    Fill(kSd2, 0);
    SlotMovesSent moves(Manager());
    LogCapture log;
    EXPECT_NO_THROW(moves.Moves().Leave(kSd1, [&] { return Manager().BeginFormat(kSd1); }));
    EXPECT_EQ(moves.Sent(), std::vector<std::string>{"leave 0 for 3"});
    EXPECT_EQ(State(kSd1), STORAGE_STATE_BUSY);
    EXPECT_TRUE(log.Contains("file is not a database")) << "the selection's error is logged";
    Manager().FlushRefresh();
}

// A channel's start chooses its slot in the moves' serialised path: a card
// left while the slot was chosen is never the one the channel is placed on.
TEST_F(StorageManagerTest, AChannelStartIsPlacedOnTheSlotChosenAfterALeave) {
    Start({48, 48, 0});
    SlotMovesSent moves(Manager());
    const STORAGE_SLOT_ID_LIST placed = moves.Moves().Place(
        [&] {
            const STORAGE_SLOT_ID_LIST chosen = Manager().SelectSlot();
            moves.Moves().Leave(kSd1, [&] { return Manager().BeginFormat(kSd1); });
            return chosen;
        },
        [&](STORAGE_SLOT_ID_LIST slot) { moves.Add("place " + std::to_string(slot)); });
    EXPECT_EQ(placed, kSd2);
    EXPECT_EQ(moves.Sent(), (std::vector<std::string>{"leave 0 for 1", "place 1"}));
}

// A choice made again after a leave waits for a card's storage.db (held
// here by another thread of the process); meanwhile a card is pulled out,
// and its leave is sent at once, not behind the choice.
TEST_F(StorageManagerTest, ALeaveNeverWaitsBehindAChoiceBeingMadeAgain) {
    Start({48, 48, 0});
    Fill(kSd1, 0);
    Fill(kSd2, 0);
    SlotMovesSent moves(Manager());
    std::optional<LockDatabaseType> held(MakeLockDatabase(Database(kSd1)));
    std::atomic<pid_t> chooser{0};
    auto choice = std::async(std::launch::async, [&] {
        chooser = gettid();
        moves.Moves().Apply({kSd1, Manager().Leaves() + 1});  // a leave came since it was made
    });
    // The choice made again waits for the held database.
    ASSERT_TRUE(WaitUntil([&] { return chooser != 0 && SleepsOnALock(chooser); }));
    auto leave = std::async(std::launch::async, [&] { moves.Moves().Leave(kSd2, [] { return kNone; }); });
    EXPECT_EQ(leave.wait_for(kEventMargin), std::future_status::ready) << "the leave waited for the choice";
    EXPECT_EQ(moves.Sent(), std::vector<std::string>{"leave 1 for 3"});
    held.reset();
    choice.get();
    leave.get();
    EXPECT_EQ(moves.Sent(), (std::vector<std::string>{"leave 1 for 3", "change 3"}));
}

TEST_F(StorageManagerTest, FormatAnswersAtOnceAndEndsAfterTheOpenFiles) {
    Start();
    const std::string name = Name(0, "pcm16_0");
    storage_test::WriteBytes(StorageManager::GetMountPath(kHdd) + "/" + name, 100);
    Manager().CommandCreate(Create(kHdd, 0, name), 0, 0);

    // Recording moves away at once: the answer comes while the file is
    // still open (its close follows below).
    EXPECT_EQ(Manager().BeginFormat(kHdd), kSd1);
    EXPECT_EQ(State(kHdd), STORAGE_STATE_BUSY);

    auto end = std::async(std::launch::async, [&] { return Manager().EndFormat(kHdd, "fresh", false); });
    EXPECT_EQ(end.wait_for(1500ms), std::future_status::timeout) << "the format did not wait for the open file";
    EXPECT_EQ(State(kHdd), STORAGE_STATE_BUSY);
    EXPECT_EQ(ChunkCount(kHdd), 1);

    Manager().CommandClose(Close(kHdd, 0, name, 100, 2.0, 1), 0);
    ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(end.get(), kHdd);
    EXPECT_EQ(State(kHdd), STORAGE_STATE_READY);
    EXPECT_EQ(ChunkCount(kHdd), 0);  // a new, empty database
    EXPECT_EQ(Trim(SystemExec("e2label " + ShellQuote(RootPath("/dev/imghddp1")), {0})), "fresh");
    Manager().FlushRefresh();
}

// Operations asked while the medium's first check still runs. The check hands
// the slot over busy, with what it found, instead of taking it back for
// itself; the slow end of the operation waits for the check, so it never
// meets a mount or a storage.db the check still holds.
class SlotCheckTest : public StorageManagerTest {
protected:
    // Holds the disk's first check at its partition look-up, runs `begin`
    // and then `end` on another thread, and lets the check go on after
    // 1.5 s; true when `end` was still waiting then. The operation's result
    // goes to `result`.
    bool EndWaitsForTheCheck(const std::function<void()>& begin, const std::function<STORAGE_SLOT_ID_LIST()>& end,
                             STORAGE_SLOT_ID_LIST& result) {
        Start({48, 48, 48}, false);
        std::promise<void> checking;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        static_cast<storage_test::ImageMedium&>(Manager().GetStorage(kHdd)).HoldNextCheck([&] {
            checking.set_value();
            released.wait();
        });
        auto check = std::async(std::launch::async, [&] { return Manager().InitSlot(kHdd); });
        auto operation = std::async(std::launch::async, [&] {
            if (checking.get_future().wait_for(kEventMargin) != std::future_status::ready) {
                ADD_FAILURE() << "the check never reached the partition";
                return kNone;
            }
            EXPECT_EQ(State(kHdd), STORAGE_STATE_FSCK);
            begin();
            EXPECT_EQ(State(kHdd), STORAGE_STATE_BUSY);
            return end();
        });
        const bool waited = operation.wait_for(1500ms) == std::future_status::timeout;
        release.set_value();
        check.get();
        EXPECT_EQ(operation.wait_for(60s), std::future_status::ready);
        result = operation.get();
        return waited;
    }
    // The disk's state changes as logged, "<from> to <to>".
    std::vector<std::string> DiskStateChanges() const {
        std::vector<std::string> changes;
        for (const std::string& text : log_.Texts()) {
            const auto at = text.find("State changed from ");
            const auto slot = text.find(" on slot HDD");
            if (at != std::string::npos && slot != std::string::npos) {
                changes.push_back(text.substr(at + 19, slot - at - 19));
            }
        }
        return changes;
    }

    LogCapture log_;
};

TEST_F(SlotCheckTest, AFormatWaitsForTheCheckAndFindsTheSlotBusy) {
    STORAGE_SLOT_ID_LIST next = kNone;
    EXPECT_TRUE(EndWaitsForTheCheck([&] { Manager().BeginFormat(kHdd); },
                                    [&] { return Manager().EndFormat(kHdd, "fresh", false); }, next))
        << "the format did not wait for the check";
    EXPECT_EQ(next, kHdd);
    const std::vector<std::string> expected = {"-1 to 11", "11 to 4", "4 to 7", "7 to 11", "11 to 2"};
    EXPECT_EQ(DiskStateChanges(), expected) << "the check took the busy slot back, or the format failed";
    EXPECT_EQ(ChunkCount(kHdd), 0);
    EXPECT_EQ(Trim(SystemExec("e2label " + ShellQuote(RootPath("/dev/imghddp1")), {0})), "fresh");
    Manager().FlushRefresh();
}

// The remounts work from what the check found (the medium's device, here).
TEST_F(SlotCheckTest, AReadOnlyRemountWaitsForTheCheckAndCanBeUndone) {
    STORAGE_SLOT_ID_LIST next = kNone;
    EXPECT_TRUE(EndWaitsForTheCheck([&] { Manager().BeginReadOnly(kHdd); },
                                    [&] {
                                        Manager().SetReadOnly(kHdd);
                                        return kNone;
                                    },
                                    next))
        << "the remount did not wait for the check";
    EXPECT_EQ(State(kHdd), STORAGE_STATE_READ_ONLY);
    EXPECT_EQ(GetMountState(StorageManager::GetMountPath(kHdd)), MOUNT_STATE_READ_ONLY);
    EXPECT_EQ(Manager().SetReadWrite(kHdd), kHdd);
    EXPECT_EQ(State(kHdd), STORAGE_STATE_READY);
    const std::vector<std::string> expected = {"-1 to 11", "11 to 4", "4 to 1", "1 to 11", "11 to 2"};
    EXPECT_EQ(DiskStateChanges(), expected);
    Manager().FlushRefresh();
}

TEST_F(StorageManagerTest, WaitsEndWhenMetOrAfterTheirCount) {
    Start();
    const auto timed = [](const std::function<void()>& wait) {
        const auto begin = std::chrono::steady_clock::now();
        wait();
        return std::chrono::steady_clock::now() - begin;
    };
    // Met ones end before their count runs out: nothing open, at once (then sync).
    EXPECT_LT(timed([&] { Manager().WaitFilesClosed(kSd1, 30); }), 30s);
    EXPECT_GE(timed([&] { Manager().WaitChunkOpened(kSd1, 0, 1, 1); }), 1s);
    Manager().CommandCreate(Create(kSd1, 0, Name(0, "pcm16_0")), 0, 0);
    EXPECT_LT(timed([&] { Manager().WaitChunkOpened(kSd1, 0, 1, 30); }), 30s);
    EXPECT_GE(timed([&] { Manager().WaitChunkClosed(kSd1, 0, 1); }), 1s);
    // A wait that has begun ends with the close.
    std::atomic<pid_t> waiter{0};
    auto closed = std::async(std::launch::async, [&] {
        waiter = gettid();
        Manager().WaitChunkClosed(kSd1, 0, 60);
    });
    EXPECT_TRUE(WaitUntil([&] { return waiter != 0 && SleepsOnALock(waiter); })) << "the wait did not begin";
    Manager().CommandClose(Close(kSd1, 0, Name(0, "pcm16_0"), 10, 2.0, 1), 0);
    EXPECT_EQ(closed.wait_for(kEventMargin), std::future_status::ready);
    Manager().FlushRefresh();
}

TEST_F(StorageManagerTest, DiskTemperatureIsLoggedAndAboveEightyRaisesTheAlarm) {
    for (const int temperature : {80, 81}) {
        SCOPED_TRACE(temperature);
        manager_.reset();
        StorageRoot::SetUp();
        images_ = std::make_unique<storage_test::SlotImages>(std::array<int, 3>{48, 48, 48});
        auto slots = images_->MakeSlots();
        static_cast<storage_test::ImageMedium&>(*slots[kHdd]).temperature = temperature;
        LogCapture log;
        manager_ = std::make_shared<StorageManager>(std::move(slots), 1s);
        WaitUntil([&] { return log.Contains("OK_TEMPERATURE_HDD"); });
        EXPECT_EQ(Manager().GetTemperature(kHdd, true), temperature);
        EXPECT_EQ(std::get<0>(*TripleOf([&] { Manager().GetTemperature(kSd1, true); })), SOURCE_TEMPERATURE);
        manager_.reset();
        EXPECT_TRUE(log.Contains("@Temperature|" + std::to_string(OK_TEMPERATURE_HDD) + "|OK_TEMPERATURE_HDD|temperature=" +
                                 std::to_string(temperature) + " unix_time="));
        EXPECT_EQ(log.Contains("HIGHT_TEMPERATURE_HDD"), temperature > 80);
    }
}

}  // namespace
}  // namespace vorn
