// Freeing space on a slot: the oldest finished, unprotected chunks stopped
// by the switch time go first, no more than the deficit (counting what is
// already marked deleted) plus one chunk, none when they cannot cover it, and
// a chunk whose files cannot be marked ends the freeing; the switch time and
// the full and blocked states.

#include <gtest/gtest.h>

#include <chrono>

#include "media/storage/storageSD.h"
#include "media/storage/storage_database.h"
#include "media/storage/tests/slot_fixture.h"

namespace vorn {
namespace {

using testing::kMiB;

class StorageSpaceFreeingTest : public testing::CardSlotFixture {
protected:

    // A ready slot holding chunks of 4 MiB each: four reclaimable ones
    // (stopped by 1400), one protected, one stopped after the switch time.
    void SetUpChunks() {
        board_.Insert("sd1", PrepareMedium("space.img", "SPACE", true));
        ASSERT_TRUE(slot_->Storage::Init());
        for (int64_t start : {1000, 1100, 1200, 1300}) {
            chunks_.push_back(testing::AddChunk(Mount(), {start, start + 100, 4 * kMiB}));
        }
        protected_ = testing::AddChunk(Mount(), {900, 950, 4 * kMiB, 1});
        late_ = testing::AddChunk(Mount(), {1500, 1600, 4 * kMiB});
        slot_->SetSwitchTime(1400);
        ASSERT_TRUE(slot_->RefreshSpaces());
    }

    bool ChunkExists(int64_t id) {
        LockDatabaseType database = MakeLockDatabase(slot_->GetDatabasePath());
        return database->CheckId(kChunk, kChunkId, std::to_string(id), kDatabaseTimeout);
    }
    int ChunksLeft() {
        int left = 0;
        for (int64_t id : chunks_) left += ChunkExists(id);
        return left;
    }

    std::vector<int64_t> chunks_;
    int64_t protected_ = 0;
    int64_t late_ = 0;
};

TEST_F(StorageSpaceFreeingTest, FreesTheDeficitOldestFirstAndNoMore) {
    SetUpChunks();
    const StorageParams params = slot_->GetParams();
    EXPECT_EQ(params.space.reclaimable, 4 * (4 * kMiB + 126));

    // Ask for 9 MiB above what is free: three chunks of 4 MiB cover it.
    const uint64_t deficit = 9 * kMiB;
    EXPECT_TRUE(ClearSpace(*slot_, params.space.free + deficit));
    EXPECT_EQ(ChunksLeft(), 1);
    EXPECT_FALSE(ChunkExists(chunks_[0]));
    EXPECT_FALSE(ChunkExists(chunks_[2]));
    EXPECT_TRUE(ChunkExists(chunks_[3]));  // the newest reclaimable one stays
    EXPECT_TRUE(ChunkExists(protected_));
    EXPECT_TRUE(ChunkExists(late_));
    const uint64_t marked = GetDeletedFilesSize(Mount());
    EXPECT_GE(marked, deficit);
    EXPECT_LE(marked, deficit + 4 * kMiB + 126 + 64 * 1024);  // deficit + one chunk (+ block rounding)

    // Before the sweep has run, the same request frees nothing more: the
    // marked files are already counted.
    EXPECT_TRUE(ClearSpace(*slot_, params.space.free + deficit));
    EXPECT_EQ(ChunksLeft(), 1);
}

// Chunks that cannot make the room are not deleted for nothing.
TEST_F(StorageSpaceFreeingTest, TooFewReclaimableBytesDeleteNothingAndGiveFalse) {
    SetUpChunks();
    const StorageParams params = slot_->GetParams();
    EXPECT_FALSE(ClearSpace(*slot_, params.space.free + 17 * kMiB));  // four chunks of 4 MiB do not cover it
    EXPECT_EQ(ChunksLeft(), 4);
    EXPECT_EQ(GetDeletedFilesSize(Mount()), 0u);
    EXPECT_TRUE(ChunkExists(protected_));
    EXPECT_TRUE(ChunkExists(late_));
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);  // free space is above the reserve
    // Enough free space: nothing is touched.
    EXPECT_TRUE(ClearSpace(*slot_, 0));
    EXPECT_EQ(ChunksLeft(), 4);
    // Covered by all four: all four go.
    EXPECT_TRUE(ClearSpace(*slot_, params.space.free + 15 * kMiB));
    EXPECT_EQ(ChunksLeft(), 0);
}

TEST_F(StorageSpaceFreeingTest, AFileThatCannotBeMarkedEndsTheFreeing) {
    SetUpChunks();
    // The oldest chunk's files refuse renaming for good.
    LockDatabaseType database = MakeLockDatabase(slot_->GetDatabasePath());
    const Variant row = database->GetCommand(kChunk, {kChunkVideoFileName}, {WhereEqual(kChunkId, chunks_[0])}, 1,
                                             kDatabaseTimeout);
    database.reset();
    const std::string file = Mount() + "/" + GetStringField(kChunkVideoFileName, row, WHERE);
    testing::Shell("chattr +i " + ShellQuote(file));
    const StorageParams params = slot_->GetParams();
    // A freeing that retried the file for good would never return (the
    // suite's time-out); how long it took is this machine's pace.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ClearSpace(*slot_, params.space.free + 9 * kMiB));
    RecordProperty("freeing_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count()));
    EXPECT_TRUE(ChunkExists(chunks_[0]));
    testing::Shell("chattr -i " + ShellQuote(file));
}

TEST_F(StorageSpaceFreeingTest, SwitchTimeMakesAFullSlotReadyOnlyWithSomethingToDelete) {
    SetUpChunks();
    StorageParams wanted = slot_->GetParams();
    wanted.state = STORAGE_STATE_FULL;
    ASSERT_TRUE(slot_->CommitParams(slot_->GetParams(), wanted));

    slot_->SetSwitchTime(500);  // before every chunk: nothing reclaimable
    EXPECT_EQ(slot_->GetParams().space.reclaimable, 0u);
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_BLOCKED);
    slot_->SetSwitchTime(600);
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_BLOCKED);

    slot_->SetSwitchTime(1200);  // two chunks stopped by then
    EXPECT_EQ(slot_->GetParams().space.reclaimable, 2 * (4 * kMiB + 126));
    EXPECT_EQ(slot_->GetParams().switchTime, 1200);
    EXPECT_EQ(slot_->GetParams().state, STORAGE_STATE_READY);

    slot_->Unmount();
    slot_->SetSwitchTime(2000);  // not usable: nothing changes
    EXPECT_EQ(slot_->GetParams().switchTime, 0);
}

}  // namespace
}  // namespace vorn
