// The SD card slot with card passwords: the lock-state table, unlocking with
// the stored password, the formats with and without a password, a card
// pulled out of a working slot, and passwords kept out of every log line.
// The card's "lock" attribute is the FUSE stand-in that acts as the driver.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/bootloader.h"
#include "common/common_function.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "media/storage/mount_points.h"
#include "media/storage/storageSD.h"
#include "media/storage/storage_passwords.h"
#include "media/storage/tests/slot_fixture.h"

namespace vorn {
namespace {

using testing::kMiB;
const std::string kCid = "035344534431364780b1d4a30f012b01";  // media-slot's card in sd1

class StorageCardTest : public testing::CardSlotFixture {
protected:

    // The card as the driver keeps it: its password ("" for none) and
    // whether it is locked; the lock file then reads as the driver says.
    void SetCard(const std::string& password, bool locked) {
        const std::string state = board_.StateDirectory("sd1");
        testing::WriteFile(state + "/password", password + "\n");
        testing::WriteFile(state + "/locked", locked ? "1\n" : "0\n");
    }
    std::string CardPassword() { return testing::FirstLine(board_.StateDirectory("sd1") + "/password"); }
    bool CardLocked() { return testing::FirstLine(board_.StateDirectory("sd1") + "/locked") == "1"; }
    std::string CardDirectory() const {
        return board_.Path("/sys/devices/platform/ocp/ocp:l4ls@48000000/48060000.mmc/mmc_host/mmc0/mmc0:0001");
    }

    static void StorePassword(const std::string& cid, const std::string& password) {
        StoragePasswords().Save({cid, password, "CARD", 1});
    }
    static std::optional<std::string> StoredPassword(const std::string& cid) { return StoragePasswords().Find(cid); }

};

TEST_F(StorageCardTest, GeneratedPasswordIsMd5OfCidAndSerialCutToEight) {
    EXPECT_EQ(GetSerialNumber(), "R340SIM0042");
    EXPECT_EQ(MakeStoragePassword("X"), Md5Hex("XR340SIM0042").substr(0, 8));
    EXPECT_EQ(MakeStoragePassword(kCid).size(), 8u);
}

TEST_F(StorageCardTest, CardOperationsWriteTheDriverCommands) {
    board_.Insert("sd1", PrepareMedium("ops.img", "OPS"));
    EXPECT_EQ(slot_->GetDevice(), CardDirectory() + "/block/mmcblk0");
    EXPECT_EQ(slot_->GetPartition(), "mmcblk0p1");
    EXPECT_EQ(slot_->GetCID(), kCid);
    EXPECT_EQ(slot_->GetLockDevice(), CardDirectory());
    EXPECT_EQ(slot_->GetLockState(), LockableStorage::LOCK_STATE_NO_PASSWORD);
    EXPECT_EQ(CardPassword(), "") << "the probe gives its password back";

    slot_->SetPassword("abc12345");
    EXPECT_EQ(CardPassword(), "abc12345");
    EXPECT_EQ(slot_->GetLockState(), LockableStorage::LOCK_STATE_UNLOCKED);
    EXPECT_THROW(slot_->ClearPassword("wrong"), std::system_error);
    slot_->ClearPassword("abc12345");
    EXPECT_EQ(CardPassword(), "");

    SetCard("abc12345", true);
    EXPECT_EQ(slot_->GetLockState(), LockableStorage::LOCK_STATE_LOCKED);
    EXPECT_TRUE(slot_->Unlock("abc12345"));
    EXPECT_FALSE(CardLocked());
    EXPECT_TRUE(slot_->Unlock("anything"));  // not locked: nothing written
    slot_->Reprobe();
    EXPECT_EQ(testing::FirstLine(CardDirectory() + "/unlock_retry"), "1");
    slot_->Erase();
    EXPECT_EQ(CardPassword(), "");
    EXPECT_THROW(slot_->GetTemperature(true), ThrowType);

    board_.Remove("sd1");
    EXPECT_EQ(slot_->GetDevice(), "");
    EXPECT_EQ(slot_->GetCID(), "");
    EXPECT_FALSE(slot_->Unlock("abc12345"));
}

// A released board keeps its partition links while their loop devices go
// back to the kernel, which may hand the number to another board's image at
// once; taking the medium out then must leave that board's device alone.
TEST_F(StorageCardTest, AStaleLinkNeverDetachesAnotherBoardsLoopDevice) {
    const std::string other = testing::Shell("mktemp -d /tmp/other-board.XXXXXX");
    const std::string image = other.substr(0, other.find('\n')) + "/other.img";
    testing::Shell("truncate -s 1M " + ShellQuote(image));
    std::string loop = testing::Shell("losetup -f --show -- " + ShellQuote(image));
    loop.erase(loop.find_last_not_of('\n') + 1);
    const std::string link = board_.Path("/dev/mmcblk0p1");
    std::filesystem::remove(link);
    std::filesystem::create_directories(board_.Path("/dev"));
    std::filesystem::create_symlink(loop, link);

    board_.Remove("sd1");
    EXPECT_EQ(testing::Shell("losetup -n -O BACK-FILE -- " + ShellQuote(loop) + " | sed 's/ *$//'"), image + "\n");

    testing::Shell("losetup -d " + ShellQuote(loop) + "; rm -rf " + ShellQuote(image.substr(0, image.rfind('/'))));
}

struct LockCase {
    const char* name;
    std::string cardPassword;
    bool locked;
    bool stored;
    STORAGE_STATE_LIST state;  // after the initialisation (and the one after re-detection)
};

TEST_F(StorageCardTest, LockStateTable) {
    const std::string password = "0badf00d";
    const std::vector<LockCase> cases = {
        {"locked, row stored", password, true, true, STORAGE_STATE_READY},
        {"locked, no row", password, true, false, STORAGE_STATE_LOCKED},
        {"unlocked with a password, row stored", password, false, true, STORAGE_STATE_READY},
        {"unlocked with a password, no row", password, false, false, STORAGE_STATE_READY},
        {"no password, row stored", "", false, true, STORAGE_STATE_NO_PASSWORD},
        {"no password, no row", "", false, false, STORAGE_STATE_NO_PASSWORD},
    };
    const std::string image = PrepareMedium("table.img", "TABLE");
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        slot_.reset();
        board_.Insert("sd1", image);
        slot_ = MakeSlot<StorageLockSD>(STORAGE_SLOT_SD1);
        SetCard(c.cardPassword, c.locked);
        StoragePasswords().Delete(kCid);
        if (c.stored) StorePassword(kCid, password);

        ::LogCapture log;
        const bool first = slot_->Init();
        if (c.locked && c.stored) {
            // Unlocked with the stored password and handed to the kernel to
            // detect again; the state waits for that.
            EXPECT_TRUE(first);
            EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_UNKNOWN);
            EXPECT_FALSE(CardLocked());
            EXPECT_EQ(testing::FirstLine(CardDirectory() + "/unlock_retry"), "1");
            EXPECT_TRUE(slot_->Init());
        }
        EXPECT_EQ(slot_->GetParams().state, c.state);
        EXPECT_EQ(GetInt64Field(kStorageState, testing::MirroredRow(*slot_), -1, 20, WHERE), c.state);
        const MountState mounted = GetMountState(slot_->GetMountPath());
        EXPECT_EQ(mounted, c.state == STORAGE_STATE_READY ? MOUNT_STATE_READ_WRITE : MOUNT_STATE_NONE);
        if (c.state == STORAGE_STATE_LOCKED) {
            EXPECT_TRUE(log.Contains("SD1: unlock error"));
        }
        if (c.state == STORAGE_STATE_NO_PASSWORD) {
            EXPECT_TRUE(log.Contains("SD1: password is not set"));
        }
        for (const std::string& line : log.Texts()) EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
}

TEST_F(StorageCardTest, AStoredPasswordTheCardRefusesIsAnUnlockError) {
    board_.Insert("sd1", PrepareMedium("refused.img", "REFUSED"));
    SetCard("realpass", true);
    StorePassword(kCid, "oldpass1");
    ::LogCapture log;
    EXPECT_FALSE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_LOCKED);
    EXPECT_TRUE(CardLocked());
    for (const std::string& line : log.Texts()) {
        EXPECT_EQ(line.find("oldpass1"), std::string::npos) << line;
        EXPECT_EQ(line.find("realpass"), std::string::npos) << line;
    }
}

TEST_F(StorageCardTest, AWorkingSlotIsOnlyReportedAsInitialised) {
    board_.Insert("sd1", PrepareMedium("working.img", "WORK"));
    SetCard("pass0001", false);
    ASSERT_TRUE(slot_->Init());
    ::LogCapture log;
    EXPECT_TRUE(slot_->Init());
    EXPECT_TRUE(log.Contains("@Storage|32768|OK|SD1: already initialized"));
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
}

TEST_F(StorageCardTest, FormatWithAPasswordLocksTheCardWithTheStoredGeneratedPassword) {
    board_.Insert("sd1", PrepareMedium("withpw.img", "OLD"));
    SetCard("", false);
    ::LogCapture log;
    EXPECT_TRUE(slot_->EndFormat("NEWCARD", true));

    const std::string expected = MakeStoragePassword(kCid);
    EXPECT_EQ(CardPassword(), expected) << "setpw + the generated password reached the card";
    EXPECT_EQ(StoredPassword(kCid), expected);
    const StorageParams params = slot_->GetParams();
    EXPECT_EQ(params.state, STORAGE_STATE_READY);
    EXPECT_EQ(params.description, "NEWCARD");
    LockDatabaseType database = MakeLockDatabase(kStoragePasswdDatabasePath);
    const Variant row =
        database->GetCommand(kStoragePasswordList, {}, {WhereEqual(kStorageCid, kCid)}, 1, kDatabaseTimeout);
    EXPECT_EQ(GetStringField(kStorageDescription, row, WHERE), "NEWCARD");
    EXPECT_EQ(GetInt64Field(kStorageTotalSpace, row, 0, INT64_MAX, WHERE),
              static_cast<long long>(params.space.total));
    database.reset();
    for (const std::string& line : log.Texts()) EXPECT_EQ(line.find(expected), std::string::npos) << line;

    // Taken out and put back: locked, and unlocked with the stored password.
    slot_.reset();
    board_.Insert("sd1", board_.Path("/images/withpw.img"));
    EXPECT_TRUE(CardLocked());
    slot_ = MakeSlot<StorageLockSD>(STORAGE_SLOT_SD1);
    EXPECT_TRUE(slot_->Init());
    EXPECT_FALSE(CardLocked());
    EXPECT_TRUE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);

    // Recorded on: the slot takes chunk files.
    slot_->BeginRecording();
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_RECORDING);
    testing::AddChunk(slot_->GetMountPath(), {7000, 7010, 1 * kMiB});
    slot_->EndRecording();
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
}

TEST_F(StorageCardTest, ThePasswordIsStoredBeforeTheCardGetsIt) {
    board_.Insert("sd1", PrepareMedium("order.img", "OLD"));
    SetCard("", false);
    // The password database cannot take the row: the card must not be
    // locked with a password nobody knows.
    testing::Shell("sqlite3 " + ShellQuote(kStoragePasswdDatabasePath) +
                   " 'CREATE TRIGGER refuse BEFORE INSERT ON storage_password_list BEGIN SELECT RAISE(ABORT, \"full\"); END;'");
    EXPECT_TRUE(slot_->EndFormat("NEWCARD", true));
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_FAILURE);
    EXPECT_EQ(CardPassword(), "");
}

TEST_F(StorageCardTest, FormatWithoutAPasswordClearsTheCardAndForgetsTheRow) {
    board_.Insert("sd1", PrepareMedium("nopw.img", "OLD"));
    SetCard("pass0002", false);
    StorePassword(kCid, "pass0002");
    ASSERT_TRUE(slot_->Init());
    EXPECT_TRUE(slot_->EndFormat("PLAIN", false));
    EXPECT_EQ(CardPassword(), "");
    EXPECT_FALSE(StoredPassword(kCid));
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_NO_PASSWORD);
    EXPECT_EQ(testing::FirstLine(CardDirectory() + "/unlock_retry"), "1");
    EXPECT_EQ(testing::Shell("e2label " + ShellQuote(board_.Path("/images/nopw.img"))), "PLAIN\n");

    // A card without a password stays refused after re-detection.
    EXPECT_FALSE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_NO_PASSWORD);

    // And formatting it without a password again changes nothing else.
    EXPECT_TRUE(slot_->EndFormat("PLAIN2", false));
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_NO_PASSWORD);
}

TEST_F(StorageCardTest, FormatOfALockedCardErasesItAndFinishesAfterReDetection) {
    board_.Insert("sd1", PrepareMedium("locked.img", "OLD"));
    SetCard("unknown1", true);
    EXPECT_TRUE(slot_->EndFormat("FRESH", true));
    EXPECT_EQ(CardPassword(), "") << "erased";
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_FORMATTING);
    EXPECT_EQ(testing::FirstLine(CardDirectory() + "/unlock_retry"), "1");

    // The re-detected card finishes the format with a password of its own.
    EXPECT_TRUE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    EXPECT_EQ(slot_->GetParams().description, "FRESH");
    EXPECT_EQ(CardPassword(), MakeStoragePassword(kCid));
    EXPECT_EQ(StoredPassword(kCid), MakeStoragePassword(kCid));
}

TEST_F(StorageCardTest, ACardPulledOutLeavesTheSlotAndItsMount) {
    board_.Insert("sd1", PrepareMedium("first.img", "FIRST"));
    SetCard("pass0003", false);
    ASSERT_TRUE(slot_->Init());
    ASSERT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    slot_->BeginRecording();

    // A file still open on the card keeps a plain unmount from succeeding.
    const int busy = ::open((slot_->GetMountPath() + "/open-file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(busy, 0);
    board_.Remove("sd1");
    ::LogCapture log;
    EXPECT_FALSE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_EQ(slot_->GetParams().cid, "");
    EXPECT_EQ(GetMountState(slot_->GetMountPath()), MOUNT_STATE_NONE);
    EXPECT_TRUE(log.Contains("SD1: medium removed"));
    ::close(busy);

    // The next card is its own, not the stale mount of the first.
    board_.Insert("sd1", PrepareMedium("second.img", "SECOND"), "0353445344313647cccccccccccccccc");
    SetCard("pass0004", false);
    EXPECT_TRUE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    EXPECT_EQ(slot_->GetParams().description, "SECOND");
    EXPECT_EQ(slot_->GetParams().cid, "0353445344313647cccccccccccccccc");
    EXPECT_FALSE(FileExists(slot_->GetMountPath() + "/open-file"));
}

// The device a mount is of, and the one a device file names.
dev_t MountedDevice(const std::string& mountPath) {
    struct stat info {};
    return ::stat(mountPath.c_str(), &info) == 0 ? info.st_dev : 0;
}
dev_t NamedDevice(const std::string& node) {
    struct stat info {};
    return ::stat(node.c_str(), &info) == 0 ? info.st_rdev : 0;
}

// Taken out and put back before the presence event is handled: the card is
// there with its identity, but on a new device, and locked again. The mount
// of the old device goes, and the card is checked anew: unlocked, detected
// again, and mounted from its new device.
TEST_F(StorageCardTest, ACardPutBackBeforeItsEventLeavesItsOldMountAndIsCheckedAnew) {
    const std::string image = PrepareMedium("back.img", "BACK");
    board_.Insert("sd1", image);
    SetCard("pass0005", false);
    StorePassword(kCid, "pass0005");
    ASSERT_TRUE(slot_->Init());
    ASSERT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);

    board_.Remove("sd1");
    board_.Insert("sd1", image);
    ASSERT_TRUE(CardLocked());
    ASSERT_NE(MountedDevice(Mount()), NamedDevice(board_.Path("/dev/mmcblk0p1")));
    ::LogCapture log;
    EXPECT_TRUE(slot_->Init());
    EXPECT_TRUE(log.Contains("@Storage|32809|OK_STORAGE_EMPTY|SD1: the medium came back on another device"));
    EXPECT_FALSE(log.Contains("SD1: already initialized"));
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_NONE);
    EXPECT_FALSE(CardLocked());
    EXPECT_EQ(testing::FirstLine(CardDirectory() + "/unlock_retry"), "1");

    // Detected again.
    EXPECT_TRUE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_READ_WRITE);
    EXPECT_EQ(MountedDevice(Mount()), NamedDevice(board_.Path("/dev/mmcblk0p1")));
}

// The card's file system still alive through another device (a mount
// detached lazily while a file stayed open on it) is neither checked nor
// mounted a second time: the slot waits a moment for it to go, and fails
// when it stays. Once it is gone, the card mounts.
TEST_F(StorageCardTest, AFileSystemStillMountedThroughAnotherDeviceIsNotMountedAgain) {
    const std::string image = PrepareMedium("twice.img", "TWICE");
    board_.Insert("sd1", image);
    SetCard("pass0006", false);
    // Mounted through a loop device of its own (mount -o loop would share the
    // card's), detached lazily with a file open on it; the file's descriptor.
    const auto holdDetached = [&] {
        std::string loop = testing::Shell("losetup -f --show -- " + ShellQuote(image));
        loop.erase(loop.find_last_not_of('\n') + 1);
        const std::string elsewhere = board_.Path("/elsewhere");
        testing::MountImage(loop, elsewhere);
        testing::Shell("losetup -d " + ShellQuote(loop));  // goes with the mount
        const int held = ::open((elsewhere + "/held").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        testing::Shell("umount -l " + ShellQuote(elsewhere));
        return held;
    };

    // Let go once the check found it alive and pauses for it to go: the card
    // mounts once it is.
    int held = holdDetached();
    ASSERT_GE(held, 0);
    const pid_t checker = gettid();
    std::atomic<bool> initDone{false};
    std::atomic<bool> sawThePause{false};
    std::thread release([&, held] {
        const auto pausing = [&] { return slot_->GetParams().state == STORAGE_STATE_FSCK && SleepsAPause(checker); };
        sawThePause = WaitUntil([&] { return initDone || pausing(); }) && !initDone;
        ::close(held);
    });
    slot_->Init();
    initDone = true;
    release.join();
    EXPECT_TRUE(sawThePause) << "the check did not wait for the file system to go";
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_READ_WRITE);
    slot_.reset();  // unmounts

    // Held on: refused.
    slot_ = MakeSlot<StorageLockSD>(STORAGE_SLOT_SD1);
    held = holdDetached();
    ASSERT_GE(held, 0);
    ::LogCapture log;
    slot_->Init();
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_FAILURE);
    EXPECT_EQ(GetMountState(Mount()), MOUNT_STATE_NONE);
    EXPECT_TRUE(log.Contains("is still mounted from /dev/loop")) << ::testing::PrintToString(log.Texts());

    ::close(held);
    EXPECT_TRUE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    EXPECT_TRUE(FileExists(Mount() + "/held"));
}

}  // namespace
}  // namespace vorn
