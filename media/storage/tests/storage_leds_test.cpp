// The storage LED panel: the fill bar, direct and held writes, and the
// override that takes the panel over and gives it back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/testing/wait.h"
#include "media/storage/storage_leds.h"
#include "media/storage/tests/led_files.h"
#include "media/storage/tests/storage_board.h"

namespace vorn {
namespace {

using testing::FillLedName;
using testing::LedFileMode;
using testing::SlotLedName;

// These are short names for the LED modes used in the expected vectors.
constexpr int Off = kLedOff;
constexpr int On = kLedOn;
constexpr int Blink = kLedBlinkOneHz;

class StorageLedsTest : public ::testing::Test {
protected:
    // Resets the shared LED manager so that state and queued commands from an earlier test do not
    // carry over.
    void SetUp() override { testing::ResetLedManager(); }

    // Reads the four fill LEDs back from their files, l0 first.
    std::vector<int> FillOnDisk() const {
        std::vector<int> modes;
        for (int i = 0; i < 4; ++i) modes.push_back(LedFileMode(FillLedName(i)));
        return modes;
    }

    testing::TestBoard board_;
};

// withBlink is the result expected when FillModes is asked to blink, and barOnly when it is not.
struct FillCase {
    uint64_t total, free, reclaimable;
    std::vector<int> withBlink;
    std::vector<int> barOnly;
};

// Take 60 free of 100. The 40 used light l0 and l1 of four LEDs, and with blinking l1 blinks. With
// 10 free and 65 reclaimable, the bar still lights all four for 90 used. The blink, however, moves
// to l0, because 75 counts as usable. A total of 0 gives all off.
TEST(FillModesTest, ShareTable) {
    const std::vector<FillCase> cases = {
        // free 100 %: nothing used; everything usable blinks l0
        {100, 100, 0, {Blink, Off, Off, Off}, {Off, Off, Off, Off}},
        // exactly 75 % free: l0 lit (below 100 %), the others off; k = 3 blinks l0
        {100, 75, 0, {Blink, Off, Off, Off}, {On, Off, Off, Off}},
        {100, 60, 0, {On, Blink, Off, Off}, {On, On, Off, Off}},
        {100, 40, 0, {On, On, Blink, Off}, {On, On, On, Off}},
        {100, 0, 0, {On, On, On, Blink}, {On, On, On, On}},
        // reclaimable space counts as usable for the blinking LED only
        {100, 10, 65, {Blink, On, On, On}, {On, On, On, On}},
        {100, 24, 0, {On, On, On, Blink}, {On, On, On, On}},
        // nothing to show for a slot without a file system
        {0, 0, 0, {Off, Off, Off, Off}, {Off, Off, Off, Off}},
    };
    for (const FillCase& c : cases) {
        const StorageSpace space{c.total, c.free, c.reclaimable, 0};
        EXPECT_EQ(FillModes(space, 4, true), c.withBlink) << c.free << "/" << c.reclaimable;
        EXPECT_EQ(FillModes(space, 4, false), c.barOnly) << c.free << "/" << c.reclaimable;
    }
}

// Without an override, SetSlotState(slot, green, red) and the fill calls write the LED files at
// once.
TEST_F(StorageLedsTest, DirectWritesReachTheFiles) {
    const auto manager = LedManager::Instance();
    manager->SetSlotState(1, On, Off);
    EXPECT_EQ(LedFileMode(SlotLedName("green", 1)), On);
    EXPECT_EQ(LedFileMode(SlotLedName("red", 1)), Off);
    EXPECT_EQ(LedFileMode(SlotLedName("green", 0)), Off);

    manager->ShowFill({100, 60, 0, 0});
    EXPECT_EQ(FillOnDisk(), (std::vector<int>{On, Blink, Off, Off}));
    manager->ClearFill();
    EXPECT_EQ(FillOnDisk(), (std::vector<int>{Off, Off, Off, Off}));
}

// While an override is held, manager commands are queued and not written. The latest command for a
// slot replaces that slot's earlier one and moves to the end, which is why slot 0 follows slot 2.
// ClearFill replaces the ShowFill as a single all-off fill command. On release the saved snapshot
// is written first and the queue is replayed over it. Slot 1, set only by the override, returns to
// off.
TEST_F(StorageLedsTest, OverrideDarkensThenRestoresAndReplaysTheLatestCommands) {
    const auto manager = LedManager::Instance();
    manager->SetSlotState(0, On, Off);
    manager->SetSlotState(2, Blink, Blink);
    manager->ShowFill({100, 75, 0, 0});  // l0 blinking
    const LedSnapshot before = manager->TakeSnapshot();
    {
        LedOverride panel;
        EXPECT_EQ(panel.Saved(), before);
        EXPECT_EQ(FillOnDisk(), (std::vector<int>{Off, Off, Off, Off}));
        for (int slot = 0; slot < 3; ++slot) {
            EXPECT_EQ(LedFileMode(SlotLedName("green", slot)), Off);
            EXPECT_EQ(LedFileMode(SlotLedName("red", slot)), Off);
        }
        // The owner writes at once; the storage side only queues.
        panel.SetSlotLeds(1, On, On);
        EXPECT_EQ(LedFileMode(SlotLedName("red", 1)), On);
        manager->SetSlotState(0, Off, On);
        manager->SetSlotState(0, Blink, Off);
        manager->SetSlotState(2, Off, On);
        manager->SetSlotState(0, On, On);
        manager->ShowFill({100, 10, 0, 0});
        manager->ClearFill();
        EXPECT_EQ(LedFileMode(SlotLedName("green", 0)), Off) << "held commands must not write";

        const std::vector<LedCommand> queue = manager->QueuedCommands();
        ASSERT_EQ(queue.size(), 3u);
        EXPECT_EQ(queue[0].kind, LedCommand::SLOT);
        EXPECT_EQ(queue[0].slot, 2);
        EXPECT_EQ(queue[1].kind, LedCommand::SLOT);
        EXPECT_EQ(queue[1].slot, 0);
        EXPECT_EQ(queue[1].green, On);
        EXPECT_EQ(queue[2].kind, LedCommand::FILL);
        EXPECT_EQ(queue[2].fill, (std::vector<int>{Off, Off, Off, Off}));
    }
    // The saved panel, then what was asked meanwhile.
    EXPECT_EQ(LedFileMode(SlotLedName("green", 0)), On);
    EXPECT_EQ(LedFileMode(SlotLedName("red", 0)), On);
    EXPECT_EQ(LedFileMode(SlotLedName("green", 1)), Off);
    EXPECT_EQ(LedFileMode(SlotLedName("red", 1)), Off);
    EXPECT_EQ(LedFileMode(SlotLedName("green", 2)), Off);
    EXPECT_EQ(LedFileMode(SlotLedName("red", 2)), On);
    EXPECT_EQ(FillOnDisk(), (std::vector<int>{Off, Off, Off, Off}));
    EXPECT_TRUE(manager->QueuedCommands().empty());

    // Direct again.
    manager->SetSlotState(1, On, Off);
    EXPECT_EQ(LedFileMode(SlotLedName("green", 1)), On);
}

// With nothing queued, release writes back the snapshot, and the blinking l1 returns as Blink.
TEST_F(StorageLedsTest, OverrideRestoresABlinkingFillLedExactly) {
    const auto manager = LedManager::Instance();
    manager->ShowFill({100, 60, 0, 0});
    { LedOverride panel; }
    EXPECT_EQ(FillOnDisk(), (std::vector<int>{On, Blink, Off, Off}));
}

// The override's own fill bar never blinks. With 40 free and 50 reclaimable it lights three LEDs
// for the 60 used.
TEST_F(StorageLedsTest, OverrideShowsItsOwnFillBarWithoutBlinking) {
    LedOverride panel;
    panel.ShowFill({100, 40, 50, 0});
    EXPECT_EQ(FillOnDisk(), (std::vector<int>{On, On, On, Off}));
    panel.ClearFill();
    EXPECT_EQ(FillOnDisk(), (std::vector<int>{Off, Off, Off, Off}));
}

// A second LedOverride blocks until the first is destroyed. After 300 ms the second is still
// waiting. Destroying the first on another thread must still let the second through within
// kEventMargin.
TEST_F(StorageLedsTest, SecondOverrideWaitsForTheFirstAndMayEndOnAnotherThread) {
    auto first = std::make_unique<LedOverride>();
    std::atomic<bool> secondHeld{false};
    auto second = std::async(std::launch::async, [&secondHeld] {
        LedOverride panel;
        secondHeld = true;
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(secondHeld);
    // Given back on another thread than the one that took it.
    std::thread([&first] { first.reset(); }).join();
    ASSERT_EQ(second.wait_for(kEventMargin), std::future_status::ready);
    EXPECT_TRUE(secondHeld);
}

}  // namespace
}  // namespace vorn
