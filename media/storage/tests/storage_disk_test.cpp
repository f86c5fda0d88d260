// The hard-disk slot against the hdparm and hddtemp stand-ins: the security
// block and identity of "hdparm -I", the password commands with passwords
// that would be shell text, re-detection, and the temperature.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/common_function.h"
#include "common/testing/log_capture.h"
#include "common/testing/standin_hold.h"
#include "common/testing/wait.h"
#include "media/storage/mount_points.h"
#include "media/storage/storageHDD.h"
#include "media/storage/storage_passwords.h"
#include "media/storage/tests/slot_fixture.h"

namespace vorn {
namespace {

using testing::kMiB;

// Builds "hdparm -I" style text whose Security rows each get a prefix. A "not" between tabs
// negates that row, so ("\t\t", "\t", "\tnot\t") reads as supported, enabled and not locked. The
// Model and Serial values carry trailing spaces so that trimming is exercised.
std::string SecurityBlock(const char* supported, const char* enabled, const char* locked) {
    return std::string("\n/dev/sda:\n\nATA device, with non-removable media\n") +
           "\tModel Number:       WDC WD10EZEX-08WN4A0                    \n" +
           "\tSerial Number:      WD-WCC6Y1234567     \n" + "Security: \n" +
           "\tMaster password revision code = 65534\n" + supported + "supported\n" + enabled + "enabled\n" + locked +
           "locked\n" + "\tnot\tfrozen\n";
}

// Supported, enabled and not locked gives UNLOCKED. Supported but not enabled gives NO_PASSWORD.
// All three present gives LOCKED. Each of these throws ThrowType: security that is not supported,
// text with no Security block, and a block that ends after its "supported" row.
TEST(HdparmOutputTest, SecurityBlocks) {
    const std::string where = "test";
    EXPECT_EQ(ParseHdparmSecurity(SecurityBlock("\t\t", "\t", "\tnot\t"), where), LockableStorage::LOCK_STATE_UNLOCKED);
    EXPECT_EQ(ParseHdparmSecurity(SecurityBlock("\t\t", "\tnot\t", "\tnot\t"), where),
              LockableStorage::LOCK_STATE_NO_PASSWORD);
    EXPECT_EQ(ParseHdparmSecurity(SecurityBlock("\t\t", "\t", "\t"), where), LockableStorage::LOCK_STATE_LOCKED);
    EXPECT_THROW(ParseHdparmSecurity(SecurityBlock("\tnot\t", "\tnot\t", "\tnot\t"), where), ThrowType);
    EXPECT_THROW(ParseHdparmSecurity("Model Number: X\n", where), ThrowType);
    EXPECT_THROW(ParseHdparmSecurity("Security:\n\tMaster password revision code = 65534\n\t\tsupported\n", where),
                 ThrowType);
}

// The identity is the model and the serial, each trimmed of spaces and tabs, joined by one space.
// Text with neither line gives an empty string.
TEST(HdparmOutputTest, PaddedModelAndSerialLines) {
    EXPECT_EQ(ParseHdparmIdentity(SecurityBlock("\t\t", "\t", "\t")), "WDC WD10EZEX-08WN4A0 WD-WCC6Y1234567");
    EXPECT_EQ(ParseHdparmIdentity("  Model Number:   M  \n\tSerial Number:\t S \n"), "M S");
    EXPECT_EQ(ParseHdparmIdentity("nothing here\n"), "");
}

class StorageDiskTest : public testing::SlotFixture {
protected:
    // The inserted model and serial are quoted and padded; GetCID later returns "WDC WD10EZEX
    // WD-1234", so the padding is trimmed. The reprobe pause is cut to 10 ms so that tests which
    // unlock and re-detect the disk do not wait out a longer pause.
    void SetUp() override {
        SlotFixture::SetUp();
        board_.Insert("hdd", PrepareMedium("hdd.img", "DISK"), "'  WDC WD10EZEX  ' ' WD-1234 '");
        slot_ = MakeSlot<StorageLockHDD>();
        slot_->SetReprobePause(std::chrono::milliseconds(10));
    }
    // The slot is reset before the base teardown runs.
    void TearDown() override {
        slot_.reset();
        SlotFixture::TearDown();
    }

    std::string State() const { return board_.Path("/var/lib/standin/hdparm/sda"); }
    // An empty password writes enabled "0", so SetDisk("", false) gives a disk with no password
    // and unlocked.
    void SetDisk(const std::string& password, bool locked) {
        testing::WriteFile(State() + "/password", password + "\n");
        testing::WriteFile(State() + "/enabled", password.empty() ? "0\n" : "1\n");
        testing::WriteFile(State() + "/locked", locked ? "1\n" : "0\n");
    }

    // The argument vectors hdparm was called with (NUL-separated count and
    // arguments), oldest first; forgets them.
    std::vector<std::vector<std::string>> TakeHdparmCalls() {
        // Each recorded call is a count followed by that many arguments, every field ending in
        // NUL. For example, "2\0-I\0/dev/sda\0" becomes one call {"-I", "/dev/sda"}. Removing the
        // file means the next call returns only calls made after this one.
        const std::string path = board_.Path("/var/lib/standin/hdparm/argv");
        const std::string text = testing::ReadFile(path);
        std::filesystem::remove(path);
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Each field is cut at the next NUL; any text after the last NUL is dropped.
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
            fields.push_back(text.substr(start, end - start));
        }
        std::vector<std::vector<std::string>> calls;
        for (std::size_t i = 0; i < fields.size();) {
            // The count field picks how many of the following fields form one call; the casts to
            // long are for iterator arithmetic.
            const std::size_t count = std::stoul(fields[i++]);
            calls.emplace_back(fields.begin() + static_cast<long>(i), fields.begin() + static_cast<long>(i + count));
            i += count;
        }
        return calls;
    }

    std::unique_ptr<StorageLockHDD> slot_;
};

// Both the device and the lock device are the sysfs block path of sda under SATA host0. Once the
// medium is removed, the device and the CID read empty.
TEST_F(StorageDiskTest, IdentityAndDeviceFromTheStandIns) {
    const std::string disk = board_.Path(
        "/sys/devices/platform/ocp/4a140000.sata/ata1/host0/target0:0:0/0:0:0:0/block/sda");
    EXPECT_EQ(slot_->GetDevice(), disk);
    EXPECT_EQ(slot_->GetLockDevice(), disk);
    EXPECT_EQ(slot_->GetPartition(), "sda1");
    EXPECT_EQ(slot_->GetCID(), "WDC WD10EZEX WD-1234");
    board_.Remove("hdd");
    EXPECT_EQ(slot_->GetDevice(), "");
    EXPECT_EQ(slot_->GetCID(), "");
}

TEST_F(StorageDiskTest, FixtureSecurityBlocksGiveTheirStates) {
    struct Case {
        std::string block;
        STORAGE_STATE_LIST state;
    };
    const std::vector<Case> cases = {
        {SecurityBlock("\t\t", "\t", "\tnot\t"), STORAGE_STATE_READY},           // unlocked: mounted
        {SecurityBlock("\t\t", "\tnot\t", "\tnot\t"), STORAGE_STATE_NO_PASSWORD},  // no password
        {SecurityBlock("\t\t", "\t", "\t"), STORAGE_STATE_LOCKED},               // locked, no row
        {SecurityBlock("\tnot\t", "\tnot\t", "\tnot\t"), STORAGE_STATE_FAILURE},  // not supported
    };
    for (const Case& c : cases) {
        slot_.reset();
        slot_ = MakeSlot<StorageLockHDD>();
        testing::WriteFile(State() + "/identify", c.block);
        slot_->Init();
        EXPECT_EQ(slot_->GetParams().state, c.state) << c.block;
        EXPECT_EQ(slot_->GetParams().cid, "WDC WD10EZEX-08WN4A0 WD-WCC6Y1234567");
        UnmountPath(slot_->GetMountPath());
    }
}

TEST_F(StorageDiskTest, ALockedDiskIsUnlockedWithItsStoredPasswordAndMounted) {
    SetDisk("diskpass", true);
    StoragePasswords().Save({"WDC WD10EZEX WD-1234", "diskpass", "DISK", 0});
    // Clears calls made during setup so that only the calls from Init are checked.
    TakeHdparmCalls();
    EXPECT_TRUE(slot_->Init());
    EXPECT_EQ(testing::FirstLine(State() + "/locked"), "0");
    const auto calls = TakeHdparmCalls();
    const std::vector<std::string> unlock = {"--user-master", "u", "--security-unlock", "diskpass",
                                             board_.Path("/dev/sda")};
    // The unlock call only has to appear among the calls; other hdparm calls may come before or
    // after it.
    EXPECT_NE(std::find(calls.begin(), calls.end(), unlock), calls.end());
    EXPECT_EQ(testing::ReadFile(board_.Path("/sys/block/sda/device/delete")), "1");
    EXPECT_EQ(testing::ReadFile(board_.Path("/sys/class/scsi_host/host0/scan")), "- - -");

    EXPECT_TRUE(slot_->Init());  // after re-detection
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    EXPECT_EQ(slot_->GetParams().description, "DISK");
    EXPECT_EQ(slot_->GetParams().cid, "WDC WD10EZEX WD-1234");
}

TEST_F(StorageDiskTest, StoredPasswordsNeverBecomeShellText) {
    const std::string sentinel = board_.Path("/ran-by-shell");
    const std::vector<std::string> passwords = {
        "x;touch " + sentinel,
        "a'b\"c $(touch " + sentinel + ")",
        "line1\ntouch " + sentinel,
        "`touch " + sentinel + "`",
    };
    for (const std::string& password : passwords) {
        SetDisk("the-real-one", true);
        StoragePasswords().Save({"WDC WD10EZEX WD-1234", password, "DISK", 0});
        TakeHdparmCalls();
        ::LogCapture log;
        EXPECT_FALSE(slot_->Init());  // the disk refuses it
        EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_LOCKED);
        EXPECT_FALSE(FileExists(sentinel)) << password;

        // hdparm saw the password as one argument, as stored.
        const auto calls = TakeHdparmCalls();
        const std::vector<std::string> unlock = {"--user-master", "u", "--security-unlock", password,
                                                 board_.Path("/dev/sda")};
        EXPECT_NE(std::find(calls.begin(), calls.end(), unlock), calls.end()) << password;
        // Neither the command nor what the tool printed shows it.
        EXPECT_TRUE(log.Contains("--security-unlock ******** "));
        for (const std::string& line : log.Texts()) {
            EXPECT_EQ(line.find(password), std::string::npos) << line;
            EXPECT_EQ(line.find("the-real-one"), std::string::npos) << line;
        }
    }
}

// Every "-I" call in the expected list falls where GetLockState is called; SetPassword,
// ClearPassword and Erase add none. SetPassword first sets the master password "KRS", then sets
// the user password in security mode "m". Erase erases with the master password "KRS". A wrong
// ClearPassword still sends the disable command, then throws.
TEST_F(StorageDiskTest, PasswordCommandsAndErase) {
    SetDisk("", false);
    TakeHdparmCalls();
    slot_->SetPassword("0badf00d");
    EXPECT_EQ(slot_->GetLockState(), LockableStorage::LOCK_STATE_UNLOCKED);
    ::LogCapture log;
    EXPECT_THROW(slot_->ClearPassword("wrong-one"), ThrowType);
    // The rejected password must not reach any log line.
    for (const std::string& line : log.Texts()) EXPECT_EQ(line.find("wrong-one"), std::string::npos) << line;
    slot_->ClearPassword("0badf00d");
    EXPECT_EQ(slot_->GetLockState(), LockableStorage::LOCK_STATE_NO_PASSWORD);
    slot_->SetPassword("0badf00d");
    slot_->Erase();
    EXPECT_EQ(slot_->GetLockState(), LockableStorage::LOCK_STATE_NO_PASSWORD);

    const std::string device = board_.Path("/dev/sda");
    const auto calls = TakeHdparmCalls();
    const std::vector<std::vector<std::string>> expected = {
        {"--user-master", "m", "--security-set-pass", "KRS", device},
        {"--user-master", "u", "--security-mode", "m", "--security-set-pass", "0badf00d", device},
        {"-I", device},
        {"--user-master", "u", "--security-disable", "wrong-one", device},
        {"--user-master", "u", "--security-disable", "0badf00d", device},
        {"-I", device},
        {"--user-master", "m", "--security-set-pass", "KRS", device},
        {"--user-master", "u", "--security-mode", "m", "--security-set-pass", "0badf00d", device},
        {"--user-master", "m", "--security-erase", "KRS", device},
        {"-I", device},
    };
    EXPECT_EQ(calls, expected);
}

// The time measured here is at least the 1000 ms pause set just above. Reprobe writes "1" to the
// device's sysfs delete file and "- - -" to the host's scan file, the wildcard form of a SCSI
// rescan.
TEST_F(StorageDiskTest, ReprobeRemovesTheDiskWaitsASecondAndRescans) {
    slot_->SetReprobePause(std::chrono::milliseconds(1000));
    const auto started = std::chrono::steady_clock::now();
    slot_->Reprobe();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_EQ(testing::ReadFile(board_.Path("/sys/block/sda/device/delete")), "1");
    EXPECT_EQ(testing::ReadFile(board_.Path("/sys/class/scsi_host/host0/scan")), "- - -");
}

// GetTemperature(false) returns the last reading without measuring. A fresh reading comes from
// "hddtemp -nwq" on the device. A reading of 80 gives one log line with code 32815. A reading of
// 81 gives two lines, the second at level 3 with code 32836.
TEST_F(StorageDiskTest, Temperature) {
    const std::string reading = board_.Path("/var/lib/standin/hddtemp/sda");
    EXPECT_THROW(slot_->GetTemperature(false), ThrowType);  // nothing measured yet

    testing::WriteFile(reading, "80\n");
    {
        ::LogCapture log;
        EXPECT_TRUE(ReportDiskTemperature(*slot_));
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].second.rfind("@Temperature|32815|OK_TEMPERATURE_HDD|temperature=80 unix_time=", 0), 0u)
            << log.Lines()[0].second;
    }
    testing::WriteFile(reading, "81\n");
    {
        ::LogCapture log;
        EXPECT_TRUE(ReportDiskTemperature(*slot_));
        ASSERT_EQ(log.Lines().size(), 2u);
        EXPECT_EQ(log.Lines()[1].first, 3);
        EXPECT_EQ(log.Lines()[1].second.rfind("@Temperature|32836|HIGHT_TEMPERATURE_HDD|temperature=81 ", 0), 0u)
            << log.Lines()[1].second;
    }
    EXPECT_EQ(slot_->GetTemperature(false), 81);
    EXPECT_EQ(board_.TakeStandinCalls().find("hddtemp -nwq " + board_.Path("/dev/sda")) != std::string::npos, true);

    // During a format no reading is taken and the last one stays.
    slot_->SetState(STORAGE_STATE_FORMATTING);
    EXPECT_THROW(slot_->GetTemperature(true), ThrowType);
    EXPECT_EQ(slot_->GetTemperature(false), 81);
    slot_->SetState(STORAGE_STATE_READY);

    // A reading that is not a number throws std::invalid_argument and clears the stored value.
    // ReportDiskTemperature then returns false and logs nothing.
    testing::WriteFile(reading, "N/A\n");
    EXPECT_THROW(slot_->GetTemperature(true), std::invalid_argument);
    EXPECT_THROW(slot_->GetTemperature(false), ThrowType);  // back to -273
    ::LogCapture log;
    EXPECT_FALSE(ReportDiskTemperature(*slot_));
    EXPECT_TRUE(log.Lines().empty());
}

// The bus loop answers "temperature" from the last value: a slow reading by
// the temperature thread (hddtemp waits for a spun-down disk) never holds it.
// The reading is held in hddtemp until the last value was given, for no
// longer than the product's own limit on hddtemp.
TEST_F(StorageDiskTest, LastTemperatureIsReadWhileAMeasurementWaits) {
    // The starting value 41 is stored by a real measurement before the slow one begins.
    const std::string reading = board_.Path("/var/lib/standin/hddtemp/sda");
    testing::WriteFile(reading, "41\n");
    ASSERT_EQ(slot_->GetTemperature(true), 41);
    board_.TakeStandinCalls();

    testing::WriteFile(reading, "42\n");
    test::StandinHold slowDisk("hddtemp");
    auto measuring = std::async(std::launch::async, [&] { return slot_->GetTemperature(true); });
    ASSERT_TRUE(WaitUntil([&] {
        return testing::ReadFile(board_.Path("/var/log/standin-calls.log")).find("hddtemp") != std::string::npos;
    })) << "the measurement did not start";

    EXPECT_EQ(slot_->GetTemperature(false), 41);
    // A zero wait shows the measurement had not finished when the last value, 41, was returned.
    EXPECT_EQ(measuring.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the last value was given only after the measurement";
    slowDisk.Release();
    EXPECT_EQ(measuring.get(), 42);
    EXPECT_EQ(slot_->GetTemperature(false), 42);
}

// A presence event while hdparm fails: the identity of the recording disk
// cannot be read, which is no removal. The slot keeps recording on its mount
// and the chunk being written closes whole there. A disk really taken out
// still leaves.
TEST_F(StorageDiskTest, AFailedIdentityReadWhileRecordingIsNoRemoval) {
    SetDisk("diskpass", false);
    ASSERT_TRUE(slot_->Init());
    ASSERT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);
    const std::string mount = slot_->GetMountPath();
    slot_->BeginRecording();
    ASSERT_EQ(slot_->GetParams().state, STORAGE_STATE_RECORDING);
    const std::string chunk = mount + "/2024-05-01_12-30-00.h264_0";
    std::ofstream file(chunk, std::ios::binary);
    file << std::string(4096, 'v') << std::flush;

    const std::string fail = board_.Path("/var/lib/standin/fail/hdparm");
    std::filesystem::create_directories(std::filesystem::path(fail).parent_path());
    testing::WriteFile(fail, "5\n");
    EXPECT_TRUE(slot_->Init());  // the presence event
    std::filesystem::remove(fail);
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_RECORDING);
    EXPECT_EQ(GetMountState(mount), MOUNT_STATE_READ_WRITE);
    EXPECT_TRUE(log_.Contains("HDD: the identity of the medium could not be read"));
    EXPECT_FALSE(log_.Contains("HDD: medium removed"));

    file << std::string(4096, 'v');
    file.close();
    // 4096 bytes were written before the failed identity read and 4096 after. A size of 8192 shows
    // the open chunk stayed on the same mount.
    EXPECT_EQ(std::filesystem::file_size(chunk), 8192u);
    slot_->EndRecording();
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);

    board_.Remove("hdd");
    EXPECT_FALSE(slot_->Init());
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_EQ(GetMountState(mount), MOUNT_STATE_NONE);
    EXPECT_TRUE(log_.Contains("HDD: medium removed"));
}

}  // namespace
}  // namespace vorn
