/*
 * Gives each channel its own message queue, drained by its own thread; all queues share one mutex
 * and one condition variable. Push appends a message and wakes the threads. Run takes the front
 * message under the lock, drops the lock while the handler runs, and marks its queue busy
 * meanwhile, so WaitIdle can tell a message in progress from an empty queue. The destructor sets
 * stopping and joins every thread; a thread exits only once its queue is empty.
 */
#include "media/channels/channel_messages.h"

#include <syslog.h>

#include "common/daemon/daemon_thread.h"
#include "common/errors.h"
#include "common/logging.h"

namespace vorn {

ChannelMessageQueues::ChannelMessageQueues(Handler handler) : handler_(std::move(handler)) {}

ChannelMessageQueues::~ChannelMessageQueues() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Each Run returns only when its queue is empty, so messages still queued are handled before
    // the join completes.
    for (auto& [id, queue] : queues_) queue->thread.join();
}

void ChannelMessageQueues::Push(long long channelId, std::string structureText) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = queues_.find(channelId);
    if (found == queues_.end()) {
        // The lock is released before logging, so the log call does not hold up other pushes or
        // the running threads.
        if (queues_.size() >= kMaxChannels) {
            lock.unlock();
            LogEvent(LOG_WARNING, SOURCE_GSTREAMER, UNKNOWN,
                     "element message of channel " + std::to_string(channelId) + " dropped: " + structureText);
            return;
        }
        auto queue = std::make_unique<Queue>();
        // The raw queue pointer stays valid because the map owns the queue and erases nothing
        // until destruction, after the join.
        queue->thread = StartThread("push_message", [this, channelId, queue = queue.get()] { Run(channelId, queue); });
        found = queues_.emplace(channelId, std::move(queue)).first;
    }
    found->second->messages.push_back(std::move(structureText));
    changed_.notify_all();
}

void ChannelMessageQueues::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] {
        for (const auto& [id, queue] : queues_) {
            if (queue->busy || !queue->messages.empty()) return false;
        }
        return true;
    });
}

void ChannelMessageQueues::Run(long long channelId, Queue* queue) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue->messages.empty(); });
        if (queue->messages.empty()) return;  // stopping, nothing left
        std::string text = std::move(queue->messages.front());
        queue->messages.pop_front();
        // Keeps WaitIdle waiting while the lock is dropped and the queue already looks empty.
        queue->busy = true;
        lock.unlock();
        try {
            handler_(channelId, text);
        } catch (...) {
            ExceptionHandler(true);
        }
        lock.lock();
        queue->busy = false;
        // Wakes WaitIdle as well as the other threads that share this condition variable.
        changed_.notify_all();
    }
}

}  // namespace vorn
