// The media daemon's queues between threads: element messages per channel,
// the slot requests and the pipeline worker.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "media/channels/channel_messages.h"
#include "media/tests/media_pipeline_fixture.h"
#include "media/work_queues.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Reads the calling thread's name into a zeroed 16-byte buffer, the pthread limit of 15 characters
// plus the terminator; if the call fails, the result is an empty string.
std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Channel 1's first message blocks for up to 5 s until channel 2 has handled all 20 of its own. If
// the channels shared one ordered path, channel 2 would wait behind it and the flag would stay
// false.
TEST(ChannelMessageQueues, EachChannelsMessagesKeepTheirOrderWhileChannelsRunApart) {
    std::mutex mutex;
    std::map<long long, std::vector<std::string>> handled;
    std::set<std::string> threads;
    std::atomic<int> channelTwoHandled{0};
    std::atomic<bool> channelTwoDoneWhileOneWaited{false};
    {
        ChannelMessageQueues queues([&](long long channel, const std::string& text) {
            if (channel == 1 && text == "close 0") {
                // A slow storage write on channel 1: channel 2 goes on meanwhile.
                channelTwoDoneWhileOneWaited = WaitUntil([&] { return channelTwoHandled.load() == 20; }, 5s);
            }
            std::lock_guard<std::mutex> lock(mutex);
            handled[channel].push_back(text);
            threads.insert(ThreadName());
            // The counter is raised under the lock after the text is stored. When it reads 20, all
            // of channel 2's texts are already in `handled`.
            if (channel == 2) ++channelTwoHandled;
        });
        for (int i = 0; i < 20; ++i) {
            queues.Push(1, "close " + std::to_string(i));
            queues.Push(2, "create " + std::to_string(i));
        }
        // WaitIdle runs before the queues leave scope, so every handler has run by the time the
        // results are read.
        queues.WaitIdle();
    }
    EXPECT_TRUE(channelTwoDoneWhileOneWaited.load()) << "channel 2 does not wait for channel 1";
    std::vector<std::string> expectedOne, expectedTwo;
    for (int i = 0; i < 20; ++i) {
        expectedOne.push_back("close " + std::to_string(i));
        expectedTwo.push_back("create " + std::to_string(i));
    }
    EXPECT_EQ(handled[1], expectedOne);
    EXPECT_EQ(handled[2], expectedTwo);
    // Because `threads` is a set, several worker threads that all carry the name "push_message"
    // collapse into this single entry.
    EXPECT_EQ(threads, (std::set<std::string>{"push_message"}));
}

TEST(ChannelMessageQueues, AFailingMessageIsLoggedAndTheNextOneHandled) {
    LogCapture log;
    std::vector<std::string> handled;
    {
        ChannelMessageQueues queues([&](long long, const std::string& text) {
            // The handler's exception must not stop the channel. The next message on channel 5 is
            // still handled, and the exception's text shows up in the log.
            if (text == "bad") throw std::out_of_range("no such channel");
            handled.push_back(text);
        });
        queues.Push(5, "bad");
        queues.Push(5, "good");
        queues.WaitIdle();
    }
    EXPECT_EQ(handled, (std::vector<std::string>{"good"}));
    EXPECT_TRUE(log.Contains("no such channel"));
}

TEST(ChannelMessageQueues, WhatIsQueuedIsHandledBeforeTheQueuesGo) {
    std::atomic<int> handled{0};
    const pid_t owner = gettid();
    std::atomic<bool> leaving{false};
    {
        // Each message waits until the queues are being destroyed (their
        // owner waits in the destructor): the messages are still queued then.
        ChannelMessageQueues queues([&](long long, const std::string&) {
            // Each handler waits until the owner thread sleeps on a lock after `leaving` is set,
            // that is, inside the queues' destructor. So all 30 messages are still queued when
            // destruction begins, and the count of 30 shows the destructor drains them.
            EXPECT_TRUE(WaitUntil([&] { return leaving && SleepsOnALock(owner); }));
            ++handled;
        });
        for (int i = 0; i < 30; ++i) queues.Push(i % 3, "close");
        leaving = true;
    }
    EXPECT_EQ(handled.load(), 30);
}

TEST(ChannelMessageQueues, ChannelsBeyondTheLimitAreDroppedWithALogLine) {
    LogCapture log;
    std::atomic<int> handled{0};
    ChannelMessageQueues queues([&](long long, const std::string&) { ++handled; });
    // Each push uses a new channel, two more than kMaxChannels. The checked log line names one of
    // the two channels past the limit.
    for (long long channel = 0; channel < static_cast<long long>(ChannelMessageQueues::kMaxChannels) + 2; ++channel) {
        queues.Push(channel, "create");
    }
    queues.WaitIdle();
    EXPECT_EQ(handled.load(), static_cast<int>(ChannelMessageQueues::kMaxChannels));
    EXPECT_TRUE(log.Contains("element message of channel 65 dropped: create"));
}

// Pushing and popping threads take and release the queue's lock each on
// their own: several consumers at once get every request exactly once.
TEST(SlotRequestQueue, RequestsReachConcurrentConsumersExactlyOnce) {
    SlotRequestQueue requests;
    constexpr int kRequests = 3000;
    std::mutex mutex;
    std::multiset<std::int64_t> received;
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
            for (;;) {
                const std::int64_t slot = requests.Pop();
                // A negative slot is the stop signal, one per consumer.
                if (slot < 0) return;
                std::lock_guard<std::mutex> lock(mutex);
                received.insert(slot);
            }
        });
    }
    std::thread producer([&] {
        for (int i = 0; i < kRequests; ++i) requests.Push(i % 3);
    });
    producer.join();
    // The sentinels are pushed only after all 3000 requests have arrived. Each consumer then ends
    // on its own -1 and no request is left queued.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size() == static_cast<std::size_t>(kRequests);
    }));
    for (int c = 0; c < 3; ++c) requests.Push(-1);
    for (std::thread& consumer : consumers) consumer.join();
    // 3000 pushes cycling through 0, 1, 2 give exactly 1000 of each value. A request delivered
    // twice or lost would change these counts.
    EXPECT_EQ(received.count(0), 1000u);
    EXPECT_EQ(received.count(2), 1000u);
    EXPECT_EQ(requests.Size(), 0u);
}

TEST(SlotRequestQueue, PopWaitsForAPushAndKeepsTheOrder) {
    SlotRequestQueue requests;
    std::vector<std::int64_t> popped;
    std::atomic<pid_t> consumerId{0};
    std::atomic<bool> finished{false};
    std::thread consumer([&] {
        consumerId = gettid();
        for (int i = 0; i < 3; ++i) popped.push_back(requests.Pop());
        finished = true;
    });
    // The pushes come once the consumer waits in Pop.
    EXPECT_TRUE(WaitUntil([&] { return finished || (consumerId != 0 && SleepsOnALock(consumerId)); }));
    EXPECT_FALSE(finished) << "Pop did not wait for a push";
    requests.Push(2);
    requests.Push(0);
    requests.Push(1);
    consumer.join();
    // The popped order 2, 0, 1 matches the push order, not sorted order, so the queue is first in,
    // first out.
    EXPECT_EQ(popped, (std::vector<std::int64_t>{2, 0, 1}));
}

TEST(MediaWorker, TasksRunInOrderOnTheWorkerAndFailuresAreLogged) {
    LogCapture log;
    MediaWorker worker;
    std::mutex mutex;
    std::vector<std::string> runs;
    const auto record = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(what + "@" + ThreadName());
    };
    EXPECT_TRUE(worker.Post([&] { record("first"); }));
    // The throwing task sits between two recording ones. "third" must still run after it, and its
    // message must reach the log.
    EXPECT_TRUE(worker.Post([] { throw std::runtime_error("rebuild failed"); }));
    EXPECT_TRUE(worker.Post([&] { record("third"); }));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return runs.size() == 2;
    }));
    // Both tasks ran, in posting order, on the worker's thread named "media_work".
    EXPECT_EQ(runs, (std::vector<std::string>{"first@media_work", "third@media_work"}));
    EXPECT_TRUE(log.Contains("rebuild failed"));
}

TEST(MediaWorker, StopFinishesTheRunningTaskAndDropsTheQueuedOnes) {
    MediaWorker worker;
    std::atomic<bool> started{false};
    std::atomic<int> finished{0};
    // The first task runs on until the stop has begun (posting is refused
    // from then on), however late the test gets to it.
    worker.Post([&] {
        started = true;
        // Post returns false once Stop has begun. So this task is still running when Stop starts,
        // however late the test calls it.
        WaitUntil([&] { return !worker.Post([] {}); });
        ++finished;
    });
    worker.Post([&] { ++finished; });
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    worker.Stop();
    // Only the running task finished. The second task was queued behind it and Stop dropped it.
    EXPECT_EQ(finished.load(), 1);
    EXPECT_FALSE(worker.Post([&] { ++finished; }));
    // Stop is called again on a stopped worker, and the test ends only if that call returns.
    worker.Stop();
}

}  // namespace
}  // namespace vorn
