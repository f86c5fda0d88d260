// The writer of a slot's row in "storage_list": a row that config.db
// refuses while another program holds it is written again, with the newest
// record, once it is free, and the writer never waits inside the daemons'
// lock meanwhile; a record whose mirrored fields did not change (an idle
// card at the space pass) writes nothing; the stop makes one last attempt.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/testing/config_write_hold.h"
#include "common/testing/wait.h"
#include "media/storage/slot_row.h"
#include "media/storage/tests/slot_fixture.h"
#include "media/storage/tests/storage_test_support.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::kMiB;

constexpr STORAGE_SLOT_ID_LIST kSd2 = STORAGE_SLOT_SD2;

// The threads of this process that write slots' rows.
std::vector<pid_t> RowWriters() {
    std::vector<pid_t> writers;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "storage_row") writers.push_back(std::stoi(task.path().filename().string()));
    }
    return writers;
}

// Whether this process holds the daemons' flock on config.db (/proc/locks).
bool HoldsTheConfigurationLock() {
    struct stat file {};
    if (::stat(kConfigDatabasePath.c_str(), &file) != 0) return false;
    char identity[64];
    std::snprintf(identity, sizeof identity, "%02x:%02x:%lu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long>(file.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, inode;
        fields >> number >> kind >> mode >> access >> pid >> inode;
        if (kind == "FLOCK" && pid == std::to_string(::getpid()) && inode == identity) return true;
    }
    return false;
}

// A writer asleep (SQLite's busy handler sleeps) while the daemons' lock on
// config.db is held: every other daemon is kept out for as long.
bool AWriterWaitsInsideTheLock() {
    for (const pid_t writer : RowWriters()) {
        if (SleepsAPause(writer) && HoldsTheConfigurationLock()) return true;
    }
    return false;
}

std::string RowValue(STORAGE_SLOT_ID_LIST slot, const std::string& column) {
    return storage_test::QueryValue(
        kConfigDatabasePath,
        "SELECT " + column + " FROM storage_list WHERE storage_slot_id=" + std::to_string(static_cast<int>(slot)));
}

StorageParams Record(STORAGE_SLOT_ID_LIST slot, STORAGE_STATE_LIST state, uint64_t free) {
    StorageParams record(slot, "cid-of-the-test");
    record.state = state;
    record.space.total = 64 * kMiB;
    record.space.free = free;
    return record;
}

// Every write of a slot's row is counted in config.db itself.
void CountRowWrites() {
    storage_test::Execute(kConfigDatabasePath,
                          "CREATE TABLE row_writes (slot INTEGER);"
                          "CREATE TRIGGER count_row_writes AFTER UPDATE ON storage_list "
                          "BEGIN INSERT INTO row_writes VALUES (NEW.storage_slot_id); END;");
}

int RowWrites(STORAGE_SLOT_ID_LIST slot) {
    return std::stoi(storage_test::QueryValue(
        kConfigDatabasePath, "SELECT count(*) FROM row_writes WHERE slot=" + std::to_string(static_cast<int>(slot))));
}

using SlotRowTest = testing::CardSlotFixture;

// config.db held by another program, for writes or exclusively, while the
// slot's record changes twice: the writer's attempts fail, said once, and
// none waits inside the daemons' lock; once config.db is free, the newest
// record is written, once, and the row is said to match again.
TEST_F(SlotRowTest, ARowRefusedWhileTheConfigurationIsHeldGetsTheNewestRecordOnceItIsFree) {
    for (const test::ConfigHold hold : {test::ConfigHold::kWrites, test::ConfigHold::kReadsAndWrites}) {
        SCOPED_TRACE(hold == test::ConfigHold::kWrites ? "held for writes" : "held exclusively");
        storage_test::Execute(kConfigDatabasePath,
                              "DROP TABLE IF EXISTS row_writes;"
                              "DROP TRIGGER IF EXISTS count_row_writes;");
        SlotRowMirror row(kSd2);
        row.Changed(Record(kSd2, STORAGE_STATE_READY, 40 * kMiB));
        ASSERT_TRUE(WaitUntil([] { return RowValue(kSd2, kStorageState) == "2"; }));
        CountRowWrites();
        ::LogCapture log;
        {
            test::ConfigWriteHold busy(hold);
            row.Changed(Record(kSd2, STORAGE_STATE_RECORDING, 30 * kMiB));
            EXPECT_TRUE(HoldsThroughout([] { return !AWriterWaitsInsideTheLock(); }, 2s))
                << "a writer waits while it holds the daemons' lock on config.db";
            row.Changed(Record(kSd2, STORAGE_STATE_FULL, 20 * kMiB));
            EXPECT_TRUE(WaitUntil([&] { return log.Contains("SD2: its row in storage_list could not be written"); }));
            EXPECT_TRUE(HoldsThroughout([] { return !AWriterWaitsInsideTheLock(); }, 2s))
                << "a writer waits while it holds the daemons' lock on config.db";
        }
        EXPECT_TRUE(WaitUntil([&] { return log.Contains("SD2: its row in storage_list matches the slot again"); }));
        EXPECT_EQ(RowValue(kSd2, kStorageState), "8");
        EXPECT_EQ(RowValue(kSd2, kStorageFreeSpace), std::to_string(20 * kMiB));
        EXPECT_EQ(RowWrites(kSd2), 1) << "the row was written with a record older than the newest";
        int refusals = 0;
        for (const std::string& line : log.Texts()) {
            refusals += line.find("SD2: its row in storage_list could not be written") != std::string::npos;
        }
        EXPECT_EQ(refusals, 1) << "said more than once a spell";
    }
}

// The stop makes one last attempt at a row that does not match yet: made
// once config.db is free, the row holds the newest record when Stop()
// returns; made while it is still held, it fails and Stop() returns all the
// same. A change after the stop stays in memory alone.
TEST_F(SlotRowTest, TheStopMakesOneLastAttemptAtARowThatDoesNotMatch) {
    for (const bool freedBeforeTheStop : {true, false}) {
        SCOPED_TRACE(freedBeforeTheStop ? "config.db free at the stop" : "config.db held at the stop");
        ::LogCapture log;
        SlotRowMirror row(kSd2);
        row.Changed(Record(kSd2, STORAGE_STATE_READY, 40 * kMiB));
        ASSERT_TRUE(WaitUntil([] { return RowValue(kSd2, kStorageState) == "2"; }));
        test::ConfigWriteHold busy(test::ConfigHold::kReadsAndWrites);
        row.Changed(Record(kSd2, STORAGE_STATE_FULL, 10 * kMiB));
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("SD2: its row in storage_list could not be written"); }));
        if (freedBeforeTheStop) busy.Release();
        row.Stop();
        busy.Release();
        EXPECT_EQ(RowValue(kSd2, kStorageState), freedBeforeTheStop ? "8" : "2");
        row.Changed(Record(kSd2, STORAGE_STATE_BUSY, 10 * kMiB));
        EXPECT_TRUE(HoldsThroughout([] { return RowValue(kSd2, kStorageState) != "4"; }, 1s))
            << "a change after the stop reached the row";
    }
}

// An idle card at the space pass: its record is committed again as it was,
// and the row already holds it. The writer writes nothing; the next change
// of the card is written once.
TEST_F(SlotRowTest, TheSpacePassOfAnIdleCardWritesNothing) {
    board_.Insert("sd1", PrepareMedium("idle.img", "IDLE", true));
    ASSERT_TRUE(slot_->Storage::Init());
    ASSERT_TRUE(slot_->RefreshSpaces());  // the room kept for the database is taken
    testing::MirroredRow(*slot_);
    CountRowWrites();
    for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(slot_->RefreshSpaces());
    slot_->BeginRecording();
    testing::MirroredRow(*slot_);
    EXPECT_EQ(RowWrites(STORAGE_SLOT_SD1), 1) << "the space pass wrote the row it already held";
}

}  // namespace
}  // namespace vorn
