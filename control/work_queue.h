#pragma once
// A queue with many producers and exactly one consumer, whose lock object
// lives in the queue: the "message" thread consumes the command requests.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "common/daemon/bus_module.h"
#include "common/variant.h"

template <typename Item>
class WorkQueue {
public:
    WorkQueue() : consumerLock_(mutex_) { consumerLock_.unlock(); }
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void Push(Item&& item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        // Outside the lock: woken, the consumer does not block on it again.
        ready_.notify_one();
    }

    // Consumer only: blocks while the queue is empty.
    Item Pop() {
        consumerLock_.lock();
        ready_.wait(consumerLock_, [this] { return !items_.empty(); });
        Item item = std::move(items_.front());
        items_.pop_front();
        consumerLock_.unlock();
        return item;
    }

    // Consumer only.
    bool Empty() {
        consumerLock_.lock();
        const bool empty = items_.empty();
        consumerLock_.unlock();
        return empty;
    }

private:
    std::deque<Item> items_;
    std::condition_variable ready_;
    std::mutex mutex_;
    std::unique_lock<std::mutex> consumerLock_;
};

// One JSON command and the call its reply answers. Once the bus loop has
// stopped queueing commands, an item marked `last` ends the "message" thread
// after every command before it has its reply.
struct RequestItem {
    Variant request;
    vorn::DeferredReply reply;
    bool last = false;
};

using RequestQueue = WorkQueue<RequestItem>;
