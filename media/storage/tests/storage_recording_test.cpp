// A record channel's real "segmentation" element (live test sources, x264enc
// and mulawenc) recording 2 s chunks onto real images, its "create" and
// "close" messages forwarded in order to the storage manager as the media
// daemon does, and the recording switched between slots: the rows match the
// files exactly, and the chunks follow each other while the space refresh
// their closes asked for is held. Also shows the time from a chunk's close
// notice to the next chunk's create and the CPU the manager spends per chunk.

#include <gtest/gtest.h>
#include <gst/gst.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/testing/wait.h"
#include "media/storage/database_room.h"
#include "media/storage/storage_manager.h"
#include "plugins/segmentation/writers.h"
#include "recording_pipeline.h"
#include "slot_images.h"
#include "storage_fixture.h"
#include "storage_test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using segmentation::test::ElementMessage;
using segmentation::test::RecordingPipeline;
using storage_test::Query;
using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Hands the recorder's messages to the manager one after the other, on a
// thread of its own, as the media daemon's channel does: "create" with the
// channel's profile and importance, "close" as it comes.
class MessageForwarder {
public:
    explicit MessageForwarder(StorageManager& manager) : manager_(manager), thread_([this] { Run(); }) {}
    ~MessageForwarder() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Called on the streaming thread that posted the message.
    void Post(const ElementMessage& message) {
        if (message.name != "create" && message.name != "close") return;
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({message, Clock::now()});
        changed_.notify_all();
    }
    // Waits until every message so far was handled.
    void Drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }
    // Chunks the manager completed on the slot so far.
    int Completed(STORAGE_SLOT_ID_LIST slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        return completed_[slot];
    }
    // "create" or "close" messages handled for files on `path` so far.
    int Handled(const std::string& name, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_[{name, path}];
    }

    std::vector<std::string> failures;
    std::vector<double> close_to_create_ms;  // data file close notice -> next chunk's create entered
    double cpu_seconds = 0;
    int chunks_completed = 0;

private:
    struct Posted {
        ElementMessage message;
        Clock::time_point at;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Posted posted = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            Handle(posted);
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    void Handle(const Posted& posted) {
        const ElementMessage& message = posted.message;
        MapVariant map = message.name == "create" ? fixture::RecordProfile{}.ProfileKeys() : MapVariant{};
        for (const auto& [key, value] : message.numbers) map[key] = static_cast<long long>(value);
        for (const auto& [key, value] : message.texts) map[key] = value;
        const IdType channel = ParseChannelId(message.source);
        const double cpu = ThreadCpuSeconds();
        try {
            if (message.name == "create") {
                manager_.CommandCreate(map, channel, 2);
                const bool data_file = message.Text("file_name").find(".h264_") != std::string::npos &&
                                       message.Text("file_name").find(".index") == std::string::npos;
                if (data_file && last_close_) {
                    close_to_create_ms.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - *last_close_).count());
                    last_close_.reset();
                }
            } else {
                const int slot = manager_.CommandClose(map, static_cast<int>(channel));
                if (slot >= 0) {
                    ++chunks_completed;
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++completed_[static_cast<STORAGE_SLOT_ID_LIST>(slot)];
                }
                const std::string name = message.Text("file_name");
                if (name.find(".h264_") != std::string::npos && name.find(".index") == std::string::npos &&
                    message.Number("record_close") == 0) {
                    last_close_ = posted.at;
                }
            }
        } catch (...) {
            const ThrowType triple = ExceptionHandler(false);
            failures.push_back(message.ToString() + ": " + VariantToText(std::get<1>(triple)));
        }
        cpu_seconds += ThreadCpuSeconds() - cpu;
        std::lock_guard<std::mutex> lock(mutex_);
        ++handled_[{message.name, message.Text("file_path")}];
    }

    StorageManager& manager_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Posted> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<Clock::time_point> last_close_;
    std::map<STORAGE_SLOT_ID_LIST, int> completed_;
    std::map<std::pair<std::string, std::string>, int> handled_;
    std::thread thread_;
};

class StorageRecordingTest : public storage_test::StorageRoot {
protected:
    void SetUp() override {
        StorageRoot::SetUp();
        gst_init(nullptr, nullptr);
        SetStorageMinimumReserve(1 << 20);
    }
    void TearDown() override { SetStorageMinimumReserve(DefaultStorageMinimumReserve()); }
};

// Every chunk row of a slot is finished, names existing files whose sizes it
// holds, and every recorded file on the slot is named by a row; with
// `records`, every record is finished with the sums of its chunks.
void ExpectRowsMatchFiles(const std::string& mount, int minimum_chunks, bool records = true) {
    SCOPED_TRACE(mount);
    const std::string database = mount + "/storage.db";
    const auto chunks = Query(database,
                              "SELECT chunk_id, ifnull(chunk_finish,'open'), chunk_duration, chunk_video_file_name, "
                              "chunk_video_size, chunk_video_index_file_name, chunk_video_index_size, "
                              "chunk_audio_file_name, chunk_audio_size FROM chunk");
    EXPECT_GE(static_cast<int>(chunks.size()), minimum_chunks);
    std::set<std::string> named;
    for (const auto& row : chunks) {
        SCOPED_TRACE("chunk " + row[0]);
        EXPECT_EQ(row[1], "1");
        EXPECT_GE(std::stoi(row[2]), 1);
        for (int column = 3; column <= 7; column += 2) {
            ASSERT_NE(row[column], "NULL") << "a file name is missing";
            EXPECT_EQ(row[column + 1], std::to_string(storage_test::FileSize(mount + "/" + row[column]))) << row[column];
            named.insert(row[column]);
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(mount)) {
        const std::string name = entry.path().filename();
        if (name == "storage.db" || "/" + name == kDatabaseRoomFile || name == "lost+found" ||
            name.ends_with(".deleted")) {
            continue;
        }
        EXPECT_TRUE(named.count(name)) << name << " is not named by a row";
    }
    if (!records) return;
    EXPECT_EQ(Query(database,
                    "SELECT count(*) FROM record r WHERE record_finish IS NOT 1 OR record_size != (SELECT "
                    "total(chunk_video_size)+total(chunk_video_index_size)+total(chunk_audio_size) FROM chunk c WHERE "
                    "c.record_id=r.record_id) OR record_duration != (SELECT total(chunk_duration) FROM chunk c WHERE "
                    "c.record_id=r.record_id)")[0][0],
              "0");
}

TEST_F(StorageRecordingTest, RowsMatchTheRecordedFilesAcrossSlotSwitches) {
    storage_test::SlotImages images({64, 64, 64});
    StorageManager manager(images.MakeSlots(), 3600s);
    for (const auto slot : {STORAGE_SLOT_SD1, STORAGE_SLOT_SD2, STORAGE_SLOT_HDD}) {
        manager.InitSlot(slot);
        // The board's pause before each space refresh of a slot.
        manager.GetStorage(slot).SetAttemptPause(1000ms);
    }
    const std::string hdd = StorageManager::GetMountPath(STORAGE_SLOT_HDD);
    const std::string sd1 = StorageManager::GetMountPath(STORAGE_SLOT_SD1);
    {
        MessageForwarder forwarder(manager);
        // The refresh that a chunk's close asks for stops at the unused
        // card's storage.db until the recording is over: a create or close
        // that waited for it would hold the recording up for good.
        std::optional<FileLock> refreshHeld(std::in_place,
                                            StorageManager::GetMountPath(STORAGE_SLOT_SD2) + kStorageDatabaseFile);
        RecordingPipeline pipeline(segmentation::test::LiveChannelDescription(0, "h264", "mulaw", 8000),
                                   [&](const ElementMessage& message) { forwarder.Post(message); });
        pipeline.SetState(GST_STATE_PLAYING);
        pipeline.SendChannelEvent(0, segmentation::test::StorageChangeEvent(hdd));
        pipeline.SendChannelEvent(0, segmentation::test::RecordEnableEvent(2));
        ASSERT_TRUE(WaitUntil([&] { return forwarder.Completed(STORAGE_SLOT_HDD) >= 2; }))
            << "chunks on the disk while the refresh is held";
        // The slot changes under a running recording: the open files close
        // (ending the record on the disk) and the next ones go to the card.
        pipeline.SendChannelEvent(0, "storage_change_if, slot_mount_path_test=(string)\"" + hdd +
                                         "\", slot_mount_path=(string)\"" + sd1 + "\"");
        ASSERT_TRUE(WaitUntil([&] { return forwarder.Completed(STORAGE_SLOT_SD1) >= 2; }))
            << "chunks on the card while the refresh is held";
        pipeline.SendChannelEvent(0, segmentation::test::kRecordDisableEvent);
        forwarder.Drain();
        manager.WaitFilesClosed(STORAGE_SLOT_HDD, 20);
        manager.WaitFilesClosed(STORAGE_SLOT_SD1, 20);
        // A recording shorter than a second leaves no chunk behind: switched
        // off as soon as its first file is there.
        const int created = forwarder.Handled("create", sd1);
        pipeline.SendChannelEvent(0, segmentation::test::RecordEnableEvent(2));
        ASSERT_TRUE(WaitUntil([&] { return forwarder.Handled("create", sd1) > created; }));
        pipeline.SendChannelEvent(0, segmentation::test::kRecordDisableEvent);
        ASSERT_TRUE(WaitUntil([&] { return forwarder.Handled("close", sd1) == forwarder.Handled("create", sd1); }))
            << "the short recording's files closed";
        forwarder.Drain();
        manager.WaitFilesClosed(STORAGE_SLOT_SD1, 20);

        auto refreshed = std::async(std::launch::async, [&] { manager.FlushRefresh(); });
        EXPECT_EQ(refreshed.wait_for(200ms), std::future_status::timeout) << "no refresh was held";
        refreshHeld.reset();
        EXPECT_EQ(refreshed.wait_for(kEventMargin), std::future_status::ready) << "the held refresh did not end";
        pipeline.SetState(GST_STATE_NULL);
        forwarder.Drain();
        manager.FlushRefresh();

        for (const auto& failure : forwarder.failures) ADD_FAILURE() << failure;
        ASSERT_FALSE(forwarder.close_to_create_ms.empty());
        std::sort(forwarder.close_to_create_ms.begin(), forwarder.close_to_create_ms.end());
        const double median = forwarder.close_to_create_ms[forwarder.close_to_create_ms.size() / 2];
        const double worst = forwarder.close_to_create_ms.back();
        std::printf("close notice to next create: median %.1f ms, worst %.1f ms over %zu chunks; manager CPU per "
                    "completed chunk %.2f ms\n",
                    median, worst, forwarder.close_to_create_ms.size(),
                    1000.0 * forwarder.cpu_seconds / std::max(1, forwarder.chunks_completed));
        RecordProperty("close_to_create_median_ms", static_cast<int>(median));
        RecordProperty("close_to_create_worst_ms", static_cast<int>(worst));
    }
    ExpectRowsMatchFiles(hdd, 2);
    ExpectRowsMatchFiles(sd1, 2);
    // The short recording's files were marked deleted, and nothing names them.
    int marked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(sd1)) marked += entry.path().extension() == ".deleted";
    EXPECT_GE(marked, 1);
    EXPECT_EQ(manager.GetStorage(STORAGE_SLOT_HDD).GetParams().state, STORAGE_STATE_READY);
    EXPECT_EQ(manager.GetStorage(STORAGE_SLOT_SD1).GetParams().state, STORAGE_STATE_READY);
}

// Nothing moves the recording off a disk that runs out of room (no other
// slot, and no media daemon here to send it elsewhere): the write that would
// take the medium's last room fails and the medium is reported full; the
// chunk it cuts is closed with what reached the medium and listed finished
// with its duration, and its record is finished too. The recorder then waits
// for the next slot instead of trying the full disk again: at most one
// refused write per stream.
TEST_F(StorageRecordingTest, AChunkCutByAFullMediumIsListedWithItsFinishAndDuration) {
    storage_test::SlotImages images({0, 0, 64});
    // No blocks kept for the owner: the recorder's own writes fill the disk.
    SystemExec("tune2fs -m 0 " + ShellQuote(RootPath("/images/") + storage_test::kPartitions[2] + ".img"), {0});
    // A reserve far above what the foreign files leave: the disk is full and
    // its space freeing deletes no chunk.
    SetStorageMinimumReserve(32 << 20);
    StorageManager manager(images.MakeSlots(), 3600s);
    for (const auto slot : {STORAGE_SLOT_SD1, STORAGE_SLOT_SD2, STORAGE_SLOT_HDD}) manager.InitSlot(slot);
    const std::string hdd = StorageManager::GetMountPath(STORAGE_SLOT_HDD);
    // A few seconds of this recording fit beside foreign files.
    const std::string foreign = hdd + "/foreign";
    storage_test::FillLeaving(foreign, segmentation::kMediumKeptFreeBytes + (128 << 10));
    {
        MessageForwarder forwarder(manager);
        std::atomic<int> failed_writes{0};
        std::atomic<int> full_reports{0};
        RecordingPipeline pipeline(segmentation::test::LiveChannelDescription(0, "h264", "mulaw", 8000),
                                   [&](const ElementMessage& message) {
                                       if (message.name == "error") ++failed_writes;
                                       if (message.name == "medium_full" && message.Text("file_path") == hdd) {
                                           ++full_reports;
                                       }
                                       forwarder.Post(message);
                                   });
        pipeline.SetState(GST_STATE_PLAYING);
        pipeline.SendChannelEvent(0, segmentation::test::StorageChangeEvent(hdd));
        pipeline.SendChannelEvent(0, segmentation::test::RecordEnableEvent(300));
        EXPECT_TRUE(WaitUntil([&] { return failed_writes > 0 && full_reports > 0; }, 120s)) << "the disk never filled";
        // The recorder's old way: the next chunk on the full disk a second later.
        EXPECT_TRUE(HoldsThroughout([&] { return failed_writes <= 2; }, 3s))
            << failed_writes << " writes refused on the full disk";
        pipeline.SendChannelEvent(0, segmentation::test::kRecordDisableEvent);
        forwarder.Drain();
        manager.WaitFilesClosed(STORAGE_SLOT_HDD, 20);
        pipeline.SetState(GST_STATE_NULL);
        forwarder.Drain();
        manager.FlushRefresh();
        for (const auto& failure : forwarder.failures) ADD_FAILURE() << failure;
    }
    EXPECT_GE(std::stoi(Query(hdd + "/storage.db",
                              "SELECT count(*) FROM chunk WHERE chunk_finish=1 AND chunk_duration>=2")[0][0]),
              1)
        << "the cut chunk is not listed";
    std::filesystem::remove_all(foreign);
    ExpectRowsMatchFiles(hdd, 1);
}

}  // namespace
}  // namespace vorn
