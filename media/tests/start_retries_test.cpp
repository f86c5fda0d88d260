// The schedule of the record channels whose start failed, on its own: which
// channel is handed on for another try and when, the growing pauses, and a
// stop or a rebuild that overtakes a pause.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "common/testing/wait.h"
#include "media/start_retries.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// The channels handed on, in order.
class HandedChannels {
public:
    std::function<void(IdType)> Recorder() {
        return [this](IdType id) {
            std::lock_guard<std::mutex> lock(mutex_);
            ids_.push_back(id);
        };
    }
    std::vector<IdType> Ids() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }

private:
    std::mutex mutex_;
    std::vector<IdType> ids_;
};

TEST(StartRetries, PausesDoubleAtEveryFailureUpToTheLongest) {
    HandedChannels handed;
    StartRetries retries(handed.Recorder(), {1h, 5h});
    EXPECT_EQ(retries.Failed(0), 1h);
    EXPECT_FALSE(retries.Handed(0)) << "waiting out its pause";
    EXPECT_EQ(retries.Failed(0), 2h);
    EXPECT_EQ(retries.Failed(1), 1h) << "each channel has its own pause";
    EXPECT_EQ(retries.Failed(0), 4h);
    EXPECT_EQ(retries.Failed(0), 5h);
    EXPECT_EQ(retries.Failed(0), 5h);
    retries.Forget(0);
    EXPECT_EQ(retries.Failed(0), 1h) << "a channel that ran starts over";
    EXPECT_EQ(retries.Pending(), 2u);
    EXPECT_TRUE(handed.Ids().empty());
}

TEST(StartRetries, AChannelIsHandedOnOnceItsPauseHasPassed) {
    HandedChannels handed;
    StartRetries retries(handed.Recorder(), {10ms, 10ms});
    retries.Failed(3);
    ASSERT_TRUE(WaitUntil([&] { return !handed.Ids().empty(); }));
    EXPECT_TRUE(retries.Handed(3));
    // Handed on once: the next hand-over waits for the next failure.
    EXPECT_TRUE(HoldsThroughout([&] { return handed.Ids().size() == 1; }, 200ms));
    retries.Failed(3);
    ASSERT_TRUE(WaitUntil([&] { return handed.Ids().size() == 2; }));
    retries.Forget(3);
    EXPECT_FALSE(retries.Handed(3)) << "a channel that runs is no longer tried";
    EXPECT_EQ(handed.Ids(), (std::vector<IdType>{3, 3}));
}

TEST(StartRetries, AClearedOrForgottenChannelIsNotTried) {
    HandedChannels handed;
    StartRetries retries(handed.Recorder(), {300ms, 300ms});
    retries.Failed(0);
    retries.Failed(1);
    retries.Forget(0);
    ASSERT_TRUE(WaitUntil([&] { return !handed.Ids().empty(); }));
    retries.Failed(2);
    retries.Clear();
    EXPECT_TRUE(HoldsThroughout([&] { return handed.Ids() == std::vector<IdType>{1}; }, 600ms));
    EXPECT_EQ(retries.Pending(), 0u);
}

TEST(StartRetries, AStopDoesNotWaitForAPause) {
    HandedChannels handed;
    StartRetries retries(handed.Recorder(), {24h, 24h});
    retries.Failed(0);
    auto stopped = std::async(std::launch::async, [&] { retries.Stop(); });
    EXPECT_TRUE(WaitUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(handed.Ids().empty());
}

}  // namespace
}  // namespace vorn
