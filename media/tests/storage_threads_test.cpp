// The media daemon's worker threads on their own: the presence threads'
// settling and coalescing, the periodic passes, the one-shot threads and the
// input watch's log lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "media/media_state.h"
#include "media/storage_threads.h"
#include "media/tests/media_pipeline_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// The slots a presence watch initialised, in order.
class InitialisedSlots {
public:
    std::function<void(int)> Recorder() {
        return [this](int slot) {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_.push_back(slot);
        };
    }
    std::vector<int> Slots() {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_;
    }

private:
    std::mutex mutex_;
    std::vector<int> slots_;
};

class SlotPresenceTest : public ::testing::Test {
protected:
    // Short settle times; the disk's is long enough to stop in the middle.
    static constexpr SlotSettleTimes kSettle{400ms, 1500ms};
    ~SlotPresenceTest() override {
        StopAll();
        watch_.Join();
    }
    void StopAll() {
        if (!stopped_) {
            stopped_ = true;
            stop_.set_value();
        }
    }

    SlotRequestQueue requests_;
    InitialisedSlots initialised_;
    std::promise<void> stop_;
    std::shared_future<void> stopFuture_ = stop_.get_future().share();
    bool stopped_ = false;
    SlotPresenceWatch watch_{requests_, initialised_.Recorder(), kSettle};
};

TEST_F(SlotPresenceTest, RequestsForOneSlotWhileItSettlesGiveOneInitialisation) {
    watch_.Start(stopFuture_);
    for (int i = 0; i < 3; ++i) requests_.Push(1);
    ASSERT_TRUE(WaitUntil([&] { return !initialised_.Slots().empty(); }));
    // A later request is a new presence change and initialises again.
    EXPECT_EQ(initialised_.Slots(), std::vector<int>{1});
    requests_.Push(1);
    ASSERT_TRUE(WaitUntil([&] { return initialised_.Slots().size() == 2; }));
    EXPECT_EQ(initialised_.Slots(), (std::vector<int>{1, 1}));
}

// Each slot's thread settles on its own: nothing orders the two slots'
// initialisations.
TEST_F(SlotPresenceTest, ACardsRequestsAroundADisksGiveOneInitialisationOfEach) {
    watch_.Start(stopFuture_);
    requests_.Push(0);
    requests_.Push(2);
    requests_.Push(0);  // answered by the first initialisation of slot 0
    ASSERT_TRUE(WaitUntil([&] { return initialised_.Slots().size() == 2; }));
    std::vector<int> slots = initialised_.Slots();
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<int>{0, 2}));
}

// The dispatching thread and each slot's own are told apart by name (in
// top, gdb, a core file): the kernel keeps 15 characters of each.
TEST_F(SlotPresenceTest, EachSlotsThreadHasANameOfItsOwn) {
    watch_.Start(stopFuture_);
    const auto names = [] {
        std::multiset<std::string> found;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name)) found.insert(name);
        }
        return found;
    };
    // Each thread names itself as it begins.
    const std::vector<std::string> expected = {"storage_presenc", "presence_sd1", "presence_sd2", "presence_hdd"};
    std::multiset<std::string> found;
    EXPECT_TRUE(WaitUntil([&] {
        found = names();
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& name) { return found.count(name); });
    })) << ::testing::PrintToString(found);
    for (const std::string& name : expected) EXPECT_EQ(found.count(name), 1u) << name;
}

// The disk settles for the board's minute here: a stop that ends in a
// fraction of it did not sit the settle out, however busy the machine.
TEST_F(SlotPresenceTest, StopDuringTheDisksSettleEndsAtOnceWithoutInitialising) {
    const SlotSettleTimes board;
    SlotPresenceWatch watch(requests_, initialised_.Recorder(), board);
    watch.Start(stopFuture_);
    requests_.Push(2);
    ASSERT_TRUE(WaitUntil([&] { return requests_.Size() == 0; }));  // the thread has taken the request
    const auto stopping = std::chrono::steady_clock::now();
    StopAll();
    watch.Join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping);
    std::cout << "the settle wait ended " << took.count() << " ms after the stop" << std::endl;
    EXPECT_LT(took, board.disk / 2) << "the settle wait ends with the stop";
    EXPECT_TRUE(initialised_.Slots().empty());
}

TEST_F(SlotPresenceTest, AFailingInitialisationIsLoggedAndTheNextRequestServed) {
    LogCapture log;
    std::atomic<int> calls{0};
    std::promise<void> stop;
    SlotRequestQueue requests;
    SlotPresenceWatch watch(requests,
                            [&](int slot) {
                                ++calls;
                                if (slot == 0) throw std::runtime_error("no medium");
                            },
                            {50ms, 50ms});
    watch.Start(stop.get_future().share());
    requests.Push(0);
    requests.Push(1);
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
    // Logged by slot 0's thread after its call: perhaps after slot 1's.
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("no medium"); }));
    stop.set_value();
    watch.Join();
}

// A card's request is served while the disk settles (for an hour here), and
// while the other card's check is held (as by its format).
TEST(SlotPresence, ACardIsServedWhileAnotherSlotSettlesOrIsHeld) {
    struct Case {
        const char* name;
        std::int64_t busySlot;
    };
    for (const Case c : {Case{"the disk settles", 2}, Case{"the other card's check is held", 1}}) {
        SCOPED_TRACE(c.name);
        InitialisedSlots initialised;
        std::promise<void> release, stop;
        std::shared_future<void> released = release.get_future().share();
        SlotRequestQueue requests;
        SlotPresenceWatch watch(requests,
                                [&, record = initialised.Recorder()](int slot) {
                                    if (slot == 1) released.wait();
                                    record(slot);
                                },
                                {50ms, 1h});
        watch.Start(stop.get_future().share());
        requests.Push(c.busySlot);
        requests.Push(0);
        EXPECT_TRUE(WaitUntil([&] { return initialised.Slots() == std::vector<int>{0}; }))
            << ::testing::PrintToString(initialised.Slots());
        release.set_value();
        stop.set_value();
        watch.Join();
    }
}

TEST(PeriodicThread, RunsAtItsPeriodFromTheStartAndStopsPromptly) {
    std::atomic<int> passes{0};
    std::promise<void> stop;
    PeriodicThread thread("storage_space", 200ms, true, [&] {
        ++passes;
        throw std::runtime_error("a failed pass");  // logged; the next one follows
    });
    thread.Start(stop.get_future().share());
    ASSERT_TRUE(WaitUntil([&] { return passes.load() >= 3; }));
    stop.set_value();
    thread.Join();

    // The stop ends the wait for the next pass: a thread of an hour's period
    // ends with it.
    std::atomic<int> hourlyPasses{0};
    std::promise<void> hourlyStop;
    PeriodicThread hourly("storage_space", 1h, true, [&] { ++hourlyPasses; });
    hourly.Start(hourlyStop.get_future().share());
    ASSERT_TRUE(WaitUntil([&] { return hourlyPasses.load() == 1; }));
    const auto stopping = std::chrono::steady_clock::now();
    hourlyStop.set_value();
    auto joined = std::async(std::launch::async, [&] { hourly.Join(); });
    EXPECT_EQ(joined.wait_for(kEventMargin), std::future_status::ready) << "the thread sat out its period";
    std::cout << "the thread ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping).count()
              << " ms after the stop" << std::endl;
    EXPECT_EQ(hourlyPasses.load(), 1);
}

TEST(OneShotThreads, JoinAllWaitsForWhatRunsAndRefusesMore) {
    OneShotThreads threads;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    ASSERT_TRUE(threads.Start("storage_format", [&] {
        released.wait();
        finished = true;
    }));
    ASSERT_TRUE(threads.Start("storage_ro", [] { throw std::runtime_error("logged"); }));
    ASSERT_TRUE(WaitUntil([&] { return threads.Running() == 1; }));
    std::thread joiner([&] { threads.JoinAll(); });
    release.set_value();
    joiner.join();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(threads.Start("storage_rw", [] {}));
}

// Probes answering from a script of states, one entry per pass.
struct ScriptedProbes {
    std::vector<std::pair<AUDIO_CURRENT_STATE, long long>> audio;
    std::vector<VIDEO_SYNC_STATE> video;
    std::size_t pass = 0;

    MediaStateWatch::Probes Probes() {
        return {[this](std::int64_t source) {
                    if (source != 0) return std::make_pair(AUDIO_CURRENT_NORMAL, 0LL);
                    if (audio.at(pass).second < 0) throw std::runtime_error("converter silent");
                    return audio.at(pass);
                },
                [this](std::int64_t source) { return source == 1 ? video.at(pass) : VIDEO_SYNC_LOCKED; }};
    }
};

TEST(MediaStateWatch, LogsEachChangeOfCurrentAndEachLossOfSync) {
    ScriptedProbes script;
    script.audio = {{AUDIO_CURRENT_HIGH, 9100}, {AUDIO_CURRENT_HIGH, 9200}, {AUDIO_CURRENT_NORMAL, 0},
                    {AUDIO_CURRENT_LOW, -1},    {AUDIO_CURRENT_LOW, 12}};
    script.video = {VIDEO_SYNC_LOST, VIDEO_SYNC_LOST, VIDEO_SYNC_LOCKED, VIDEO_SYNC_LOST, VIDEO_SYNC_LOST};
    MediaStateWatch watch(script.Probes());
    LogCapture log;
    for (script.pass = 0; script.pass < script.audio.size(); ++script.pass) watch.Pass();

    std::vector<std::string> audio, video;
    for (const std::string& line : log.Texts()) {
        if (line.find("AUDIO_") != std::string::npos || line.find("|OK|") != std::string::npos) audio.push_back(line);
        if (line.find("VIDEO_SYNC_OFF") != std::string::npos) video.push_back(line);
    }
    ASSERT_EQ(audio.size(), 3u) << ::testing::PrintToString(log.Texts());
    EXPECT_NE(audio[0].find("AUDIO_HIGH|Channel 1: 9100 µA"), std::string::npos) << audio[0];
    EXPECT_NE(audio[1].find("|OK|Channel 1: 0 µA"), std::string::npos) << audio[1];
    EXPECT_NE(audio[2].find("AUDIO_LOW|Channel 1: 12 µA"), std::string::npos) << audio[2];
    EXPECT_TRUE(log.Contains("converter silent")) << "a failed measurement is logged";
    ASSERT_EQ(video.size(), 2u) << "a loss of sync is logged once, a return to sync not at all";
    EXPECT_NE(video[0].find("VIDEO_SYNC_OFF|Channel 2"), std::string::npos) << video[0];
}

}  // namespace
}  // namespace vorn
