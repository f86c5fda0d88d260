// The front panel's indication hold, LED test and key selection on the
// board's stand-in LED files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/system_exec.h"
#include "media/front_panel.h"
#include "media/storage/tests/led_files.h"
#include "media/tests/media_pipeline_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;
using testing::LedFileMode;
using testing::SlotLedName;

// Reads a slot's green and red LED files as one pair, green first, so a check compares both
// colours at once against kBothOn, kDark or a single colour.
std::pair<int, int> SlotLeds(int slot) {
    return {LedFileMode(SlotLedName("green", slot)), LedFileMode(SlotLedName("red", slot))};
}

class FrontPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = VornRoot();
        ASSERT_FALSE(root.empty());
        // Removes and rebuilds the board's device tree under the root before each test, so LED
        // files written by an earlier test cannot carry over.
        SystemExec("rm -rf " + ShellQuote(root) + " && " + ShellQuote(testing::SourcePath("platform/devices/make-device-tree")) +
                       " " + ShellQuote(root),
                   {0});
        // The LED manager is reset after the tree is rebuilt, so the true state written next is
        // the only state the tests start from.
        testing::ResetLedManager();
        // The true state of the panel: slot 1 ready (green), the rest dark.
        LedManager::Instance()->SetSlotState(1, kLedOn, kLedOff);
    }

    // Slots 0 and 2 have space, slot 1 none.
    KeySelection::Hooks Hooks() {
        // The first hook reports slots 0 and 2 with space and slot 1 with an empty SlotSpace, so a
        // held key steps 0, then 2, skipping 1.
        return {[](int slot) {
                    SlotSpace space;
                    if (slot != 1) space.space = StorageSpace{100, 50, 0, 0};
                    return space;
                },
                [this](int slot) {
                    {
                        // Records the ejected slot and that slot's LEDs at the moment of the eject
                        // under the lock, then blocks on ejectRelease_; a test that sets ejectGo_
                        // first never blocks here.
                        std::lock_guard<std::mutex> lock(mutex_);
                        ejected_.push_back(slot);
                        ledsDuringEject_ = SlotLeds(slot);
                    }
                    ejectRelease_.wait();
                }};
    }
    std::vector<int> Ejected() {
        // Returns a copy taken under the lock, because the eject hook appends from another thread.
        std::lock_guard<std::mutex> lock(mutex_);
        return ejected_;
    }

    IndicationOverride indication_;
    std::mutex mutex_;
    std::vector<int> ejected_;
    std::pair<int, int> ledsDuringEject_;
    // ejectGo_ is declared before ejectRelease_, so the promise exists when the shared future is
    // taken from it; after set_value every wait on ejectRelease_ returns at once.
    std::promise<void> ejectGo_;
    std::shared_future<void> ejectRelease_ = ejectGo_.get_future().share();
};

// Long enough that the test sees each step and releases within it on a busy machine.
constexpr auto kStep = 3s;
// Both LEDs on is how the panel shows the slot a release would eject.
const std::pair<int, int> kBothOn{kLedOn, kLedOn};
const std::pair<int, int> kDark{kLedOff, kLedOff};

// With a 3 s step, slot 0 shows after one step and slot 2 after the next; releasing while slot 2
// shows ejects slot 2.
TEST_F(FrontPanelTest, HeldKeyStepsThroughSlotsWithSpaceAndEjectsTheOneShown) {
    ejectGo_.set_value();
    KeySelection key(indication_, Hooks(), kStep);
    key.Press();
    ASSERT_TRUE(WaitUntil([&] { return SlotLeds(0) == kBothOn; })) << "slot 0 shown after one step";
    EXPECT_EQ(SlotLeds(1), kDark) << "the panel is held: slot 1's true state is hidden";
    ASSERT_TRUE(WaitUntil([&] { return SlotLeds(2) == kBothOn; })) << "slot 2 shown after the next step";
    EXPECT_EQ(SlotLeds(0), kDark);
    key.Release();
    ASSERT_TRUE(WaitUntil([&] { return !Ejected().empty(); }));
    EXPECT_EQ(Ejected(), std::vector<int>{2});
    EXPECT_EQ(ledsDuringEject_, std::make_pair(kLedBlinkOneHz, kLedBlinkOneHz)) << "both LEDs blink while it ejects";
    // Indication was on: the panel shows its true state again.
    ASSERT_TRUE(WaitUntil([&] { return !indication_.Held() && SlotLeds(1) == std::make_pair(kLedOn, kLedOff); }));
    key.Stop();
}

// A held indication darkens the panel; a press released before a full step shows the true state
// only while pressed, then holds again and ejects nothing.
TEST_F(FrontPanelTest, AShortPressWithIndicationOffShowsTheTrueStateAndEjectsNothing) {
    ejectGo_.set_value();
    indication_.Hold();
    ASSERT_EQ(SlotLeds(1), kDark);
    KeySelection key(indication_, Hooks(), kStep);
    key.Press();
    ASSERT_TRUE(WaitUntil([&] { return SlotLeds(1) == std::make_pair(kLedOn, kLedOff); }))
        << "while pressed the panel shows its true state";
    key.Release();
    ASSERT_TRUE(WaitUntil([&] { return SlotLeds(1) == kDark && indication_.Held(); })) << "dark again afterwards";
    key.Stop();
    EXPECT_TRUE(Ejected().empty());
}

// Releases with no press leave indication unheld, and a second press with no release between does
// not restart the steps, so the release at slot 0 ejects slot 0.
TEST_F(FrontPanelTest, ReleasesWithoutAPressAndRepeatedPressesChangeNothing) {
    ejectGo_.set_value();
    KeySelection key(indication_, Hooks(), kStep);
    key.Release();  // after a restart with the key held: ignored
    key.Release();
    EXPECT_FALSE(indication_.Held());
    key.Press();
    key.Press();  // no release between: the same press
    ASSERT_TRUE(WaitUntil([&] { return SlotLeds(0) == kBothOn; }));
    key.Release();
    ASSERT_TRUE(WaitUntil([&] { return !Ejected().empty() && !indication_.Held(); }));
    EXPECT_EQ(Ejected(), std::vector<int>{0});
    key.Stop();
}

TEST_F(FrontPanelTest, APressDuringAnEjectIsServedWhenTheEjectIsOver) {
    // ejectGo_ is not set here, so the first eject hangs inside the hook until the test sets it.
    KeySelection key(indication_, Hooks(), kStep);
    key.Press();
    ASSERT_TRUE(WaitUntil([&] { return SlotLeds(0) == kBothOn; }));
    key.Release();
    ASSERT_TRUE(WaitUntil([&] { return !Ejected().empty(); }));
    // The eject hangs; the loop's side of the key never waits for it: the
    // presses are over while the eject still hangs.
    auto presses = std::async(std::launch::async, [&] {
        key.Press();
        key.Release();
        key.Press();
    });
    // The presses must be over within kEventMargin while the eject still hangs, which shows Press
    // and Release never wait for it.
    EXPECT_EQ(presses.wait_for(kEventMargin), std::future_status::ready) << "a press waited for the eject";
    ejectGo_.set_value();
    presses.wait();
    // The last press is still down when the eject ends, so it steps to slot 0 and its release
    // gives the second eject.
    ASSERT_TRUE(WaitUntil([&] { return SlotLeds(0) == kBothOn; })) << "the waiting press steps through the slots";
    key.Release();
    ASSERT_TRUE(WaitUntil([&] { return Ejected().size() == 2; }));
    key.Stop();
}

// Stop during a selection ejects nothing and leaves indication unheld.
TEST_F(FrontPanelTest, StopEndsASelectionWithoutAnEject) {
    ejectGo_.set_value();
    KeySelection key(indication_, Hooks(), kStep);
    key.Press();
    ASSERT_TRUE(WaitUntil([&] { return SlotLeds(0) == kBothOn; }));
    key.Stop();
    EXPECT_TRUE(Ejected().empty());
    EXPECT_FALSE(indication_.Held());
}

// Two Hold calls make one hold: a single Release frees it, and only then does the waiting LED test
// run.
TEST_F(FrontPanelTest, IndicationHoldIsKeptOnceAndTheLedTestWaitsForIt) {
    indication_.Hold();
    indication_.Hold();
    EXPECT_TRUE(indication_.Held());
    std::atomic<bool> tested{false};
    std::thread test([&] {
        // The callback is handed each step's duration; an empty one lets the test pass through its
        // steps without waiting.
        RunLedTest([](std::chrono::milliseconds) {});
        tested = true;
    });
    EXPECT_TRUE(HoldsThroughout([&] { return !tested.load(); }, 300ms)) << "the LED test waits while indication is off";
    indication_.Release();
    test.join();
    EXPECT_TRUE(tested.load());
    EXPECT_EQ(SlotLeds(1), std::make_pair(kLedOn, kLedOff)) << "the panel returns to its true state";
}

// Two steps of 2 s each: every slot green with fill LED 3 on, then every slot red with it off, and
// afterwards the panel shows its true state again.
TEST_F(FrontPanelTest, LedTestLightsGreenWithTheFullBarThenRed) {
    std::vector<std::vector<std::pair<int, int>>> seen;
    std::vector<int> fillSeen;
    RunLedTest([&](std::chrono::milliseconds time) {
        EXPECT_EQ(time, 2s);
        seen.push_back({SlotLeds(0), SlotLeds(1), SlotLeds(2)});
        fillSeen.push_back(LedFileMode(testing::FillLedName(3)));
    });
    ASSERT_EQ(seen.size(), 2u);
    const std::pair<int, int> green{kLedOn, kLedOff}, red{kLedOff, kLedOn};
    EXPECT_EQ(seen[0], (std::vector<std::pair<int, int>>{green, green, green}));
    EXPECT_EQ(seen[1], (std::vector<std::pair<int, int>>{red, red, red}));
    EXPECT_EQ(fillSeen, (std::vector<int>{kLedOn, kLedOff}));
    EXPECT_EQ(SlotLeds(0), kDark);
}

}  // namespace
}  // namespace vorn
