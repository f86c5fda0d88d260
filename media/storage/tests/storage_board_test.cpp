// The simulated board's three media as scripts/lay-out-board leaves them
// (4 GiB sparse images, passwords stored, put in unlocked): initialised,
// formatted and cleared by the slot classes, their states in config.db's
// "storage_list" and in the LED files.

#include <gtest/gtest.h>

#include "media/storage/mount_points.h"
#include "media/storage/storageHDD.h"
#include "media/storage/storageSD.h"
#include "media/storage/storage_database.h"
#include "media/storage/tests/led_files.h"
#include "media/storage/tests/storage_board.h"

namespace vorn {
namespace {

// Used for the chunk sizes below: each chunk is 400 MiB, and the freed space may exceed the
// reserve by at most 401 MiB.
constexpr uint64_t kMiB = 1024 * 1024;

// Each test gets a freshly laid-out board with three slots, in the order SD1, SD2, HDD, so index 2
// is always the disk.
class StorageBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the board's media are loop-mounted images: run as root";
        root_ = VornRoot();
        ASSERT_FALSE(root_.empty());
        // Mounts left by an earlier, possibly failed, run are undone first, so remove_all does not
        // descend into mounted images.
        Release();
        std::filesystem::remove_all(root_);
        testing::Shell(ShellQuote(testing::SourcePath("scripts/lay-out-board")) + " --media " + ShellQuote(root_) + " " +
                       ShellQuote(VORN_BINARY_DIR) + " >/dev/null");
        testing::ResetLedManager();
        slots_.push_back(std::make_unique<StorageLockSD>(STORAGE_SLOT_SD1));
        slots_.push_back(std::make_unique<StorageLockSD>(STORAGE_SLOT_SD2));
        slots_.push_back(std::make_unique<StorageLockHDD>());
        // Pauses between attempts are cut to 10 ms so that retries inside the slots do not slow
        // the test.
        for (auto& slot : slots_) slot->SetAttemptPause(std::chrono::milliseconds(10));
    }
    void TearDown() override {
        // The slots are destroyed first, so they tear down their own mounts; release-mounts then
        // removes whatever is left.
        slots_.clear();
        Release();
    }
    void Release() const {
        std::system((ShellQuote(testing::SourcePath("platform/devices/release-mounts")) + " " + ShellQuote(root_)).c_str());
    }

    // Checks a state in three places: the slot's in-memory record, its config.db row (through
    // MirroredRow, which waits because the row is written separately), and the slot's green and
    // red LED files. The slot index goes into each message so failures can be told apart.
    void ExpectShown(int slot, STORAGE_STATE_LIST state, int green, int red) {
        EXPECT_EQ(slots_[slot]->GetParams().state, state) << slot;
        EXPECT_EQ(GetInt64Field(kStorageState, testing::MirroredRow(*slots_[slot]), -1, 20, WHERE), state) << slot;
        EXPECT_EQ(testing::LedFileMode(testing::SlotLedName("green", slot)), green) << slot;
        EXPECT_EQ(testing::LedFileMode(testing::SlotLedName("red", slot)), red) << slot;
    }

    std::string root_;
    std::vector<std::unique_ptr<Storage>> slots_;
};

TEST_F(StorageBoardTest, ThreeMediaInitialisedFormattedAndCleared) {
    // Initialised and mounted as the board comes up.
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_TRUE(slots_[slot]->Init()) << slot;
        ExpectShown(slot, STORAGE_STATE_READY, kLedOn, kLedOff);
        EXPECT_EQ(GetMountState(slots_[slot]->GetMountPath()), MOUNT_STATE_READ_WRITE);
        // This total is smaller than the 4294967296 bytes of the 4 GiB image, so it is the file
        // system's figure, not the image size.
        EXPECT_EQ(slots_[slot]->GetParams().space.total, 4143677440u);
        EXPECT_EQ(slots_[slot]->GetParams().reserve, DefaultStorageMinimumReserve());
    }
    const Variant diskRow = testing::MirroredRow(*slots_[2]);
    EXPECT_EQ(GetStringField(kStorageDescription, diskRow, WHERE), "HDD");
    EXPECT_EQ(GetStringField(kStorageCid, diskRow, WHERE), "VORN SIM DISK SIM-0001");

    // Formatted by the slots, each keeping a password of its own.
    const char* labels[] = {"CARD1", "CARD2", "DISK"};
    for (int slot = 0; slot < 3; ++slot) {
        // Busy blinks green at 1 Hz until EndFormat brings the slot back to READY with the new
        // label and an empty chunk table.
        slots_[slot]->MarkBusy();
        ExpectShown(slot, STORAGE_STATE_BUSY, kLedBlinkOneHz, kLedOff);
        EXPECT_TRUE(slots_[slot]->EndFormat(labels[slot], true)) << slot;
        ExpectShown(slot, STORAGE_STATE_READY, kLedOn, kLedOff);
        EXPECT_EQ(GetStringField(kStorageDescription, testing::MirroredRow(*slots_[slot]), WHERE), labels[slot]);
        LockDatabaseType database = MakeLockDatabase(slots_[slot]->GetDatabasePath());
        EXPECT_EQ(database->GetCommandSize(kChunk, {}, kDatabaseTimeout), 0);
    }

    // The disk fills up and is cleared back to its reserve.
    Storage& disk = *slots_[2];
    const std::string mount = disk.GetMountPath();
    // Six chunks (starts 1000 to 1500, each 100 s and 400 MiB) take 2400 MiB, which the assertion
    // below requires to push free space under the reserve.
    for (int64_t start = 1000; start < 1600; start += 100) {
        testing::AddChunk(mount, {start, start + 100, 400 * kMiB});
    }
    // Set to 1600, the stop time of the last chunk added.
    disk.SetSwitchTime(1600);
    ASSERT_TRUE(disk.RefreshSpaces());
    StorageParams params = disk.GetParams();
    ASSERT_LT(params.space.free, params.reserve);
    disk.BeginRecording();
    ExpectShown(2, STORAGE_STATE_RECORDING, kLedBlinkOneHz, kLedOff);
    // The fill bar: used space lit, l0 blinking since nearly all of it may go.
    EXPECT_EQ(testing::LedFileMode(testing::FillLedName(0)), kLedBlinkOneHz);
    EXPECT_EQ(testing::LedFileMode(testing::FillLedName(1)), kLedOn);
    EXPECT_EQ(testing::LedFileMode(testing::FillLedName(3)), kLedOff);
    disk.EndRecording();
    ExpectShown(2, STORAGE_STATE_FULL, kLedOn, kLedOff);

    // Freed space must reach the reserve but exceed it by less than one chunk plus its index, so
    // clearing removes no more chunks than it needs. The deleted files only free space once
    // RemoveDeletedFiles has run.
    EXPECT_TRUE(ClearSpace(disk, 0));
    RemoveDeletedFiles(mount);
    ASSERT_TRUE(disk.RefreshSpaces());
    params = disk.GetParams();
    EXPECT_GE(params.space.free, params.reserve);
    EXPECT_LT(params.space.free, params.reserve + 401 * kMiB);
    EXPECT_EQ(GetInt64Field(kStorageFreeSpace, testing::MirroredRow(disk), 0, INT64_MAX, WHERE),
              static_cast<long long>(params.space.free));
}

}  // namespace
}  // namespace vorn
