// The slot record: construction and its row, every state with its row, LEDs
// and log line, the compare-and-swap, the recording marks and the space
// computation from statvfs and storage.db.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "common/testing/log_capture.h"
#include "media/storage/storageSD.h"
#include "media/storage/tests/slot_fixture.h"

namespace vorn {
namespace {

using testing::LedFileMode;
using testing::SlotLedName;

using testing::kMiB;
constexpr uint64_t kGiB = 1024 * kMiB;

using StorageStateTest = testing::SlotFixture;

// Worked through: 375000 + 44100 + 125 = 419225 B/s; times 1800 s gives 754605000, plus 1 gives
// 754605001, and three of those make 2263815003.
TEST(StorageReserveTest, DefaultIsThreeLongestChunksAtTheRichestRates) {
    // 3 x (1800 s x (375000 + 44100 + 125) B/s + 1 index header byte)
    EXPECT_EQ(DefaultStorageMinimumReserve(), 2263815003u);
}

// Constructing the object writes the slot's row before any medium is looked at. The flag stored
// for slot index 1 is the one SD2 reads back as enabled.
TEST_F(StorageStateTest, ConstructionWritesTheRowAndReadsTheEnabledFlag) {
    testing::SetSlotEnabled(1, 0);
    StorageLockSD slot(STORAGE_SLOT_SD2);
    const StorageParams params = slot.GetParams();
    EXPECT_EQ(params.slot, STORAGE_SLOT_SD2);
    EXPECT_EQ(params.enabled, 0);
    EXPECT_EQ(params.state, STORAGE_STATE_UNKNOWN);
    EXPECT_EQ(slot.GetName(), "SD2");
    EXPECT_EQ(slot.GetDatabasePath(), board_.Path("/media/sd2/storage.db"));

    const Variant row = testing::MirroredRow(slot);
    EXPECT_EQ(GetInt64Field(kStorageState, row, -1, 20, WHERE), -1);
    EXPECT_EQ(GetStringField(kStorageCid, row, WHERE), "");
    EXPECT_EQ(GetInt64Field(kStorageTotalSpace, row, 0, 0, WHERE), 0);
}

// One expected outcome of SetState. green and red are LED modes, priority is the log level, and
// code is the result code the log line must carry.
struct StateCase {
    STORAGE_STATE_LIST state;
    int green;  // -1: unchanged
    int red;
    int priority;  // -1: no log line
    int code;
};

TEST_F(StorageStateTest, EveryStateWritesItsRowItsLedsAndOneLogLine) {
    // The last case is a value outside the named states: its row is still written, but the LEDs
    // and the log stay untouched.
    const std::vector<StateCase> cases = {
        {STORAGE_STATE_UNKNOWN, kLedOff, kLedOff, 5, OK_STORAGE_EMPTY},
        {STORAGE_STATE_EMPTY, kLedOff, kLedOff, 5, OK_STORAGE_EMPTY},
        {STORAGE_STATE_READ_ONLY, kLedOn, kLedOn, 5, OK_STORAGE_READ_ONLY},
        {STORAGE_STATE_READY, kLedOn, kLedOff, 5, OK_STORAGE_READY},
        {STORAGE_STATE_RECORDING, kLedBlinkOneHz, kLedOff, 5, OK},
        {STORAGE_STATE_BUSY, kLedBlinkOneHz, kLedOff, 5, OK},
        {STORAGE_STATE_LOCKED, kLedOff, kLedOn, 3, STORAGE_BLOCKED},
        {STORAGE_STATE_NO_PASSWORD, kLedOff, kLedOn, 3, STORAGE_BLOCKED},
        {STORAGE_STATE_FORMATTING, kLedOff, kLedBlinkOneHz, 5, OK_STORAGE_FORMATING},
        {STORAGE_STATE_FULL, kLedOn, kLedOff, 5, OK_STORAGE_READY},
        {STORAGE_STATE_BLOCKED, kLedOff, kLedOn, 3, STORAGE_BLOCKED},
        {STORAGE_STATE_FAILURE, kLedOff, kLedOn, 3, STORAGE_FAILURE},
        {STORAGE_STATE_FSCK, kLedBlinkOneHz, kLedBlinkOneHz, 5, OK_STORAGE_FSCK},
        {STORAGE_STATE_ERROR, -1, -1, 3, STORAGE_FAILURE},
        {static_cast<STORAGE_STATE_LIST>(13), -1, -1, -1, 0},
    };
    StorageLockSD slot(STORAGE_SLOT_SD1);
    // Tracks the state set by the previous case, because each log line names both the old state
    // and the new one.
    int previous = STORAGE_STATE_UNKNOWN;
    for (const StateCase& c : cases) {
        // Start each case from a pair no case shows, so "unchanged" is seen.
        LedManager::Instance()->SetSlotState(0, kLedBlink, kLedBlink);
        ::LogCapture log;
        // Each SetState writes the row, may set the LEDs, and may emit one log line, which the
        // capture made just above collects.
        slot.SetState(c.state);

        const Variant row = testing::MirroredRow(slot);
        EXPECT_EQ(GetInt64Field(kStorageState, row, -1, 20, WHERE), c.state);
        // A -1 in the case means the LED must keep the blink mode seeded before this case.
        EXPECT_EQ(LedFileMode(SlotLedName("green", 0)), c.green < 0 ? kLedBlink : c.green) << c.state;
        EXPECT_EQ(LedFileMode(SlotLedName("red", 0)), c.red < 0 ? kLedBlink : c.red) << c.state;
        const auto lines = log.Lines();
        if (c.priority < 0) {
            EXPECT_TRUE(lines.empty()) << c.state;
        } else {
            // ASSERT stops the case before lines[0] is read when the count is not exactly one.
            ASSERT_EQ(lines.size(), 1u) << c.state;
            EXPECT_EQ(lines[0].first, c.priority) << c.state;
            // For the READY case after READ_ONLY, the expected line is
            // "@Storage|<code>|<name>|State changed from <old> to <new> on slot SD1", with the old
            // and new states written as numbers.
            const std::string expected = std::string("@Storage|") + std::to_string(c.code) + "|" + CodeName(c.code) +
                                         "|State changed from " + std::to_string(previous) + " to " +
                                         std::to_string(c.state) + " on slot SD1";
            EXPECT_EQ(lines[0].second, expected);
        }
        // Updated after the unlogged case too, so the from-state always matches what the slot last
        // held.
        previous = c.state;
    }
}

// A commit that leaves the state unchanged writes the row but logs nothing. SetState logs even
// when it repeats the current state.
TEST_F(StorageStateTest, CommitWithTheSameStateIsSilentWhileSetStateRepeats) {
    StorageLockSD slot(STORAGE_SLOT_SD1);
    slot.SetState(STORAGE_STATE_READY);
    ::LogCapture log;
    StorageParams wanted = slot.GetParams();
    wanted.description = "CARD";
    EXPECT_TRUE(slot.CommitParams(slot.GetParams(), wanted));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(GetStringField(kStorageDescription, testing::MirroredRow(slot), WHERE), "CARD");
    slot.SetState(STORAGE_STATE_READY);
    EXPECT_EQ(log.Lines().size(), 1u);
}

// The compare-and-swap ignores differences in enabled and reserve, so the first commit succeeds. A
// different switchTime makes the second commit fail.
TEST_F(StorageStateTest, CommitIgnoresEnabledAndReserveButNotTheRest) {
    StorageLockSD slot(STORAGE_SLOT_SD1);
    StorageParams stale = slot.GetParams();
    stale.enabled = 1 - stale.enabled;
    stale.reserve = 77;
    StorageParams wanted = slot.GetParams();
    wanted.cid = "X";
    EXPECT_TRUE(slot.CommitParams(stale, wanted));
    // Re-read after the first commit, so only switchTime differs from the current record.
    stale = slot.GetParams();
    stale.switchTime = 5;
    EXPECT_FALSE(slot.CommitParams(stale, wanted));
}

// In each of 20 rounds a barrier releases both threads together against the same expected record.
// Exactly one commit may win, and both the in-memory cid and the mirrored row must hold the
// winner's value.
TEST_F(StorageStateTest, TwoThreadsRacingACommitOneWins) {
    StorageLockSD slot(STORAGE_SLOT_SD1);
    for (int round = 0; round < 20; ++round) {
        const StorageParams expected = slot.GetParams();
        std::barrier start(2);
        std::atomic<int> winners{0};
        std::atomic<int> winner{-1};
        auto racer = [&](int id) {
            StorageParams wanted = expected;
            wanted.cid = "racer" + std::to_string(round) + "-" + std::to_string(id);
            start.arrive_and_wait();
            if (slot.CommitParams(expected, wanted)) {
                ++winners;
                winner = id;
            }
        };
        std::thread a(racer, 0);
        std::thread b(racer, 1);
        a.join();
        b.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        EXPECT_EQ(slot.GetParams().cid, "racer" + std::to_string(round) + "-" + std::to_string(winner.load()));
        EXPECT_EQ(GetStringField(kStorageCid, testing::MirroredRow(slot), WHERE), slot.GetParams().cid);
    }
}

// ResetParams returns the slot to EMPTY with zeroed space either way. Its argument decides whether
// the cid survives.
TEST_F(StorageStateTest, ResetKeepsOrClearsTheIdentity) {
    StorageLockSD slot(STORAGE_SLOT_SD1);
    StorageParams wanted = slot.GetParams();
    wanted.cid = "0353";
    wanted.state = STORAGE_STATE_READY;
    wanted.space = {10, 5, 1, 1};
    ASSERT_TRUE(slot.CommitParams(slot.GetParams(), wanted));
    slot.ResetParams(true);
    EXPECT_EQ(slot.GetParams().cid, "0353");
    EXPECT_EQ(slot.GetParams().state, STORAGE_STATE_EMPTY);
    EXPECT_EQ(slot.GetParams().space, StorageSpace{});
    slot.ResetParams(false);
    EXPECT_EQ(slot.GetParams().cid, "");
}

// The recording marks do nothing from UNKNOWN. From FULL, BeginRecording moves to RECORDING and
// sets the fill LEDs. EndRecording picks READY or FULL by comparing free space with the reserve
// and turns the fill LEDs off.
TEST_F(StorageStateTest, RecordingMarksMoveOnlyTheirStatesAndDriveTheFillLeds) {
    StorageLockSD slot(STORAGE_SLOT_SD1);
    slot.BeginRecording();
    EXPECT_EQ(slot.GetParams().state, STORAGE_STATE_UNKNOWN);
    slot.EndRecording();
    EXPECT_EQ(slot.GetParams().state, STORAGE_STATE_UNKNOWN);

    StorageParams wanted = slot.GetParams();
    wanted.state = STORAGE_STATE_FULL;
    wanted.space = {100, 60, 0, 0};
    wanted.reserve = 50;
    ASSERT_TRUE(slot.CommitParams(slot.GetParams(), wanted));
    slot.BeginRecording();
    EXPECT_EQ(slot.GetParams().state, STORAGE_STATE_RECORDING);
    EXPECT_EQ(LedFileMode(testing::FillLedName(0)), kLedOn);
    EXPECT_EQ(LedFileMode(testing::FillLedName(1)), kLedBlinkOneHz);
    slot.EndRecording();
    EXPECT_EQ(slot.GetParams().state, STORAGE_STATE_READY);  // free 60 >= reserve 50
    for (int led = 0; led < 4; ++led) EXPECT_EQ(LedFileMode(testing::FillLedName(led)), kLedOff);

    wanted = slot.GetParams();
    wanted.reserve = 70;
    ASSERT_TRUE(slot.CommitParams(slot.GetParams(), wanted));
    slot.BeginRecording();
    slot.EndRecording();
    // With reserve 70 and free 60, EndRecording lands on FULL.
    EXPECT_EQ(slot.GetParams().state, STORAGE_STATE_FULL);
    slot.MarkBusy();
    EXPECT_EQ(slot.GetParams().state, STORAGE_STATE_BUSY);
}

// The fill LEDs follow whichever slot began recording last. When the other slot ends its
// recording, they stay as they are; they go off only when the slot they show ends its own.
TEST_F(StorageStateTest, LeavingRecordingLeavesAnotherSlotsFillAlone) {
    StorageLockSD first(STORAGE_SLOT_SD1);
    StorageLockSD second(STORAGE_SLOT_SD2);
    // Both slots are handled through the Storage base class, and each is set to READY with the
    // same space figures.
    for (Storage* slot : {static_cast<Storage*>(&first), static_cast<Storage*>(&second)}) {
        StorageParams wanted = slot->GetParams();
        wanted.state = STORAGE_STATE_READY;
        wanted.space = {100, 10, 0, 0};
        ASSERT_TRUE(slot->CommitParams(slot->GetParams(), wanted));
    }
    first.BeginRecording();
    second.BeginRecording();  // the fill shows the second slot now
    first.EndRecording();
    EXPECT_EQ(LedFileMode(testing::FillLedName(0)), kLedOn);
    second.EndRecording();
    EXPECT_EQ(LedFileMode(testing::FillLedName(0)), kLedOff);
}

// --- space

class StorageSpaceTest : public StorageStateTest {
protected:
    // A slot in state 2 over an image mounted by hand.
    void MountAsReady(StorageLockSD& slot, const std::string& image) {
        testing::MountImage(image, slot.GetMountPath());
        slot.SetState(STORAGE_STATE_READY);
    }
};

// The reserve is the larger of the minimum and a tenth of the blocks, rounded down to whole
// 4096-byte blocks. For 4 GiB: 4143677440 / 4096 = 1011640 blocks, a tenth is 101164 blocks, which
// is 414367744 bytes, below 2263815003, so the minimum wins. For 32 GiB the tenth is larger than
// the minimum.
TEST_F(StorageSpaceTest, ReserveIsATenthOfTheBlocksOrTheMinimum) {
    // The minimum is a settable value, so it is put back to the default before the comparisons.
    SetStorageMinimumReserve(DefaultStorageMinimumReserve());
    StorageLockSD small(STORAGE_SLOT_SD1);
    StorageLockSD large(STORAGE_SLOT_SD2);
    MountAsReady(small, board_.MakeImage("4g.img", 4 * kGiB, "SMALL"));
    MountAsReady(large, board_.MakeImage("32g.img", 32 * kGiB, "LARGE"));

    StorageParams params = small.GetParams();
    ASSERT_TRUE(params.UpdateSpaces(small.GetDatabasePath()));
    EXPECT_EQ(params.space.total, 4143677440u);
    EXPECT_EQ(params.reserve, DefaultStorageMinimumReserve());
    EXPECT_GT(params.space.free, params.reserve);  // a new 4 GiB medium has room

    params = large.GetParams();
    ASSERT_TRUE(params.UpdateSpaces(large.GetDatabasePath()));
    EXPECT_GT(params.reserve, DefaultStorageMinimumReserve());
    EXPECT_EQ(params.reserve, params.space.total / 4096 / 10 * 4096);
}

// Without storage.db both sums are zero. With switch time 1150, only the first chunk is finished,
// unprotected and stopped by then, so it counts as reclaimable. The protected chunk counts as
// blocked. The chunk stopping at 1200 and the open one count in neither sum. Each sum comes out
// 126 bytes above the chunk's size.
TEST_F(StorageSpaceTest, SumsComeFromStorageDatabase) {
    StorageLockSD slot(STORAGE_SLOT_SD1);
    MountAsReady(slot, board_.MakeImage("sd1.img", 64 * kMiB, "SUMS"));

    StorageParams params = slot.GetParams();
    ASSERT_TRUE(params.UpdateSpaces(slot.GetDatabasePath()));
    EXPECT_EQ(params.space.reclaimable, 0u);  // no storage.db at all
    EXPECT_EQ(params.space.blocked, 0u);
    EXPECT_GT(params.space.total, 0u);

    const std::string mount = slot.GetMountPath();
    testing::MakeEmptyStorageDatabase(mount);
    testing::AddChunk(mount, {1000, 1100, 1 * kMiB, 0, 1});  // reclaimable
    testing::AddChunk(mount, {1100, 1200, 2 * kMiB, 0, 1});  // stops after the switch time
    testing::AddChunk(mount, {1200, 1300, 3 * kMiB, 1, 1});  // protected
    testing::AddChunk(mount, {1300, 0, 4 * kMiB, 0, 0});     // still open
    params = slot.GetParams();
    // The switch time is set only on this local copy, and UpdateSpaces reads it from there.
    params.switchTime = 1150;
    ASSERT_TRUE(params.UpdateSpaces(slot.GetDatabasePath()));
    EXPECT_EQ(params.space.reclaimable, 1 * kMiB + 126);
    EXPECT_EQ(params.space.blocked, 3 * kMiB + 126);
}

// UpdateSpaces gives false both for a state that is not usable (EMPTY) and for a usable state
// whose mount directory is gone.
TEST_F(StorageSpaceTest, UnusableStatesAndMissingMountsGiveFalse) {
    StorageLockSD slot(STORAGE_SLOT_SD1);
    StorageParams params = slot.GetParams();
    params.state = STORAGE_STATE_EMPTY;
    EXPECT_FALSE(params.UpdateSpaces(slot.GetDatabasePath()));
    params.state = STORAGE_STATE_READY;
    std::filesystem::remove_all(slot.GetMountPath());
    EXPECT_FALSE(params.UpdateSpaces(slot.GetDatabasePath()));
}

}  // namespace
}  // namespace vorn
