#pragma once
// Element messages of the pipeline on their way to their record channels:
// one queue and one "push_message" thread per channel, so that a channel's
// messages are handled in the order they were posted (a file's "close" never
// overtakes the "create" of the next one) and the bus watch never waits.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vorn {

class ChannelMessageQueues {
public:
    // Runs on the channel's thread; what it throws is logged.
    using Handler = std::function<void(long long channelId, const std::string& structureText)>;

    // No pipeline has more channels than this; messages naming a channel
    // beyond the first this many distinct ids are logged and dropped.
    static constexpr std::size_t kMaxChannels = 64;

    explicit ChannelMessageQueues(Handler handler);
    // Handles what is still queued, then ends the threads.
    ~ChannelMessageQueues();
    ChannelMessageQueues(const ChannelMessageQueues&) = delete;
    ChannelMessageQueues& operator=(const ChannelMessageQueues&) = delete;

    // Any thread; never waits for a handler.
    void Push(long long channelId, std::string structureText);
    // Waits until every message queued so far has been handled.
    void WaitIdle();

private:
    struct Queue {
        std::deque<std::string> messages;
        bool busy = false;
        std::thread thread;
    };

    void Run(long long channelId, Queue* queue);

    Handler handler_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<long long, std::unique_ptr<Queue>> queues_;
};

}  // namespace vorn
