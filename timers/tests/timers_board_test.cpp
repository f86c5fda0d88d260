// Timers end to end on a simulated board with its media images: a client
// that knows only helmd's "command" switches channel 0's timers on and adds a
// one-shot timer and a weekly one (set for today in the board's time zone)
// that overlaps its end. The real clockd, helmd and mediad turn them into a
// recording: chunks appear on a medium while a timer is on, the recording
// outlives the one-shot timer while the weekly one holds it, and the record
// is finished once the last timer has ended.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/storage_slots.h"
#include "common/testing/daemon_ready.h"
#include "common/testing/wait.h"
#include "control/tests/channels/commands_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using helmd_test::BusClient;
using helmd_test::HelmdProcess;
using helmd_test::PreloadI2cStandin;
using helmd_test::ReturnCode;
using helmd_test::Success;

constexpr long long kChannel = 0;
constexpr long long kSlotReady = vorn::STORAGE_STATE_READY;
constexpr long long kSlotRecording = vorn::STORAGE_STATE_RECORDING;
constexpr long long kDisk = vorn::STORAGE_SLOT_HDD;
const std::vector<std::string> kSlotPaths = {"/media/sd1", "/media/sd2", "/media/hdd"};

long long Now() { return static_cast<long long>(::time(nullptr)); }

// Waits until the wall clock reaches `when` (Unix seconds).
void SleepUntil(long long when) {
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(static_cast<time_t>(when)));
}

// The weekday (0 = Sunday) of `when` in the zone named as the board names it,
// read from the board's zone files.
int WeekdayIn(const std::string& zone, long long when) {
    const char* saved = std::getenv("TZ");
    const std::string previous = saved != nullptr ? saved : "";
    setenv("TZ", (":" + RootPath("/usr/share/zoneinfo/" + zone)).c_str(), 1);
    tzset();
    const time_t seconds = static_cast<time_t>(when);
    tm local{};
    localtime_r(&seconds, &local);
    if (saved != nullptr) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    return local.tm_wday;
}

// A record of the channel as a slot's storage.db lists it, with its chunks.
struct ListedRecord {
    std::string slot;
    long long id = 0;
    long long startTime = 0;
    bool finished = false;
    long long chunks = 0;
    long long unfinishedChunks = 0;
    long long lastChunkStart = 0;
    std::string firstVideo;  // the folder and file of its first chunk's video
};

std::vector<ListedRecord> ChannelRecords() {
    std::vector<ListedRecord> records;
    for (const std::string& slot : kSlotPaths) {
        const std::string database = RootPath(slot) + "/storage.db";
        if (!std::filesystem::exists(database)) continue;
        for (const std::vector<std::string>& fields :
             SqlRows(database,
                     "SELECT r.record_id, r.record_start_time, r.record_finish, r.record_path, COUNT(c.chunk_id), "
                     "SUM(c.chunk_finish IS NOT 1), MIN(c.chunk_video_file_name), MAX(c.chunk_start_time) "
                     "FROM record r LEFT JOIN chunk c "
                     "USING (record_id) WHERE r.record_channel_id=" +
                         std::to_string(kChannel) + " GROUP BY r.record_id ORDER BY r.record_id;",
                     8)) {
            ListedRecord record;
            record.slot = slot;
            record.id = std::atoll(fields[0].c_str());
            record.startTime = std::atoll(fields[1].c_str());
            record.finished = fields[2] == "1";
            // The database keeps the board's path, which here lies under the root.
            const std::string folder = fields[3].rfind(VornRoot(), 0) == 0 ? fields[3] : RootPath(fields[3]);
            record.chunks = std::atoll(fields[4].c_str());
            record.unfinishedChunks = std::atoll(fields[5].c_str());
            if (!fields[6].empty()) record.firstVideo = folder + "/" + fields[6];
            record.lastChunkStart = std::atoll(fields[7].c_str());
            records.push_back(record);
        }
    }
    return records;
}

std::string Describe(const std::vector<ListedRecord>& records) {
    std::ostringstream text;
    for (const ListedRecord& record : records) {
        text << record.slot << " record " << record.id << " from " << record.startTime
             << (record.finished ? " finished, " : " open, ") << record.chunks << " chunks (" << record.unfinishedChunks
             << " open, the last from " << record.lastChunkStart << ") " << record.firstVideo << "\n";
    }
    return records.empty() ? "no record of the channel\n" : text.str();
}

// When the channel's latest chunk began (0 without one).
long long LastChunkStart(const std::vector<ListedRecord>& records) {
    long long last = 0;
    for (const ListedRecord& record : records) last = std::max(last, record.lastChunkStart);
    return last;
}

bool AllFinished(const std::vector<ListedRecord>& records) {
    for (const ListedRecord& record : records) {
        if (!record.finished || record.unfinishedChunks != 0) return false;
    }
    return true;
}

class TimersOnBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the board's media are loop-mounted images: run as root";
        LayOutBoardWithMedia();
        if (HasFatalFailure()) return;
        // Channel 0 with video and audio in short chunks, recording only when
        // a trigger asks; channel 1 off.
        Sql(kConfigDatabasePath,
            "UPDATE record_channel_list SET record_channel_enable=(record_channel_id=0), record_enable=0, "
            "max_duration=5, record_channel_timers_enable=0; "
            "UPDATE video_source_list SET video_enable=1, video_codec='h264', video_framerate=25, video_format_id=0; "
            "UPDATE audio_source_list SET audio_enable=1, audio_format_id=11;");
        zone_ = Sql(kConfigDatabasePath, "SELECT timezone FROM time_config;");
        PreloadI2cStandin();
        log_ = std::make_unique<LogSocket>();
        helmd_ = std::make_unique<HelmdProcess>();
        ASSERT_TRUE(helmd_->WaitReady(client_)) << "helmd did not start";
        clockd_ = StartDaemon("clockd", kClockdBusName);
        mediad_ = StartDaemon("mediad", kMediadBusName);
        session_ = Md5Hex("session of admin");
        Sql(kUsersDatabasePath, "UPDATE users SET session='" + session_ + "' WHERE user_login='admin';");
    }
    void TearDown() override {
        for (std::unique_ptr<Child>* child : {&mediad_, &clockd_}) {
            if (!*child) continue;
            (*child)->Signal(SIGTERM);
            const Outcome outcome = (*child)->Finish();
            EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
            child->reset();
        }
        if (helmd_) {
            helmd_->Process().Signal(SIGTERM);
            const Outcome outcome = helmd_->Finish();
            EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
            helmd_.reset();
        }
        log_.reset();
        EXPECT_TRUE(ReleaseBoardMedia()) << "the board's media are still held";
    }

    std::unique_ptr<Child> StartDaemon(const std::string& name, const std::string& busName) {
        auto child = std::make_unique<Child>(std::vector<std::string>{std::string(VORN_BINARY_DIR) + "/bin/" + name});
        EXPECT_TRUE(WaitInitialized(client_, *child, busName, 90s)) << name << " did not start";
        return child;
    }

    Variant Run(MapVariant request) {
        request[kSession] = session_;
        return client_.Command(request);
    }
    long long RecordState() {
        return GetFieldOr(kRecordState, Run({{kAct, "get_record_channel_state"}, {kRecordChannelId, kChannel}}),
                          Variant(-1LL))
            .get<long long>();
    }
    bool AnySlotTakesRecordings() {
        const Variant rows = GetFieldOr(kStorageList, Run({{kAct, "get_storage_list"}}), Variant());
        if (!rows.is<VectorVariant>()) return false;
        for (const Variant& row : rows.get<VectorVariant>()) {
            const Variant state = GetFieldOr(kStorageState, row, Variant(-1LL));
            if (state == Variant(kSlotReady) || state == Variant(kSlotRecording)) return true;
        }
        return false;
    }

    std::unique_ptr<LogSocket> log_;
    BusClient client_;
    std::unique_ptr<HelmdProcess> helmd_;
    std::unique_ptr<Child> clockd_;
    std::unique_ptr<Child> mediad_;
    std::string session_;
    std::string zone_;
};

TEST_F(TimersOnBoard, TimersAddedThroughHelmdRecordAtTheirTimes) {
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(zone_, "Europe/Moscow") << "the factory zone";
    // The disk's presence settles for a minute; the operator's mount brings it at once.
    EXPECT_EQ(ReturnCode(Run({{kAct, "storage_mount"}, {kStorageSlotId, kDisk}})), Success(58));
    ASSERT_TRUE(WaitUntil([&] { return AnySlotTakesRecordings(); }, 120s)) << "no medium is ready";

    Variant reply = Run({{kAct, "set_timers_enable"}, {kRecordChannelId, kChannel}, {kRecordChannelTimersEnable, 1}});
    ASSERT_EQ(ReturnCode(reply), Success(46)) << VariantToText(reply);

    // A one-shot timer a few seconds ahead for the shortest duration, and a
    // weekly one for today's weekday in the board's zone that begins before
    // the first ends and outlasts it.
    constexpr long long kDuration = 60;
    constexpr long long kOverlap = 20;
    const long long start = Now() + 10;
    const long long weeklyStart = start + kDuration - kOverlap;
    const long long end = weeklyStart + kDuration;
    reply = Run({{kAct, "add_timer"}, {kRecordChannelId, kChannel}, {kStartTimestamp, start},
                 {kTimerDuration, kDuration}, {kTimerRepeat, 0}});
    ASSERT_EQ(ReturnCode(reply), Success(44)) << VariantToText(reply);
    MapVariant weekly{{kAct, "add_timer"}, {kRecordChannelId, kChannel}, {kStartTimestamp, weeklyStart},
                      {kTimerDuration, kDuration}, {kTimerRepeat, 1}, {kStopTimestamp, end + 3600}};
    const std::string* days[7] = {&kSunday, &kMonday, &kTuesday, &kWednesday, &kThursday, &kFriday, &kSaturday};
    const int today = WeekdayIn(zone_, weeklyStart);
    for (int day = 0; day < 7; ++day) weekly[*days[day]] = day == today ? 1LL : 0LL;
    reply = Run(weekly);
    ASSERT_EQ(ReturnCode(reply), Success(44)) << VariantToText(reply);

    // Nothing records before the first timer. What is seen counts only when
    // it was seen two seconds ahead of it; on a machine too busy for that the
    // record's start time below says it.
    SleepUntil(start - 2);
    const long long stateBefore = RecordState();
    const std::vector<ListedRecord> before = ChannelRecords();
    if (Now() < start - 1) {
        EXPECT_EQ(stateBefore, 0);
        EXPECT_TRUE(before.empty()) << Describe(before);
    }

    // While the one-shot timer is on: an open record with a chunk file on a medium.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto records = ChannelRecords();
            return !records.empty() && records.back().chunks > 0 && !records.back().firstVideo.empty() &&
                   std::filesystem::exists(records.back().firstVideo);
        },
        std::chrono::seconds(end - Now())))
        << Describe(ChannelRecords());
    const std::vector<ListedRecord> started = ChannelRecords();
    EXPECT_GE(started.front().startTime, start - 1) << "recorded before its timer";
    EXPECT_FALSE(started.back().finished);
    EXPECT_NE(RecordState(), 0);
    EXPECT_GT(std::filesystem::file_size(started.back().firstVideo), 0u);

    // Past the end of the one-shot timer the weekly one keeps the recording
    // going: seen while the weekly timer still runs, and in any case by a
    // chunk begun a whole chunk after the one-shot timer's end (checked
    // below, once the recording is over).
    SleepUntil(start + kDuration + 5);
    const long long stateCarried = RecordState();
    const std::vector<ListedRecord> carried = ChannelRecords();
    if (Now() < end - 5) {
        EXPECT_NE(stateCarried, 0) << Describe(carried);
        EXPECT_FALSE(AllFinished(carried)) << Describe(carried);
    }

    // After the weekly timer's end the record is finished and stays so.
    SleepUntil(end);
    EXPECT_TRUE(WaitUntil([&] { return RecordState() == 0 && AllFinished(ChannelRecords()); }, 90s))
        << Describe(ChannelRecords());
    const std::vector<ListedRecord> finished = ChannelRecords();
    EXPECT_GE(LastChunkStart(finished), start + kDuration + 5) << "the recording ended with the one-shot timer\n"
                                                               << Describe(finished);
    // Longer than a chunk.
    EXPECT_TRUE(HoldsThroughout([&] { return Describe(ChannelRecords()) == Describe(finished); }, 6s))
        << "recording went on after the timers\n"
        << Describe(ChannelRecords());
    std::cout << Describe(ChannelRecords());
}

}  // namespace
}  // namespace vorn
