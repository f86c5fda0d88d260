// The common slot lifecycle on real ext4 images in the SD1 slot: the
// initialisation with its check, mount, label, database and space, the
// format, the remounts, the unmount that holds, the medium that is pulled
// out, enabling and disabling, the switch time and the freeing of space.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "common/common_function.h"
#include "common/testing/config_write_hold.h"
#include "common/testing/log_capture.h"
#include "common/testing/standin_hold.h"
#include "common/testing/wait.h"
#include "media/storage/mount_points.h"
#include "media/storage/storageHDD.h"
#include "media/storage/storageSD.h"
#include "media/storage/storage_manager.h"
#include "media/storage/storage_database.h"
#include "media/storage/tests/slot_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::kMiB;
const char* const kCid = "035344534431364780b1d4a30f012b01";  // media-slot's card in sd1

class StorageLifecycleTest : public testing::CardSlotFixture {
protected:


    // The card in sd1 carries a password and is unlocked.
    void GiveCardAPassword(const std::string& password) {
        const std::string state = board_.StateDirectory("sd1");
        testing::WriteFile(state + "/password", password + "\n");
        testing::WriteFile(state + "/locked", "0\n");
    }

};

TEST_F(StorageLifecycleTest, CleanMediumWithDatabaseBecomesReady) {
    board_.Insert("sd1", PrepareMedium("clean.img", "REC01", true));
    ::LogCapture log;
    const time_t before = ::time(nullptr);
    EXPECT_TRUE(slot_->Storage::Init());

    const StorageParams params = slot_->GetParams();
    EXPECT_EQ(params.state, STORAGE_STATE_READY);
    EXPECT_EQ(params.cid, kCid);
    EXPECT_EQ(params.description, "REC01");
    EXPECT_GE(params.switchTime, before);  // no chunk: nothing may be deleted yet
    EXPECT_GT(params.space.total, 50 * kMiB);
    EXPECT_EQ(params.reserve, 8 * kMiB);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_READ_WRITE);

    const Variant row = testing::MirroredRow(*slot_);
    EXPECT_EQ(GetInt64Field(kStorageState, row, -1, 20, WHERE), STORAGE_STATE_READY);
    EXPECT_EQ(GetStringField(kStorageCid, row, WHERE), kCid);
    EXPECT_EQ(GetStringField(kStorageDescription, row, WHERE), "REC01");
    EXPECT_EQ(GetInt64Field(kStorageTotalSpace, row, 0, INT64_MAX, WHERE),
              static_cast<long long>(params.space.total));
    EXPECT_TRUE(log.Contains("State changed from -1 to 11 on slot SD1"));
    EXPECT_TRUE(log.Contains("State changed from 11 to 2 on slot SD1"));
    EXPECT_EQ(testing::LedFileMode(testing::SlotLedName("green", 0)), kLedOn);

    // Already mounted read-write: neither checked nor mounted again.
    board_.TakeStandinCalls();
    EXPECT_TRUE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
}

TEST_F(StorageLifecycleTest, SwitchTimeIsTheOldestChunkStart) {
    const std::string image = PrepareMedium("chunks.img", "REC02", true);
    const std::string prep = board_.Path("/prep/chunks");
    testing::MountImage(image, prep);
    testing::AddChunk(prep, {5000, 5100, 1 * kMiB});
    testing::AddChunk(prep, {4000, 4100, 1 * kMiB});
    testing::Shell("umount " + ShellQuote(prep));
    board_.Insert("sd1", image);

    EXPECT_TRUE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().switchTime, 4000);
    EXPECT_EQ(slot_->GetParams().space.reclaimable, 0u);  // nothing stopped by 4000
}

TEST_F(StorageLifecycleTest, MediumWithoutDatabaseFailsUnmounted) {
    board_.Insert("sd1", PrepareMedium("nodb.img", "NODB", false));
    ::LogCapture log;
    EXPECT_FALSE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_FAILURE);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_NONE);
    EXPECT_TRUE(log.Contains("@Storage|32806|STORAGE_FAILURE|SD1: database does not exist"));
    EXPECT_FALSE(FileExists(slot_->GetDatabasePath()));
}

TEST_F(StorageLifecycleTest, ReadOnlyMountStaysReadOnly) {
    const std::string image = PrepareMedium("ro.img", "RO", true);
    board_.Insert("sd1", image);
    testing::MountImage(board_.Path("/dev/mmcblk0p1"), Mount(), "ro");
    EXPECT_TRUE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READ_ONLY);
    EXPECT_EQ(slot_->GetParams().description, "RO");
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_READ_ONLY);
}

TEST_F(StorageLifecycleTest, CorrectedErrorsMountAndWorseOnesFail) {
    const std::string repaired = PrepareMedium("fixable.img", "FIX", true);
    // A file system marked unclean with a wrong free-block count: e2fsck -y
    // corrects it and exits with 1.
    testing::Shell("debugfs -w -R 'ssv free_blocks_count 17' " + ShellQuote(repaired) + " >/dev/null 2>&1");
    testing::Shell("debugfs -w -R 'ssv state 0' " + ShellQuote(repaired) + " >/dev/null 2>&1");
    board_.Insert("sd1", repaired);
    EXPECT_TRUE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    slot_->Unmount();
    slot_->AllowMount();

    // No file system at all: e2fsck exits with 8.
    board_.Insert("sd1", board_.MakeImage("blank.img", 64 * kMiB, "", false));
    ::LogCapture log;
    EXPECT_FALSE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_FAILURE);
    EXPECT_TRUE(log.Contains("SD1: file system check error"));
    EXPECT_TRUE(log.Contains("e2fsck -y"));
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_NONE);
}

TEST_F(StorageLifecycleTest, EmptySlotAndDisabledSlot) {
    ::LogCapture log;
    EXPECT_FALSE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_TRUE(log.Contains("@Storage|32809|OK_STORAGE_EMPTY|SD1: empty"));

    slot_.reset();
    testing::SetSlotEnabled(0, 0);
    board_.Insert("sd1", PrepareMedium("disabled.img", "OFF", true));
    slot_ = MakeSlot<StorageLockSD>(STORAGE_SLOT_SD1);
    EXPECT_FALSE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_NONE);
}

TEST_F(StorageLifecycleTest, FormatGivesANewLabelAndAnEmptyDatabase) {
    const std::string image = PrepareMedium("format.img", "OLD", true);
    const std::string prep = board_.Path("/prep/format");
    testing::MountImage(image, prep);
    testing::AddChunk(prep, {4000, 4100, 1 * kMiB});
    testing::Shell("umount " + ShellQuote(prep));
    board_.Insert("sd1", image);
    GiveCardAPassword("pw000001");
    ASSERT_TRUE(slot_->Init());
    ASSERT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);

    // The label reaches the format script as one word, never as shell text.
    const std::string sentinel = board_.Path("/formatted-by-shell");
    const std::string description = "N$(touch " + sentinel + ")";
    board_.TakeStandinCalls();
    EXPECT_TRUE(slot_->EndFormat(description, true));
    EXPECT_FALSE(FileExists(sentinel));
    EXPECT_EQ(board_.TakeStandinCalls(),
              "mksdrecord.sh " + board_.Path("/dev/mmcblk0") + " " + description + "\n");

    const StorageParams params = slot_->GetParams();
    EXPECT_EQ(params.state, STORAGE_STATE_READY);
    EXPECT_EQ(params.description, "N$(touch");  // the label's first word
    LockDatabaseType database = MakeLockDatabase(slot_->GetDatabasePath());
    EXPECT_EQ(database->GetCommandSize(kChunk, {}, kDatabaseTimeout), 0);
    EXPECT_GT(database->GetCommandSize("video_format", {}, kDatabaseTimeout), 0);
}

TEST_F(StorageLifecycleTest, FailedFormatScriptGivesFailure) {
    board_.Insert("sd1", PrepareMedium("badformat.img", "OLD", true));
    GiveCardAPassword("pw000001");
    ASSERT_TRUE(slot_->Init());
    testing::Shell("mkdir -p " + ShellQuote(board_.Path("/var/lib/standin/fail")) + " && echo 3 > " +
                   ShellQuote(board_.Path("/var/lib/standin/fail/mksdrecord.sh")));
    EXPECT_FALSE(slot_->EndFormat("NEW", true));
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_FAILURE);
}

// config.db kept busy by another writer past the limit of the slot's row
// writes, from before the format or from while its tool runs. The format
// runs on, on the slot's record, and ends done or failed, never half way
// (7); the row, which could not follow meanwhile, says the same once
// config.db is free, and the card is formatted again at once.
TEST_F(StorageLifecycleTest, AFormatThatMeetsABusyConfigurationEndsInAStateThatSaysSo) {
    for (const bool whileTheToolRuns : {false, true}) {
        SCOPED_TRACE(whileTheToolRuns ? "held while the format tool runs" : "held from before the format");
        slot_.reset();
        board_.Insert("sd1", PrepareMedium(whileTheToolRuns ? "busy-tool.img" : "busy-start.img", "OLD", true));
        GiveCardAPassword("pw000001");
        slot_ = MakeSlot<StorageLockSD>(STORAGE_SLOT_SD1);
        ASSERT_TRUE(slot_->Init());
        ASSERT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
        testing::MirroredRow(*slot_);
        board_.TakeStandinCalls();

        ::LogCapture log;
        std::optional<test::ConfigWriteHold> busy;
        test::StandinHold tool("mksdrecord.sh");
        if (!whileTheToolRuns) busy.emplace();
        auto format = std::async(std::launch::async, [&] { return slot_->EndFormat("FRESH", true); });
        if (whileTheToolRuns) {
            std::string calls;
            ASSERT_TRUE(WaitUntil(
                [&] { return (calls += board_.TakeStandinCalls()).find("mksdrecord.sh") != std::string::npos; }));
            busy.emplace();
        }
        tool.Release();
        // The format ends while config.db is still held, and the row could
        // not follow.
        EXPECT_TRUE(WaitUntil(
            [&] {
                return format.wait_for(0s) == std::future_status::ready &&
                       log.Contains("SD1: its row in storage_list could not be written");
            },
            120s));
        const STORAGE_STATE_LIST state = slot_->GetParams().state;
        busy.reset();
        EXPECT_TRUE(format.get());
        EXPECT_EQ(state, STORAGE_STATE_READY);
        EXPECT_EQ(GetInt64Field(kStorageState, testing::MirroredRow(*slot_), -1, 20, WHERE), state)
            << "the row says so too";
        EXPECT_TRUE(WaitUntil([&] { return log.Contains("SD1: its row in storage_list matches the slot again"); }));

        EXPECT_TRUE(slot_->EndFormat("AGAIN", true));
        EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
        EXPECT_EQ(GetInt64Field(kStorageState, testing::MirroredRow(*slot_), -1, 20, WHERE), STORAGE_STATE_READY);
        EXPECT_EQ(slot_->GetParams().description, "AGAIN");
    }
}

TEST_F(StorageLifecycleTest, RemountReadOnlyAndBack) {
    board_.Insert("sd1", PrepareMedium("remount.img", "RW", true));
    ASSERT_TRUE(slot_->Storage::Init());
    EXPECT_TRUE(slot_->RemountReadOnly());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READ_ONLY);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_READ_ONLY);
    slot_->RemountReadWrite();
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_READ_WRITE);
    slot_->RemountReadWrite();  // only from state 1
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);

    slot_->Unmount();
    EXPECT_FALSE(slot_->RemountReadOnly());  // nothing mounted there any more
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_FAILURE);
}

TEST_F(StorageLifecycleTest, OperatorUnmountHoldsAgainstPresenceEventsOfTheSameCard) {
    board_.Insert("sd1", PrepareMedium("held.img", "HELD", true));
    ASSERT_TRUE(slot_->Storage::Init());
    EXPECT_TRUE(slot_->Unmount());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_EQ(slot_->GetParams().cid, kCid);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_NONE);

    // A presence event: the same card stays out.
    EXPECT_FALSE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_NONE);

    // An explicit mount request brings it back.
    slot_->AllowMount();
    EXPECT_TRUE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);

    // Another card put in after an unmount is mounted.
    slot_->Unmount();
    board_.Insert("sd1", PrepareMedium("other.img", "OTHER", true), "0353445344313647aaaaaaaaaaaaaaaa");
    EXPECT_TRUE(slot_->Storage::Init());
    EXPECT_EQ(slot_->GetParams().description, "OTHER");
}

TEST_F(StorageLifecycleTest, TheManagersMountRequestEndsTheHoldItsPresenceEventsDoNot) {
    board_.Insert("sd1", PrepareMedium("manager.img", "MGR", true));
    GiveCardAPassword("pw000009");
    StorageManager::Slots slots{std::move(slot_), MakeSlot<StorageLockSD>(STORAGE_SLOT_SD2),
                                MakeSlot<StorageLockHDD>()};
    StorageManager manager(std::move(slots), std::chrono::seconds(3600));
    Storage& card = manager.GetStorage(STORAGE_SLOT_SD1);
    manager.InitSlot(STORAGE_SLOT_SD1);
    ASSERT_EQ(card.GetParams().state, STORAGE_STATE_READY);

    manager.Unmount(STORAGE_SLOT_SD1);
    manager.InitSlot(STORAGE_SLOT_SD1);  // a presence event
    EXPECT_EQ(card.GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_EQ(GetMountState(card.GetMountPath()), MOUNT_STATE_NONE);
    manager.MountSlot(STORAGE_SLOT_SD1);  // the operator's mount request
    EXPECT_EQ(card.GetParams().state, STORAGE_STATE_READY);
    EXPECT_EQ(GetMountState(card.GetMountPath()), MOUNT_STATE_READ_WRITE);
}

TEST_F(StorageLifecycleTest, DisablingResetsAndKeepsTheMountEnablingInitialises) {
    board_.Insert("sd1", PrepareMedium("enable.img", "EN", true));
    ASSERT_TRUE(slot_->Storage::Init());
    testing::SetSlotEnabled(0, 0);
    const int disabled = slot_->ReadEnabledFlag(kDatabaseTimeout);
    EXPECT_EQ(disabled, 0);
    slot_->BeginUpdateSlot(disabled);
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_BUSY);
    EXPECT_TRUE(slot_->EndUpdateSlot(disabled));
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_EQ(slot_->GetParams().cid, "");
    EXPECT_EQ(slot_->GetParams().enabled, 0);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_READ_WRITE);

    testing::SetSlotEnabled(0, 1);
    const int enabled = slot_->ReadEnabledFlag(kDatabaseTimeout);
    EXPECT_EQ(enabled, 1);
    slot_->BeginUpdateSlot(enabled);
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_TRUE(slot_->EndUpdateSlot(enabled));
    // The medium has no password of its own, so the lockable slot refuses it.
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_NO_PASSWORD);
    EXPECT_TRUE(slot_->EndUpdateSlot(enabled));  // nothing changed: nothing done
}

// config.db held by another program, its readers refused too, between the
// begin of an update, which read the slot's flag, and its end, each way:
// the end takes what the begin read, and the slot ends disabled, or enabled
// and ready, while the hold lasts, never busy for good. Its row says so
// once config.db is free.
TEST_F(StorageLifecycleTest, AnUpdateEndsOnTheFlagItsBeginReadWhileTheConfigurationIsHeld) {
    board_.Insert("sd1", PrepareMedium("held.img", "HELD", true));
    GiveCardAPassword("pw000001");
    ASSERT_TRUE(slot_->Init());
    struct Case {
        int enabled;
        STORAGE_STATE_LIST ends;
    };
    for (const Case& update : {Case{0, STORAGE_STATE_EMPTY}, Case{1, STORAGE_STATE_READY}}) {
        SCOPED_TRACE(update.enabled == 0 ? "disabled" : "enabled");
        testing::SetSlotEnabled(0, update.enabled);
        const int read = slot_->ReadEnabledFlag(kDatabaseTimeout);
        slot_->BeginUpdateSlot(read);
        {
            test::ConfigWriteHold busy(test::ConfigHold::kReadsAndWrites);
            EXPECT_TRUE(slot_->EndUpdateSlot(read));
            EXPECT_EQ(slot_->GetParams().state, update.ends);
            EXPECT_EQ(slot_->GetParams().enabled, update.enabled);
        }
        EXPECT_EQ(GetInt64Field(kStorageState, testing::MirroredRow(*slot_), -1, 20, WHERE), update.ends);
    }
}

}  // namespace
}  // namespace vorn
