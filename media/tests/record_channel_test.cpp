// The record channel on real pipelines: recording into chunk files on real
// ext4 images with their storage.db rows, the storage and detector events,
// element messages, and the live RTSP stream read by real RTSP clients.

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/gstreamer/gstreamer_element.h"
#include "common/paths.h"
#include "common/testing/board_root.h"
#include "common/testing/child_process.h"
#include "common/testing/log_capture.h"
#include "common/testing/loopback_port.h"
#include "media/channels/channel_events.h"
#include "media/channels/channel_messages.h"
#include "media/channels/channels_manager.h"
#include "media/channels/video_channel_source.h"
#include "media/storage/storage_database.h"
#include "media/storage/storage_manager.h"
#include "media/tests/media_pipeline_fixture.h"
#include "media/watch_bus.h"
#include "slot_images.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ErrorOf;
using test::FindElement;
using test::PadFlow;
using test::SetRows;
using test::WaitUntil;

// ---------------------------------------------------------------- pure parts

Variant RuleRow(long long timer, long long audio, long long video, long long enable) {
    return MapVariant{{kRecordTimerState, timer},
                      {kRecordAudioActivityDetectorState, audio},
                      {kRecordVideoActivityDetectorState, video},
                      {kRecordEnable, enable}};
}

TEST(RecordRule, ActiveTriggersOrTheOperatorSwitchRecordingOn) {
    struct Case {
        long long timer, audio, video, enable;
        bool records;
    };
    for (const Case& c : {Case{0, 0, 0, 0, false}, Case{1, 1, 1, 0, false}, Case{2, 0, 0, 0, true},
                          Case{0, 2, 0, 0, true}, Case{0, 0, 2, 0, true}, Case{0, 0, 0, 1, true},
                          Case{3, 3, 3, 0, false}, Case{2, 2, 2, 1, true}}) {
        SCOPED_TRACE(testing::Message() << c.timer << c.audio << c.video << c.enable);
        EXPECT_EQ(RecordRuleHolds(RuleRow(c.timer, c.audio, c.video, c.enable)), c.records);
    }
    EXPECT_THROW(RecordRuleHolds(RuleRow(0, 0, 0, 2)), FindException) << "record_enable is 0 or 1";
    EXPECT_THROW(RecordRuleHolds(MapVariant{{kRecordEnable, 1LL}}), FindException) << "a row without the states";
}

std::string Text(const StructurePtr& structure) {
    if (!structure) return "(none)";
    gchar* text = gst_structure_to_string(structure.get());
    std::string result = text;
    g_free(text);
    return result;
}

TEST(StorageEvents, EachSlotChangeMakesItsEvent) {
    gst_init(nullptr, nullptr);
    const std::string sd1 = StorageManager::GetMountPath(STORAGE_SLOT_SD1);
    const std::string sd2 = StorageManager::GetMountPath(STORAGE_SLOT_SD2);
    const std::string hdd = StorageManager::GetMountPath(STORAGE_SLOT_HDD);
    struct Case {
        STORAGE_SLOT_ID_LIST from, to;
        std::string expected;
    };
    for (const Case& c : {
             Case{STORAGE_SLOT_NONE, STORAGE_SLOT_NONE, "storage_clear;"},
             Case{STORAGE_SLOT_SD2, STORAGE_SLOT_NONE, "storage_clear_if, slot_mount_path_test=(string)" + sd2 + ";"},
             Case{STORAGE_SLOT_NONE, STORAGE_SLOT_HDD,
                  "storage_change, slot_id=(int)2, slot_mount_path=(string)" + hdd + ";"},
             Case{STORAGE_SLOT_SD1, STORAGE_SLOT_HDD,
                  "storage_change_if, slot_id=(int)2, slot_mount_path_test=(string)" + sd1 +
                      ", slot_mount_path=(string)" + hdd + ";"},
         }) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        EXPECT_EQ(Text(StorageChangeIfEvent(c.from, c.to)), c.expected);
    }
    EXPECT_EQ(Text(StorageChangeEvent(STORAGE_SLOT_NONE)), "storage_clear;");
    EXPECT_EQ(Text(StorageChangeEvent(STORAGE_SLOT_SD1)),
              "storage_change, slot_id=(int)0, slot_mount_path=(string)" + sd1 + ";");
    EXPECT_EQ(Text(StorageClearIfEvent(STORAGE_SLOT_NONE)), "(none)");
    EXPECT_EQ(Text(RecordStateEvent(true, 300)), "record_state_enable, state_enable=(int)1, max_duration=(int)300;");
    EXPECT_EQ(Text(RecordStateEvent(false, 300)), "record_state_enable, state_enable=(int)0;");
}

TEST(MotionZone, PercentagesScaleToThePictureAndTruncate) {
    // 720 x 576 with x 10, y 20, width 50, height 50.
    EXPECT_EQ(ZonePixels(720, 10), 72);
    EXPECT_EQ(ZonePixels(576, 20), 115);
    EXPECT_EQ(ZonePixels(720, 50), 360);
    EXPECT_EQ(ZonePixels(576, 50), 288);
    EXPECT_EQ(ZonePixels(576, 100), 576);
    EXPECT_EQ(ZonePixels(576, 0), 0);
}

TEST(SessionTable, StartReplacesAndStopOfAnUnknownSessionChangesNothing) {
    SessionTable table;
    table.Start("b", 5, 6);
    table.Start("a", 1, 2);
    table.Start("b", 7, 8);
    table.Stop("zzz");
    const VectorVariant list = table.Report().get<MapVariant>().at(kRecordChannelSessions).get<VectorVariant>();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(GetStringField(kRecordChannelSession, list[0], WHERE), "a");
    EXPECT_EQ(GetStringField(kRecordChannelSession, list[1], WHERE), "b");
    EXPECT_EQ(GetInt64Field(kRecordChannelTimeVideo, list[1], 0, 100, WHERE), 7);
    EXPECT_EQ(GetInt64Field(kRecordChannelTimeAudio, list[1], 0, 100, WHERE), 8);
    table.Stop("a");
    table.Stop("b");
    EXPECT_TRUE(table.Report().get<MapVariant>().at(kRecordChannelSessions).get<VectorVariant>().empty());
}

// ----------------------------------------------------------- real pipelines


// Rows of a storage.db query, each cell as text; waits for the daemon's writers.
std::vector<std::vector<std::string>> Query(const std::string& database, const std::string& sql) {
    sqlite3* connection = nullptr;
    sqlite3_stmt* statement = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(connection, 5000) != SQLITE_OK ||
        sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(connection);
        sqlite3_close(connection);
        throw std::runtime_error(sql + ": " + message);
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            row.emplace_back(text != nullptr ? text : "NULL");
        }
        rows.push_back(std::move(row));
    }
    const std::string message = sqlite3_errmsg(connection);
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    if (step != SQLITE_DONE) throw std::runtime_error(sql + ": " + message);
    return rows;
}

// The record and chunk rows of a storage.db, for a failure's message.
std::string Dump(const std::string& database) {
    std::string text;
    for (const char* sql : {"SELECT * FROM record", "SELECT chunk_id, record_id, chunk_duration, chunk_finish FROM chunk"}) {
        for (const auto& row : Query(database, sql)) {
            for (const auto& cell : row) text += cell + "|";
            text += "\n";
        }
    }
    return text;
}

// The element messages of the pipeline, each channel's in order on a thread
// of its own, into the channels manager, as the daemon hands them on.
class MessageRelay : public PipelineListener {
public:
    explicit MessageRelay(std::function<ChannelsManager*()> manager)
        : queues_([this, manager](long long id, const std::string& text) {
              {
                  std::unique_lock<std::mutex> lock(gateMutex_);
                  gateChanged_.wait(lock, [this] { return !held_; });
              }
              if (ChannelsManager* channels = manager()) channels->PushMessage(id, text);
          }) {}
    ~MessageRelay() override { Release(); }
    // Messages wait (as behind a slow medium) until released.
    void Hold() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(gateMutex_);
            held_ = false;
        }
        gateChanged_.notify_all();
    }
    void OnPipelineError() override { ++errors; }
    void OnElementMessage(long long channelId, const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(text);
        }
        queues_.Push(channelId, text);
    }
    void WaitIdle() { queues_.WaitIdle(); }
    int Count(const std::string& prefix, const std::string& containing = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(texts_.begin(), texts_.end(), [&](const std::string& text) {
            return text.rfind(prefix, 0) == 0 && text.find(containing) != std::string::npos;
        }));
    }
    // Messages of that name about files on the mount point `path`.
    int CountOn(const std::string& name, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto onPath = [&](const std::string& text) {
            for (const std::string& field : {"file_path=(string)" + path, "file_path=(string)\"" + path + "\""}) {
                const auto at = text.find(field);
                // The field ends with the path: the next is the next field, or the end.
                if (at != std::string::npos && (at + field.size() == text.size() ||
                                                std::string(",; ").find(text[at + field.size()]) != std::string::npos)) {
                    return true;
                }
            }
            return false;
        };
        return static_cast<int>(std::count_if(texts_.begin(), texts_.end(), [&](const std::string& text) {
            return text.rfind(name + ",", 0) == 0 && onPath(text);
        }));
    }
    std::atomic<int> errors{0};

private:
    // Before the queues: their threads wait on the gate until they end.
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool held_ = false;
    ChannelMessageQueues queues_;
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class RecordChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        setenv("VORN_RTSPSINK_ADDRESS", "127.0.0.1", 1);
    }

    void SetUp() override {
        // VORN_TEST_LOG=1 shows the system's log lines while a test is looked into.
        if (std::getenv("VORN_TEST_LOG") != nullptr) {
            SetLogSink([](int, const std::string& line) { std::fprintf(stderr, "log: %s\n", line.c_str()); });
        }
        LayOutBoard();
        // Small images: the minimum reserve of the board would make them full.
        SetStorageMinimumReserve(1 << 20);
        std::filesystem::remove(RootPath("/proc/mounts"));  // the images' layout links it again
        images_ = std::make_unique<storage_test::SlotImages>(imageMegabytes_);
        test::EnableFactoryChannels();
        SetRows(kRecordChannelList, "max_duration=2, record_importance=7");
        // The factory's detectors stay quiet: no messages beside the chunks'.
        SetRows(kVideoSourceList, "video_activity_detector_enable=0");
        SetRows(kAudioSourceList, "audio_activity_detector_enable=0");
        SetRows(kStreamList, "stream_enable=0");
        storage_ = std::make_shared<StorageManager>(images_->MakeSlots(), 3600s);
        for (const auto slot : {STORAGE_SLOT_SD1, STORAGE_SLOT_SD2, STORAGE_SLOT_HDD}) storage_->InitSlot(slot);
    }

    void TearDown() override {
        Drop();
        if (storage_) storage_->FlushRefresh();
        storage_.reset();
        images_.reset();
        SetStorageMinimumReserve(DefaultStorageMinimumReserve());
    }

    void Build() {
        pipeline_ = std::make_unique<PipelineElement>("pipeline");
        relay_ = std::make_unique<MessageRelay>([this] { return manager_.get(); });
        watch_ = std::make_unique<WatchID>(pipeline_.get(), relay_.get());
        ChannelsManager::Hooks hooks;
        hooks.storage = storage_;
        hooks.chooseSlot = [this](const std::function<void(STORAGE_SLOT_ID_LIST)>& send) {
            const STORAGE_SLOT_ID_LIST slot = startOn_ != STORAGE_SLOT_NONE ? startOn_ : storage_->SelectSlot();
            send(slot);
            return slot;
        };
        hooks.eventQueued = [this] { ++eventsQueued_; };
        manager_ = std::make_unique<ChannelsManager>(pipeline_.get(), hooks);
        ASSERT_TRUE(pipeline_->SetState(GST_STATE_PLAYING));
    }
    void Drop() {
        // The channels stop while their files' messages still reach them.
        if (manager_) {
            for (const IdType id : manager_->ChannelIds()) manager_->StopChannel(id);
        }
        if (relay_) relay_->WaitIdle();
        manager_.reset();
        watch_.reset();
        relay_.reset();
        pipeline_.reset();
    }
    GstElement* Pipeline() { return pipeline_->GetElement(); }
    bool Exists(const std::string& name) { return test::ElementExists(Pipeline(), name); }
    Channel& Channel0() { return manager_->ChannelOf(0); }
    std::string Database(STORAGE_SLOT_ID_LIST slot) {
        return StorageManager::GetMountPath(slot) + kStorageDatabaseFile;
    }
    int Rows(STORAGE_SLOT_ID_LIST slot, const std::string& sql) {
        return std::stoi(Query(Database(slot), sql).at(0).at(0));
    }
    // Seconds of pictures in the slot's newest chunk, by its index file.
    long long NewestSeconds(STORAGE_SLOT_ID_LIST slot) {
        const auto rows = Query(Database(slot), "SELECT chunk_video_index_file_name FROM chunk ORDER BY chunk_id DESC");
        if (rows.empty() || rows[0][0] == "NULL") return 0LL;
        const long long size = storage_test::FileSize(StorageManager::GetMountPath(slot) + "/" + rows[0][0]);
        return size > 0 ? (size - 1) / 5 / 25 : 0LL;
    }

    // The media in the slots (megabytes; 0: none): SD1 and the disk.
    std::array<int, 3> imageMegabytes_{64, 0, 64};
    // The slot a channel starts on; NONE: the one the selection chooses.
    STORAGE_SLOT_ID_LIST startOn_ = STORAGE_SLOT_NONE;
    std::unique_ptr<storage_test::SlotImages> images_;
    std::shared_ptr<StorageManager> storage_;
    std::unique_ptr<PipelineElement> pipeline_;
    std::unique_ptr<MessageRelay> relay_;
    std::unique_ptr<WatchID> watch_;
    std::unique_ptr<ChannelsManager> manager_;
    std::atomic<int> eventsQueued_{0};
};

// The pictures that had passed an element's pad when the element first posted
// a message of a name, counted on the posting thread (so that no other
// thread's pace enters the count); -1 before.
class PicturesAtMessage {
public:
    PicturesAtMessage(GstElement* pipeline, const PadFlow& frames, std::string name)
        : bus_(gst_element_get_bus(pipeline)), frames_(frames), name_(std::move(name)) {
        gst_bus_enable_sync_message_emission(bus_);
        handler_ = g_signal_connect(bus_, "sync-message::element", G_CALLBACK(Seen), this);
    }
    ~PicturesAtMessage() {
        g_signal_handler_disconnect(bus_, handler_);
        gst_bus_disable_sync_message_emission(bus_);
        gst_object_unref(bus_);
    }
    PicturesAtMessage(const PicturesAtMessage&) = delete;
    PicturesAtMessage& operator=(const PicturesAtMessage&) = delete;

    int Count() const { return count_.load(); }

private:
    static void Seen(GstBus*, GstMessage* message, gpointer data) {
        auto* self = static_cast<PicturesAtMessage*>(data);
        if (!gst_message_has_name(message, self->name_.c_str())) return;
        int none = -1;
        self->count_.compare_exchange_strong(none, self->frames_.Buffers());
    }

    GstBus* bus_;
    const PadFlow& frames_;
    const std::string name_;
    gulong handler_ = 0;
    std::atomic<int> count_{-1};
};

// Every chunk row of the slot is finished and names files of the sizes it
// holds; every record is finished.
void ExpectFinishedRowsMatchFiles(const std::string& mount) {
    SCOPED_TRACE(mount);
    const auto chunks = Query(
        mount + kStorageDatabaseFile,
        "SELECT chunk_id, ifnull(chunk_finish,'open'), chunk_video_file_name, chunk_video_size, "
        "chunk_video_index_file_name, chunk_video_index_size, chunk_audio_file_name, chunk_audio_size FROM chunk");
    EXPECT_FALSE(chunks.empty());
    for (const auto& row : chunks) {
        SCOPED_TRACE("chunk " + row[0]);
        EXPECT_EQ(row[1], "1");
        for (int column = 2; column <= 6; column += 2) {
            ASSERT_NE(row[column], "NULL");
            EXPECT_EQ(row[column + 1], std::to_string(std::filesystem::file_size(mount + "/" + row[column])));
        }
    }
    EXPECT_EQ(Query(mount + kStorageDatabaseFile,
                                  "SELECT count(*) FROM record WHERE record_finish IS NOT 1")[0][0],
              "0");
}

TEST_F(RecordChannel, RecordEnableWritesChunksWithRowsAndStopFinishesTheRecord) {
    SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    const auto start = Clock::now();
    manager_->StartChannel(0);
    EXPECT_TRUE(Channel0().IsRecording());
    std::cout << "the start returned after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms"
              << std::endl;
    // The start returns once the first chunk is open, all three files of it.
    EXPECT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk"), 1) << "the first chunk on the disk";
    EXPECT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_video_file_name IS NOT NULL AND "
                                     "chunk_video_index_file_name IS NOT NULL AND chunk_audio_file_name IS NOT NULL"),
              1)
        << "the start returned before the chunk's files were open";
    EXPECT_NE(Sql(kConfigDatabasePath, "SELECT record_channel_time_start FROM record_channel_list WHERE "
                                       "record_channel_id=0"),
              "0");
    // A few chunks of 2 s.
    EXPECT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_finish=1") >= 2; },
                          30s));

    SetRows(kRecordChannelList, "record_enable=0", "record_channel_id=0");
    EXPECT_TRUE(manager_->UpdateChannel(0));
    EXPECT_FALSE(Channel0().IsRecording());
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT record_channel_time_start FROM record_channel_list WHERE "
                                       "record_channel_id=0"),
              "0");
    EXPECT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM record WHERE record_finish=1") == 1; },
                          20s));
    relay_->WaitIdle();
    storage_->FlushRefresh();
    ExpectFinishedRowsMatchFiles(StorageManager::GetMountPath(STORAGE_SLOT_HDD));
    EXPECT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM record"), 1);
    EXPECT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_importance != 7"), 0)
        << "the channel's record importance";
    // The record carries the channel's profile.
    const auto profile = Query(Database(STORAGE_SLOT_HDD),
                               "SELECT v.video_codec, v.video_framerate, a.audio_codec, a.audio_channel_count FROM "
                               "video_profile v, audio_profile a");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0], (std::vector<std::string>{"h264", "25", "pcm16", "1"}));
    EXPECT_EQ(Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk"), 0);
    EXPECT_EQ(Channel0().RecordQueueDrops(), 0u);
}

TEST_F(RecordChannel, ATriggerStartsRecordingAndTheUpdateAfterItsEndStopsIt) {
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    EXPECT_FALSE(Channel0().IsRecording()) << "nothing asks for recording";
    EXPECT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk"), 0);
    EXPECT_TRUE(manager_->StartRecord(0));
    // A whole chunk: a record of less than a second is not kept.
    EXPECT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_finish=1") >= 1; }));
    // Still asked for by the timer: an update keeps recording.
    SetRows(kRecordChannelList, "record_timer_state=2", "record_channel_id=0");
    EXPECT_TRUE(manager_->UpdateChannel(0));
    EXPECT_TRUE(Channel0().IsRecording());
    // The timer ended (state 1 does not count).
    SetRows(kRecordChannelList, "record_timer_state=1", "record_channel_id=0");
    EXPECT_TRUE(manager_->UpdateChannel(0));
    EXPECT_FALSE(Channel0().IsRecording());
    EXPECT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM record WHERE record_finish=1") == 1; }));
    EXPECT_FALSE(manager_->StartRecord(1)) << "channel 1 is not built";
}

// Counts the record events that reached a recorder pad.
class RecordEvents {
public:
    RecordEvents(GstElement* bin, const std::string& pad) {
        GstElement* recorder = FindElement(bin, "segmentation_ch_id_0");
        pad_ = gst_element_get_static_pad(recorder, pad.c_str());
        gst_object_unref(recorder);
        id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, Seen, this, nullptr);
    }
    ~RecordEvents() {
        gst_pad_remove_probe(pad_, id_);
        gst_object_unref(pad_);
    }
    int Count() const { return count_.load(); }

private:
    static GstPadProbeReturn Seen(GstPad*, GstPadProbeInfo* info, gpointer data) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM && gst_event_has_name(event, "record_state_enable")) {
            ++static_cast<RecordEvents*>(data)->count_;
        }
        return GST_PAD_PROBE_OK;
    }
    GstPad* pad_ = nullptr;
    gulong id_ = 0;
    std::atomic<int> count_{0};
};

// Several records in a row, each chunk's "close" handled before the next
// file's "create": every record keeps its chunks and ends finished, none is
// cut into pieces by a late close.
TEST_F(RecordChannel, RecordsInQuickSuccessionKeepTheirChunks) {
    SetRows(kRecordChannelList, "max_duration=1", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    constexpr int kRecords = 3;
    const RecordEvents video(Pipeline(), "h264_0");
    const RecordEvents audio(Pipeline(), "pcm16_0");
    for (int record = 1; record <= kRecords; ++record) {
        // The stop before has reached the recorder on both its pads: the
        // audio's latency is longer than the video's.
        ASSERT_TRUE(WaitUntil([&] { return video.Count() == audio.Count(); }));
        const std::string earlier = std::to_string(Rows(STORAGE_SLOT_HDD, "SELECT ifnull(max(record_id), 0) FROM record"));
        ASSERT_TRUE(manager_->StartRecord(0));
        ASSERT_TRUE(WaitUntil([&] {
            return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE record_id > " + earlier +
                                              " AND chunk_finish=1") >= 2;
        }, 60s)) << "record " << record << "\n" << Dump(Database(STORAGE_SLOT_HDD));
        SetRows(kRecordChannelList, "record_enable=0", "record_channel_id=0");
        ASSERT_TRUE(manager_->UpdateChannel(0));
        ASSERT_TRUE(WaitUntil([&] {
            return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM record WHERE record_finish=1") == record;
        })) << Dump(Database(STORAGE_SLOT_HDD));
    }
    relay_->WaitIdle();
    storage_->FlushRefresh();
    EXPECT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM record"), kRecords);
    EXPECT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM record r WHERE (SELECT count(*) FROM chunk c WHERE "
                                     "c.record_id=r.record_id) < 2"),
              0)
        << "every record holds its chunks";
    ExpectFinishedRowsMatchFiles(StorageManager::GetMountPath(STORAGE_SLOT_HDD));
}

TEST_F(RecordChannel, AStorageChangeMovesTheNextFilesAndFinishesTheOldRecord) {
    SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    ASSERT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk"), 1);
    // A whole chunk on the disk first: a record of less than a second is not kept.
    ASSERT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_finish=1") >= 1; }));
    // The disk leaves: the recorder follows to the card only if it still writes to the disk.
    manager_->ChangeStorageIf(STORAGE_SLOT_SD2, STORAGE_SLOT_SD1);
    manager_->ChangeStorageIf(STORAGE_SLOT_HDD, STORAGE_SLOT_SD1);
    EXPECT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk") >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM record WHERE record_finish=1") == 1; }));
    const int onDisk = Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk");
    EXPECT_TRUE(HoldsThroughout([&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk") == onDisk; }, 3s))
        << "nothing more on the disk";
    // A clear of a slot the recorder does not write to changes nothing.
    manager_->ChangeStorageIf(STORAGE_SLOT_HDD, STORAGE_SLOT_NONE);
    const int onCard = Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk");
    EXPECT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk") > onCard; }, 20s));

    manager_->StopChannel(0);
    relay_->WaitIdle();
    storage_->FlushRefresh();
    ExpectFinishedRowsMatchFiles(StorageManager::GetMountPath(STORAGE_SLOT_HDD));
    ExpectFinishedRowsMatchFiles(StorageManager::GetMountPath(STORAGE_SLOT_SD1));
}

// A stop waits for its last chunks to close. Meanwhile a storage event is
// served at once, and nothing switches recording on again.
TEST_F(RecordChannel, AStorageEventDuringASlowStopIsServedAtOnce) {
    SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    ASSERT_TRUE(Channel0().IsRecording());
    // A whole chunk first: a record of less than a second is not kept.
    ASSERT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_finish=1") >= 1; }));
    const RecordEvents recordEvents(Pipeline(), "h264_0");
    const int before = recordEvents.Count();
    // The chunk's close cannot reach the storage manager: the stop waits.
    relay_->Hold();
    auto stop = std::async(std::launch::async, [&] { manager_->StopChannel(0); });
    EXPECT_TRUE(WaitUntil([&] { return recordEvents.Count() > before; })) << "recording switched off";
    const auto asked = Clock::now();
    auto change = std::async(std::launch::async, [&] { manager_->ChangeStorage(STORAGE_SLOT_SD1); });
    // The stop waits until the test lets the relay go: the event is served
    // before the stop ends, or not at all.
    const bool served = change.wait_for(kEventMargin) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    if (served) {
        EXPECT_FALSE(manager_->StartRecord(0)) << "a stopping channel starts nothing";
        EXPECT_FALSE(manager_->UpdateChannel(0));
        EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "the stop still waits for its chunk";
    }
    relay_->Release();
    stop.get();
    change.get();
    std::cout << "storage event during the stop served after " << took.count() << " ms" << std::endl;
    EXPECT_TRUE(served) << "the storage event waited for the stop";
    EXPECT_FALSE(Channel0().IsBuilt());
    EXPECT_FALSE(Channel0().IsRecording());
    relay_->WaitIdle();
    storage_->FlushRefresh();
    ExpectFinishedRowsMatchFiles(StorageManager::GetMountPath(STORAGE_SLOT_HDD));
}

// The disk is pulled while the channel records on it: the recorder leaves it
// at once, recording goes on on the card within seconds, and nothing is
// written into the disk's bare mount point.
TEST_F(RecordChannel, APulledMediumIsLeftAtOnceAndNothingLandsInItsMountPoint) {
    SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    ASSERT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_finish=1") >= 1; }));
    const std::string disk = StorageManager::GetMountPath(STORAGE_SLOT_HDD);
    const int onCard = Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk");

    // The board's pause before each look at a slot; a chunk boundary falls in it.
    storage_->GetStorage(STORAGE_SLOT_HDD).SetAttemptPause(2s);
    std::filesystem::remove(RootPath("/dev/imghddp1"));  // the disk is pulled
    const auto pulled = Clock::now();
    // As the disk's presence thread serves its event.
    const STORAGE_SLOT_ID_LIST next = storage_->RecheckSlot(
        STORAGE_SLOT_HDD, [&] { manager_->ChangeStorageIf(STORAGE_SLOT_HDD, STORAGE_SLOT_NONE); });
    // Told to leave, the recorder closes every file it has on the disk before
    // it is told where to go on; one that did not leave keeps them open.
    EXPECT_TRUE(WaitUntil([&] { return relay_->CountOn("close", disk) == relay_->CountOn("create", disk); }))
        << "the recorder did not leave the pulled disk: " << relay_->CountOn("create", disk) << " files opened there, "
        << relay_->CountOn("close", disk) << " closed";
    manager_->ChangeStorage(next);
    EXPECT_EQ(next, STORAGE_SLOT_SD1);
    ASSERT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk") > onCard; }, 20s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pulled);
    std::cout << "recording on the card " << took.count() << " ms after the pull" << std::endl;
    // Two more chunk boundaries (chunks of 2 s) with the disk's mount point bare.
    const int landed = Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk");
    ASSERT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk") >= landed + 2; }));
    std::string left;
    for (const auto& entry : std::filesystem::directory_iterator(disk)) left += entry.path().filename().string() + " ";
    EXPECT_EQ(left, "") << "written into the bare mount point";

    manager_->StopChannel(0);
    relay_->WaitIdle();
    storage_->FlushRefresh();
    ExpectFinishedRowsMatchFiles(StorageManager::GetMountPath(STORAGE_SLOT_SD1));
}

// A foreign file leaves the disk less than its reserve while the channel
// records on it, with nothing it may delete. The next space pass reports
// the disk full and the recording moves to the card at once, long before
// the open chunk's own end; with the room still left, no write fails.
TEST_F(RecordChannel, ASpacePassLeavesADiskBelowItsReserveBeforeAnyWriteFails) {
    SetRows(kRecordChannelList, "record_enable=1, max_duration=300", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    ASSERT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_finish IS NOT 1"), 1);
    // Seconds on the disk first: a chunk of less than a second is not kept.
    ASSERT_TRUE(WaitUntil([&] { return NewestSeconds(STORAGE_SLOT_HDD) >= 2; }));
    const std::string disk = StorageManager::GetMountPath(STORAGE_SLOT_HDD);
    // A reserve above what the foreign files leave (the image is small);
    // the room left still holds minutes of this recording.
    SetStorageMinimumReserve(24 << 20);
    storage_test::FillLeaving(disk + "/foreign", 8 << 20);
    const int onCard = Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk");

    // As the space thread's pass.
    manager_->ChangeStorage(storage_->SpacePass(
        [&](STORAGE_SLOT_ID_LIST slot) { manager_->ChangeStorageIf(slot, STORAGE_SLOT_NONE); }));
    EXPECT_EQ(storage_->GetStorage(STORAGE_SLOT_HDD).GetParams().state, STORAGE_STATE_FULL);
    EXPECT_TRUE(WaitUntil([&] { return Rows(STORAGE_SLOT_SD1, "SELECT count(*) FROM chunk") > onCard; }, 60s))
        << "recording did not move to the card";
    EXPECT_TRUE(WaitUntil(
        [&] { return Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_finish IS NOT 1") == 0; }, 60s))
        << "the chunk on the disk is still open";
    EXPECT_TRUE(WaitUntil([&] { return NewestSeconds(STORAGE_SLOT_SD1) >= 2; }));

    manager_->StopChannel(0);
    relay_->WaitIdle();
    storage_->FlushRefresh();
    EXPECT_EQ(relay_->Count("error"), 0) << "a write failed";
    ExpectFinishedRowsMatchFiles(disk);
    ExpectFinishedRowsMatchFiles(StorageManager::GetMountPath(STORAGE_SLOT_SD1));
}

// As the media daemon: recording leaves each slot the storage manager says
// it must leave (a refused chunk, a medium without room), away from the
// element-message thread, once `first` (when given) has come about.
class DaemonLeaves {
public:
    DaemonLeaves(StorageManager& storage, ChannelsManager& channels, std::function<void()> first = {})
        : storage_(storage) {
        storage_.SetRefusalListener([this, &channels, first](STORAGE_SLOT_ID_LIST slot) {
            std::lock_guard<std::mutex> lock(mutex_);
            moves_.push_back(std::async(std::launch::async, [this, &channels, first, slot] {
                if (first) first();
                channels.ChangeStorageIf(slot, storage_.SelectSlotLeaving(slot));
            }));
        });
    }
    ~DaemonLeaves() { Finish(); }
    DaemonLeaves(const DaemonLeaves&) = delete;
    DaemonLeaves& operator=(const DaemonLeaves&) = delete;

    // Whether the first leave has been sent to the channels.
    bool FirstSent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !moves_.empty() && moves_.front().wait_for(0s) == std::future_status::ready;
    }
    // Waits for the leaves under way; no more are made.
    void Finish() {
        storage_.SetRefusalListener(nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& move : moves_) move.wait();
    }

private:
    StorageManager& storage_;
    std::mutex mutex_;
    std::vector<std::future<void>> moves_;
};

// A foreign file takes the disk's room while the channel records on it,
// leaving none at all or a few seconds of this recording, with nothing the
// disk may delete. The first write that finds no room is the last one on the
// disk: its chunk is closed and listed with what reached the disk, its record
// is finished, and the recording goes on on the card, as the media daemon
// moves it (storage_refresh's listener). No stream has a second write
// refused, and the disk never takes a chunk again.
class RecordChannelOnAFullDisk : public RecordChannel, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(RecordChannelOnAFullDisk, TheFirstWriteWithoutRoomMovesTheRecordingToTheCard) {
    SetRows(kRecordChannelList, "record_enable=1, max_duration=300", "record_channel_id=0");
    Build();
    DaemonLeaves leaves(*storage_, *manager_);
    const std::string disk = StorageManager::GetMountPath(STORAGE_SLOT_HDD);
    const std::string card = StorageManager::GetMountPath(STORAGE_SLOT_SD1);
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    // Seconds on the disk first: a chunk of less than a second is not kept.
    ASSERT_TRUE(WaitUntil([&] { return NewestSeconds(STORAGE_SLOT_HDD) >= 2; }));
    LogCapture log;
    // A reserve above what the foreign files leave (the image is small).
    SetStorageMinimumReserve(24 << 20);
    storage_test::FillLeaving(disk + "/foreign", GetParam());

    EXPECT_TRUE(WaitUntil([&] { return NewestSeconds(STORAGE_SLOT_SD1) >= 2; }, 120s))
        << "recording did not move to the card";
    EXPECT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk WHERE chunk_finish IS NOT 1"), 0)
        << "the chunk cut on the disk is still open";
    manager_->StopChannel(0);
    relay_->WaitIdle();
    leaves.Finish();
    storage_->FlushRefresh();

    for (const char* stream : {".h264_0", ".pcm16_0"}) {
        EXPECT_LE(relay_->Count("error", stream), 1) << stream << ": more than one write refused";
    }
    EXPECT_GE(relay_->Count("medium_full"), 1);
    EXPECT_EQ(Rows(STORAGE_SLOT_HDD, "SELECT count(*) FROM chunk"), 1) << "the full disk took another chunk";
    EXPECT_EQ(storage_->GetStorage(STORAGE_SLOT_HDD).GetParams().state, STORAGE_STATE_FULL);
    EXPECT_FALSE(log.Contains("from 8 to 3 on slot HDD")) << "the disk's state went back and forth";
    ExpectFinishedRowsMatchFiles(disk);
    ExpectFinishedRowsMatchFiles(card);
}

INSTANTIATE_TEST_SUITE_P(Room, RecordChannelOnAFullDisk, ::testing::Values(0, 2 << 20),
                         [](const ::testing::TestParamInfo<uint64_t>& room) {
                             return room.param == 0 ? std::string("NoneLeft") : std::string("TwoMegabytesLeft");
                         });

// Both cards in, no disk, chunks of five minutes: a chunk ends early only
// because its card is left. The channel records on one card, and the next
// chunk is already sent to the other (as the selection does when the other
// is SD1 with room again, or the recorded card runs low) when the recorded
// card fills up, with nothing it may delete. The video's write finds no room
// first, and the video begins its next chunk on the other card at its next
// key frame, while the audio's file is still open on the full card (its
// stream late). Then, as the media daemon does, recording leaves the full
// card: the audio's file there ends, the chunk begun on the other card goes
// on whole, and the audio joins it there. Nothing recorded is deleted, and
// every row is finished with its files, on each card as the one left.
class RecordChannelLeavingAFullCard : public RecordChannel, public ::testing::WithParamInterface<STORAGE_SLOT_ID_LIST> {
protected:
    RecordChannelLeavingAFullCard() { imageMegabytes_ = {64, 64, 0}; }
};

TEST_P(RecordChannelLeavingAFullCard, TheChunkBegunOnTheNextCardGoesOnAndNothingRecordedIsDeleted) {
    const STORAGE_SLOT_ID_LIST full = GetParam();
    const STORAGE_SLOT_ID_LIST next = full == STORAGE_SLOT_SD1 ? STORAGE_SLOT_SD2 : STORAGE_SLOT_SD1;
    const std::string card = StorageManager::GetMountPath(full);
    const std::string nextCard = StorageManager::GetMountPath(next);
    SetRows(kRecordChannelList, "record_enable=1, max_duration=300", "record_channel_id=0");
    startOn_ = full;
    Build();
    // The leave comes once the video has begun on the next card.
    DaemonLeaves leaves(*storage_, *manager_,
                        [&] { WaitUntil([&] { return relay_->CountOn("create", nextCard) > 0; }); });
    LogCapture log;
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    ASSERT_TRUE(WaitUntil([&] { return NewestSeconds(full) >= 2; }));
    manager_->ChangeStorage(next);
    {
        // The audio's buffers wait before the recorder until the card is left.
        const test::ScopedProbe lateAudio(
            Pipeline(), MakeChannelElementName(kSegmentation, 0), "pcm16_0",
            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
            [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; });
        ASSERT_TRUE(lateAudio.Attached());
        storage_test::FillLeaving(card + "/foreign", 0);
        ASSERT_TRUE(WaitUntil([&] { return leaves.FirstSent(); }, 60s)) << "recording did not leave the full card";
    }
    EXPECT_TRUE(WaitUntil([&] { return NewestSeconds(next) >= 2; }, 60s)) << "recording did not go on";
    EXPECT_EQ(relay_->CountOn("close", nextCard), 0) << "a chunk begun on the next card was cut";
    manager_->StopChannel(0);
    relay_->WaitIdle();
    leaves.Finish();
    storage_->FlushRefresh();

    EXPECT_GE(relay_->Count("medium_full"), 1);
    EXPECT_FALSE(log.Contains("OK_DELETE_CHUNK")) << "recorded media deleted";
    for (const std::string& mount : {card, nextCard}) {
        for (const auto& entry : std::filesystem::directory_iterator(mount)) {
            EXPECT_FALSE(entry.path().string().ends_with(kDeletedSuffix)) << entry.path();
        }
        // Each chunk holds both streams, finished with its files' sizes.
        ExpectFinishedRowsMatchFiles(mount);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, RecordChannelLeavingAFullCard, ::testing::Values(STORAGE_SLOT_SD1, STORAGE_SLOT_SD2),
                         [](const ::testing::TestParamInfo<STORAGE_SLOT_ID_LIST>& left) {
                             return left.param == STORAGE_SLOT_SD1 ? std::string("SD1Left") : std::string("SD2Left");
                         });

TEST_F(RecordChannel, AForcedMotionDetectorQueuesItsEventWithinASecond) {
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    // The stand-in's picture moves: a threshold of 0 fires at the next frame.
    SetRows(kVideoSourceList,
            "video_activity_detector_enable=1, video_activity_detector_threshold=0, video_activity_detector_x=10, "
            "video_activity_detector_y=20, video_activity_detector_width=50, video_activity_detector_height=50",
            "video_source_id=0");
    const PadFlow frames(Pipeline(), "motion_ch_id_0", "src");
    ASSERT_TRUE(frames.Attached());
    const PicturesAtMessage framesAtStart(Pipeline(), frames, "motion_start");
    const auto forced = Clock::now();
    // The settings reach the detector before the update returns.
    ASSERT_TRUE(manager_->UpdateMotion(0));
    const int framesBefore = frames.Buffers();
    ASSERT_TRUE(WaitUntil([&] { return eventsQueued_.load() > 0; }));
    ASSERT_GE(framesAtStart.Count(), 0) << "queued with no motion_start from the detector";
    const int framesTaken = std::max(framesAtStart.Count() - framesBefore, 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - forced);
    std::cout << "motion_start queued " << took.count() << " ms, and posted " << framesTaken
              << " frames after the settings" << std::endl;
    // Counted in the pictures the detector has seen, whatever the machine's load.
    EXPECT_LT(framesTaken, 50) << "posted within two seconds of pictures (at the next frame on an idle machine)";
    const ChannelEvent event = manager_->GetEvent();
    EXPECT_EQ(event.recordChannelId, 0);
    EXPECT_EQ(event.code, 3);
    EXPECT_THROW(manager_->UpdateAcousto(5), std::out_of_range);
}

TEST_F(RecordChannel, LevelsAndSessionsOfABuiltChannel) {
    Build();
    EXPECT_TRUE(manager_->GetLevels(0).get<MapVariant>().empty()) << "not built";
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    ASSERT_TRUE(WaitUntil([&] { return Channel0().Video()->LevelHistory().size() >= 5; }));
    const Variant levels = manager_->GetLevels(0);
    for (const std::string& key : {kRecordChannelAudioLevel, kRecordChannelAcoustoLevel, kRecordChannelTimeAudioLevel,
                                   kRecordChannelMotionLevel, kRecordChannelTimeVideoLevel}) {
        ASSERT_TRUE(HasField(key, levels)) << key;
        EXPECT_FALSE(levels.get<MapVariant>().at(key).get<VectorVariant>().empty()) << key;
    }
    Channel0().ProcessingCommand(GstTextToVariant(
        "start_session, session=(string)abc, video_timestamp=(gint64)10, audio_timestamp=(gint64)20;"));
    Channel0().ProcessingCommand(GstTextToVariant("stop_session, session=(string)zzz;"));
    const VectorVariant sessions =
        manager_->GetSessions(0).get<MapVariant>().at(kRecordChannelSessions).get<VectorVariant>();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(GetInt64Field(kRecordChannelTimeAudio, sessions[0], 0, 100, WHERE), 20);
    // A broken message is logged and dropped.
    LogCapture log;
    Channel0().ProcessingCommand(GstTextToVariant("start_session, session=(string)x;"));
    Channel0().ProcessingCommand(GstTextToVariant("error, text=(string)bad;"));
    EXPECT_TRUE(log.Contains("video_timestamp")) << testing::PrintToString(log.Texts());
    EXPECT_TRUE(log.Contains("bad"));
    EXPECT_EQ(manager_->GetSessions(0).get<MapVariant>().at(kRecordChannelSessions).get<VectorVariant>().size(), 1u);
}

// ---------------------------------------------------------------- live stream

// An RTSP client over TCP that reads `buffers` buffers of the first stream
// and ends; it names every buffer it reads on its output.
std::vector<std::string> RtspClient(const std::string& url, int buffers) {
    return {"gst-launch-1.0", "-v",   "rtspsrc",      "location=" + url,
            "protocols=tcp",  "!",    "fakesink",     "silent=false",
            "num-buffers=" + std::to_string(buffers)};
}

// The buffers that such a client read.
int BuffersRead(const Outcome& outcome) {
    int count = 0;
    for (std::size_t at = outcome.out.find("last-message = chain"); at != std::string::npos;
         at = outcome.out.find("last-message = chain", at + 1)) {
        ++count;
    }
    return count;
}

class LiveStream : public RecordChannel {
protected:
    void SetUp() override {
        RecordChannel::SetUp();
        port_ = FreePort();
        SetRows(kStreamList, "stream_enable=1, stream_port=" + std::to_string(port_) + ", stream_url=''",
                "record_channel_id=0");
    }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/channel_0"; }
    std::string StreamRow(const std::string& column) {
        return Sql(kConfigDatabasePath, "SELECT " + column + " FROM stream_list WHERE record_channel_id=0");
    }
    int port_ = 0;
};

TEST_F(LiveStream, RtspClientsReadH264AndAacAndSessionsAreListed) {
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);  // starts the enabled stream too
    ASSERT_TRUE(Channel0().IsStreaming());
    EXPECT_EQ(StreamRow(kStreamUrl), Url());
    EXPECT_EQ(StreamRow(kStreamEnable), "1");

    const auto play = Clock::now();
    Child client(RtspClient(Url(), 100));
    EXPECT_TRUE(WaitUntil([&] { return Channel0().GetSessions().get<MapVariant>().at(kRecordChannelSessions)
                                           .get<VectorVariant>().size() == 1; }, 30s))
        << "the client's session is listed";
    // What it read counts, not its exit status. After its last buffer rtspsrc
    // cuts its own PAUSE short, waits briefly for its TEARDOWN and then
    // flushes its connection under it; on a busy machine it then reports the
    // TEARDOWN it could not send ("Received end-of-file") and exits with 1,
    // while the server had closed nothing.
    const Outcome outcome = client.Finish();
    EXPECT_EQ(BuffersRead(outcome), 100) << outcome.err;
    std::cout << "gst-launch read 100 buffers in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - play).count() << " ms"
              << std::endl;

    Child probe({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", "-of",
                 "csv=p=0", Url()});
    const Outcome probed = probe.Finish();
    EXPECT_EQ(probed.status, 0) << probed.err;
    EXPECT_NE(probed.out.find("h264"), std::string::npos) << probed.out;
    EXPECT_NE(probed.out.find("aac"), std::string::npos) << probed.out;
    EXPECT_TRUE(WaitUntil([&] { return Channel0().GetSessions().get<MapVariant>().at(kRecordChannelSessions)
                                           .get<VectorVariant>().empty(); }, 90s))
        << "the sessions end with their clients";

    manager_->StopStream(0);
    EXPECT_FALSE(Channel0().IsStreaming());
    EXPECT_EQ(StreamRow(kStreamUrl), "");
    EXPECT_FALSE(Exists("streamer_ch_id_0"));
    EXPECT_FALSE(Exists("vsq_in_ch_id_0"));
}

// A client that joins the live stream decodes every key frame, once, whichever
// way the board's encoder gives the parameter sets: with each key frame, or
// once per stream in a header buffer of their own, long gone when the client
// comes. ffprobe lists the pictures it decodes of the first 100 packets (four
// seconds, a key frame a second).
TEST_F(LiveStream, AClientDecodesEachKeyFrameOnceWhicheverWayTheEncoderGivesItsParameterSets) {
    for (const char* headers : {"in-band", "buffers"}) {
        SCOPED_TRACE(headers);
        setenv("VORN_MCFWVENC_HEADERS", headers, 1);
        Build();
        unsetenv("VORN_MCFWVENC_HEADERS");
        manager_->AddChannel(0);
        manager_->StartChannel(0);
        ASSERT_TRUE(Channel0().IsStreaming());
        Child probe({"timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                     "-read_intervals", "%+#100", "-show_entries", "frame=key_frame,pts", "-of", "csv=p=0", Url()});
        const Outcome outcome = probe.Finish();
        int pictures = 0;
        int keys = 0;
        long long last = -1;
        std::istringstream lines(outcome.out);
        for (std::string line; std::getline(lines, line);) {
            const auto comma = line.find(',');
            if (comma == std::string::npos) continue;
            ++pictures;
            keys += line.substr(0, comma) == "1" ? 1 : 0;
            const std::string pts = line.substr(comma + 1);
            if (pts == "N/A") continue;
            // Two pictures of one time: a key frame split where its parameter sets were.
            EXPECT_GT(std::stoll(pts), last) << line;
            last = std::stoll(pts);
        }
        const std::string said = outcome.err.substr(0, 600);
        EXPECT_GE(keys, 3) << pictures << " pictures decoded; ffprobe said:\n" << said;
        EXPECT_GE(pictures, 75) << said;
        Drop();
    }
}

// The time stamps of the buffers that pass an element's pad, in order.
class PadStamps {
public:
    PadStamps(GstElement* bin, const std::string& element, const std::string& pad) {
        GstElement* found = FindElement(bin, element);
        if (found == nullptr) return;
        pad_ = gst_element_get_static_pad(found, pad.c_str());
        gst_object_unref(found);
        if (pad_ != nullptr) id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, Seen, this, nullptr);
    }
    ~PadStamps() {
        if (pad_ == nullptr) return;
        gst_pad_remove_probe(pad_, id_);
        gst_object_unref(pad_);
    }
    PadStamps(const PadStamps&) = delete;
    PadStamps& operator=(const PadStamps&) = delete;

    bool Attached() const { return id_ != 0; }
    std::vector<GstClockTime> Stamps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stamps_;
    }
    std::size_t Count() const { return Stamps().size(); }
    // The latest stamp, 0 while none passed.
    GstClockTime Last() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stamps_.empty() ? 0 : stamps_.back();
    }
    GstClockTime LargestStep() const {
        const std::vector<GstClockTime> stamps = Stamps();
        GstClockTime largest = 0;
        for (std::size_t i = 1; i < stamps.size(); ++i) largest = std::max(largest, stamps[i] - stamps[i - 1]);
        return largest;
    }

private:
    static GstPadProbeReturn Seen(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<PadStamps*>(data);
        const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
        if (GST_CLOCK_TIME_IS_VALID(pts)) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->stamps_.push_back(pts);
        }
        return GST_PAD_PROBE_OK;
    }

    GstPad* pad_ = nullptr;
    gulong id_ = 0;
    mutable std::mutex mutex_;
    std::vector<GstClockTime> stamps_;
};

constexpr GstClockTime kFramePeriod = GST_SECOND / 25;

// Watches one stream of record channel 0 where its branches part (the input of
// its tee, which the live stream's branch shares) and where the recorder
// takes it; for the video also where the capture gives it.
class RecordedStream {
public:
    enum Kind { kVideo, kAudio };
    RecordedStream(GstElement* pipeline, Kind kind)
        : capture_(kind == kVideo ? std::make_unique<const PadStamps>(pipeline, "vsrc_ch_id_0", "src") : nullptr),
          tee_(pipeline, kind == kVideo ? "video_tee_ch_id_0" : "audio_tee_ch_id_0", "sink"),
          recorder_(pipeline, "segmentation_ch_id_0", kind == kVideo ? "h264_0" : "pcm16_0") {}

    bool Attached() const { return tee_.Attached() && recorder_.Attached() && (!capture_ || capture_->Attached()); }
    std::size_t Recorded() const { return recorder_.Count(); }
    GstClockTime LargestRecordedStep() const { return recorder_.LargestStep(); }

    // Waits until the recorder has had what the tee had by now: whatever the
    // branches did meanwhile has reached it, or was lost on the way.
    bool WaitUntilRecorded() const {
        const GstClockTime mark = tee_.Last();
        return WaitUntil([&] { return recorder_.Last() > mark; });
    }

    // The recording missed nothing the channel gave it: from the first
    // buffer the tee took while watched to the last the recorder got, the
    // recorder's stamps are the tee's, in order. And the video steps by more
    // than two frames only where the capture itself gave nothing for over a
    // second; a shorter silence (a starved capture skips ahead) the
    // synchronizer bridges by repeating frames.
    void ExpectNothingMissed() const {
        const std::vector<GstClockTime> parted = tee_.Stamps();
        const std::vector<GstClockTime> recorded = recorder_.Stamps();
        ASSERT_FALSE(parted.empty());
        ASSERT_FALSE(recorded.empty());
        std::vector<GstClockTime> expected;
        std::copy_if(parted.begin(), parted.end(), std::back_inserter(expected),
                     [&](GstClockTime stamp) { return stamp <= recorded.back(); });
        std::vector<GstClockTime> got;
        std::copy_if(recorded.begin(), recorded.end(), std::back_inserter(got),
                     [&](GstClockTime stamp) { return stamp >= parted.front(); });
        const auto [left, right] = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
        EXPECT_TRUE(left == expected.end() && right == got.end())
            << "recorded " << got.size() << " of " << expected.size() << " buffers; the first difference: tee "
            << (left == expected.end() ? -1 : static_cast<long long>(GST_TIME_AS_MSECONDS(*left))) << " ms, recorder "
            << (right == got.end() ? -1 : static_cast<long long>(GST_TIME_AS_MSECONDS(*right))) << " ms";
        if (capture_) ExpectStepsOnlyWhereTheCaptureWasSilent(parted);
    }

private:
    void ExpectStepsOnlyWhereTheCaptureWasSilent(const std::vector<GstClockTime>& video) const {
        const std::vector<GstClockTime> captured = capture_->Stamps();
        ASSERT_FALSE(captured.empty());
        for (std::size_t i = 1; i < video.size(); ++i) {
            if (video[i] - video[i - 1] <= 2 * kFramePeriod || video[i] <= captured.front()) continue;
            // The synchronizer starts its grid again at the capture's next frame.
            const auto next = std::lower_bound(captured.begin(), captured.end(), video[i]);
            EXPECT_TRUE(next != captured.end() && *next == video[i] && *next - *std::prev(next) > GST_SECOND)
                << "a step of " << GST_TIME_AS_MSECONDS(video[i] - video[i - 1]) << " ms at "
                << GST_TIME_AS_MSECONDS(video[i]) << " ms, where the capture gave frames";
        }
    }

    const std::unique_ptr<const PadStamps> capture_;  // the video's only
    const PadStamps tee_;
    const PadStamps recorder_;
};

// Starting and stopping the live stream costs the recording no buffer.
TEST_F(LiveStream, StartAndStopLeaveNoGapInTheRecording) {
    SetRows(kStreamList, "stream_enable=0", "record_channel_id=0");
    SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    const RecordedStream video(Pipeline(), RecordedStream::kVideo);
    const RecordedStream audio(Pipeline(), RecordedStream::kAudio);
    ASSERT_TRUE(video.Attached() && audio.Attached());
    ASSERT_TRUE(WaitUntil([&] { return video.Recorded() > 10 && audio.Recorded() > 5; }));
    SetRows(kStreamList, "stream_enable=1", "record_channel_id=0");
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(manager_->StartStream(0), Url());
        std::this_thread::sleep_for(500ms);
        manager_->StopStream(0);
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(video.WaitUntilRecorded() && audio.WaitUntilRecorded());
    std::cout << "largest step of the recorded video time stamps: "
              << GST_TIME_AS_MSECONDS(video.LargestRecordedStep())
              << " ms; audio: " << GST_TIME_AS_MSECONDS(audio.LargestRecordedStep()) << " ms" << std::endl;
    video.ExpectNothingMissed();
    audio.ExpectNothingMissed();
    EXPECT_EQ(Channel0().RecordQueueDrops(), 0u);
}

// A live stream that falls behind drops its own frames, never the
// recording's: whether its client stops reading or its branch stalls (as
// under heavy load), the recording misses no frame, and the client still ends
// cleanly once it reads again.
TEST_F(LiveStream, AStalledStreamCostsTheRecordingNoFrame) {
    struct Case {
        std::string label;
        std::chrono::seconds stall;
        bool branchStalls;  // else only the client stops reading
    };
    const std::vector<Case> cases = {{"a client stops reading", 30s, false},
                                     {"the stream branch stalls", 5s, true}};
    SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    ASSERT_TRUE(Channel0().IsStreaming());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Child client(RtspClient(Url(), 200));
        ASSERT_TRUE(WaitUntil([&] { return Channel0().GetSessions().get<MapVariant>().at(kRecordChannelSessions)
                                               .get<VectorVariant>().size() == 1; }, 30s));
        const RecordedStream video(Pipeline(), RecordedStream::kVideo);
        ASSERT_TRUE(video.Attached());
        ASSERT_TRUE(WaitUntil([&] { return video.Recorded() > 5; }));
        client.Signal(SIGSTOP);
        {
            // Held before the stream's encoder: its input queue fills.
            std::unique_ptr<test::ScopedProbe> held;
            if (c.branchStalls) {
                held = std::make_unique<test::ScopedProbe>(
                    Pipeline(), "stream_synchronization_ch_id_0", "out_video_raw_0",
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
                    [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; });
                ASSERT_TRUE(held->Attached());
            }
            std::this_thread::sleep_for(c.stall);
        }
        client.Signal(SIGCONT);
        ASSERT_TRUE(video.WaitUntilRecorded());
        std::cout << c.label << ": largest step of the recorded video time stamps "
                  << GST_TIME_AS_MSECONDS(video.LargestRecordedStep()) << " ms over " << video.Recorded()
                  << " frames" << std::endl;
        video.ExpectNothingMissed();
        // Once it reads again the client ends by itself. How many of its 200
        // buffers it still gets depends on how much the kernel kept for it
        // meanwhile, so only its own end is judged.
        const Outcome outcome = client.Finish();
        EXPECT_NE(outcome.status, -1) << "the client ends by itself\n" << outcome.err;
        EXPECT_GT(BuffersRead(outcome), 0) << outcome.err;
    }
    EXPECT_EQ(Channel0().RecordQueueDrops(), 0u);
}

// A stream whose video never starts fails after its wait and leaves nothing
// behind: no elements, no tee pads, the URL cleared, "stream_enable" 2; the
// next start works.
TEST_F(LiveStream, AStartThatTimesOutFailsAndLeavesNoHalfBuiltBranch) {
    SetRows(kStreamList, "stream_enable=0", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    Channel0().SetStreamLimits({.streamStart = 2s, .drain = 10s});
    SetRows(kStreamList, "stream_enable=1", "record_channel_id=0");
    {
        // The stream encoder's output never starts a stream.
        const test::ScopedProbe silenced(Pipeline(), "video_enc_ch_id_2", "src", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                                         [](GstPad*, GstPadProbeInfo* info, gpointer) {
                                             return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) ==
                                                            GST_EVENT_STREAM_START
                                                        ? GST_PAD_PROBE_DROP
                                                        : GST_PAD_PROBE_OK;
                                         });
        ASSERT_TRUE(silenced.Attached());
        const auto [code, message] = ErrorOf([&] { Channel0().StartStream(); });
        EXPECT_EQ(code, GST_CREATE);
        EXPECT_EQ(message, "failed to start video rtsp stream");
        EXPECT_EQ(manager_->StartStream(0), "") << "the manager logs and answers empty";
    }
    EXPECT_FALSE(Channel0().IsStreaming());
    EXPECT_EQ(StreamRow(kStreamEnable), "2");
    EXPECT_EQ(StreamRow(kStreamUrl), "") << "no address for a stream that does not exist";
    for (const char* name : {"streamer_ch_id_0", "stream_synchronization_ch_id_0", "asq_in_ch_id_0",
                                    "asq_out_ch_id_0", "vsq_in_ch_id_0", "vsq_out_ch_id_0", "audio_stream_enc_ch_id_0"}) {
        EXPECT_FALSE(Exists(name)) << name;
    }
    for (const char* tee : {"video_tee_ch_id_0", "audio_tee_ch_id_0"}) {
        GstElement* element = FindElement(Pipeline(), tee);
        ASSERT_NE(element, nullptr);
        GstPad* spare = gst_element_get_static_pad(element, "src_1");
        EXPECT_EQ(spare, nullptr) << tee << " keeps no spare pad";
        if (spare != nullptr) gst_object_unref(spare);
        gst_object_unref(element);
    }
    // The recording went on throughout.
    test::PadFlow recorded(Pipeline(), "segmentation_ch_id_0", "h264_0");
    EXPECT_TRUE(WaitUntil([&] { return recorded.Buffers() >= 5; }));
    EXPECT_EQ(manager_->StartStream(0), Url());
    EXPECT_EQ(StreamRow(kStreamEnable), "1");
}

TEST_F(LiveStream, AStreamTypeOtherThanRtspFailsBeforeAnyElementExists) {
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    manager_->StopStream(0);
    SetRows(kStreamList, "stream_type='HLS'", "record_channel_id=0");
    const auto [code, message] = ErrorOf([&] { Channel0().StartStream(); });
    EXPECT_EQ(code, GST_CREATE);
    EXPECT_EQ(message, "stream_type");
    EXPECT_FALSE(Exists("streamer_ch_id_0"));
    EXPECT_EQ(StreamRow(kStreamUrl), "");
    EXPECT_EQ(StreamRow(kStreamEnable), "2");
    // Off: nothing starts and the row is left alone.
    SetRows(kStreamList, "stream_enable=0, stream_type='RTSP'", "record_channel_id=0");
    EXPECT_EQ(Channel0().StartStream(), "");
    EXPECT_EQ(StreamRow(kStreamEnable), "0");
}

// A leaky queue whose reader stalls: every drop is counted, the first is
// logged at once at warning and the rest in one line per period.
TEST(QueueDrops, DropsOfALeakyQueueAreCountedAndLoggedAtWarning) {
    gst_init(nullptr, nullptr);
    PipelineElement pipeline("drops");
    GstreamerElement source("audiotestsrc samplesperbuffer=80", pipeline.GetElement());
    GstreamerElement queue("queue name=vrq_out_ch_id_9 max-size-buffers=5 max-size-time=0 max-size-bytes=0 leaky=2",
                           pipeline.GetElement());
    GstreamerElement sink("fakesink sync=false async=false", pipeline.GetElement());
    ASSERT_TRUE(gst_element_link_many(source.GetElement(), queue.GetElement(), sink.GetElement(), nullptr));
    LogCapture log;
    std::uint64_t counted = 0;
    {
        // Only the data stalls: events and the allocation query go on.
        const test::ScopedProbe stalled(pipeline.GetElement(), "vrq_out_ch_id_9", "src",
                                        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
                                        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; });
        QueueDrops drops(&queue, LOG_WARNING, 400ms);
        ASSERT_TRUE(pipeline.SetState(GST_STATE_PLAYING));
        const auto reports = [&log] {
            const auto texts = log.Texts();
            return std::count_if(texts.begin(), texts.end(),
                                 [](const std::string& text) { return text.find("vrq_out_ch_id_9") != std::string::npos; });
        };
        EXPECT_TRUE(WaitUntil([&] { return drops.Count() >= 30 && reports() >= 2; }));
        pipeline.SetState(GST_STATE_NULL);
        counted = drops.Count();
    }
    std::uint64_t logged = 0;
    int lines = 0;
    for (const auto& [priority, line] : log.Lines()) {
        if (line.find("vrq_out_ch_id_9") == std::string::npos) continue;
        EXPECT_EQ(priority, LOG_WARNING) << line;
        const auto at = line.find("dropped ");
        ASSERT_NE(at, std::string::npos) << line;
        logged += std::stoull(line.substr(at + 8));
        ++lines;
    }
    EXPECT_EQ(logged, counted) << "every drop is told once";
    EXPECT_GE(lines, 2);
    EXPECT_LT(static_cast<std::uint64_t>(lines), counted) << "not a line per drop";
}

// The encoder's header buffer in a leaky queue whose reader stalls: when the
// queue drops it, the parameter sets lead the next key frame that comes out;
// when it passes, nothing is added.
TEST(HeaderKeeper, ParameterSetsDroppedByTheLeakyQueueLeadTheNextKeyFrame) {
    gst_init(nullptr, nullptr);
    static std::atomic<bool> readerHolds{false};
    using Bytes = std::vector<std::uint8_t>;
    const Bytes sets = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
    struct Frame {
        char kind;  // 'H' header, 'K' key frame, 'D' delta frame
        int second;
    };
    const auto bytesOf = [&](const Frame& frame) {
        return frame.kind == 'H' ? sets : Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(frame.kind == 'K' ? 0x65 : 0x41),
                                                static_cast<std::uint8_t>(frame.second)};
    };
    struct Case {
        std::string label;
        std::vector<Frame> pushed;  // the first stays in the stalled reader
        std::vector<Bytes> out;
    };
    const Bytes key2 = [&] {
        Bytes bytes = sets;
        const Bytes frame = bytesOf({'K', 2});
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        return bytes;
    }();
    const std::vector<Case> cases = {
        {"the header is dropped",
         {{'D', 0}, {'H', 1}, {'K', 1}, {'D', 1}, {'D', 1}, {'K', 2}, {'D', 2}, {'D', 2}},
         {bytesOf({'D', 0}), key2, bytesOf({'D', 2}), bytesOf({'D', 2})}},
        {"the header passes", {{'D', 0}, {'H', 1}, {'K', 1}, {'D', 1}},
         {bytesOf({'D', 0}), sets, bytesOf({'K', 1}), bytesOf({'D', 1})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PipelineElement pipeline("headers");
        GstreamerElement source("appsrc name=source format=time caps=video/x-h264,stream-format=byte-stream",
                                pipeline.GetElement());
        GstreamerElement queue("queue name=vrq_out_ch_id_8 max-size-buffers=3 max-size-time=0 max-size-bytes=0 leaky=2",
                               pipeline.GetElement());
        GstreamerElement sink("fakesink name=sink sync=false async=false", pipeline.GetElement());
        ASSERT_TRUE(gst_element_link_many(source.GetElement(), queue.GetElement(), sink.GetElement(), nullptr));
        const HeaderKeeper keeper(&queue);
        struct Seen {
            std::mutex mutex;
            std::vector<Bytes> buffers;
            bool eos = false;
        } seen;
        GstPad* sinkPad = gst_element_get_static_pad(sink.GetElement(), "sink");
        gst_pad_add_probe(
            sinkPad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto* into = static_cast<Seen*>(data);
                std::lock_guard<std::mutex> lock(into->mutex);
                if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
                    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                    Bytes bytes(gst_buffer_get_size(buffer));
                    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
                    into->buffers.push_back(std::move(bytes));
                } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
                    into->eos = true;
                }
                return GST_PAD_PROBE_OK;
            },
            &seen, nullptr);
        gst_object_unref(sinkPad);
        {
            readerHolds = false;
            const test::ScopedProbe stalled(pipeline.GetElement(), "vrq_out_ch_id_8", "src",
                                            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK |
                                                                         GST_PAD_PROBE_TYPE_BUFFER),
                                            [](GstPad*, GstPadProbeInfo*, gpointer) {
                                                readerHolds = true;
                                                return GST_PAD_PROBE_OK;
                                            });
            ASSERT_TRUE(pipeline.SetState(GST_STATE_PLAYING));
            for (const Frame& frame : c.pushed) {
                const Bytes bytes = bytesOf(frame);
                GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
                GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(frame.second) * GST_SECOND;
                if (frame.kind == 'H') GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_HEADER);
                if (frame.kind == 'D') GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
                GstFlowReturn flow = GST_FLOW_OK;
                g_signal_emit_by_name(source.GetElement(), "push-buffer", buffer, &flow);
                gst_buffer_unref(buffer);
                // The first frame is in the stalled reader before the others come.
                if (&frame == &c.pushed.front()) {
                    ASSERT_TRUE(WaitUntil([] { return readerHolds.load(); }));
                }
            }
            GstFlowReturn flow = GST_FLOW_OK;
            g_signal_emit_by_name(source.GetElement(), "end-of-stream", &flow);
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(seen.mutex);
            return seen.eos;
        }));
        pipeline.SetState(GST_STATE_NULL);
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.buffers, c.out);
    }
}

}  // namespace
}  // namespace vorn
