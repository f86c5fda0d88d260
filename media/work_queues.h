#pragma once
// The media daemon's queues between threads: a blocking FIFO whose locks are
// always taken and released by the thread that calls (never kept in the
// queue across calls), the storage slot requests built on it, and the worker
// that runs long pipeline operations away from the D-Bus loop.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vorn {

template <class Item>
class BlockingQueue {
public:
    void Push(Item item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    // Waits while the queue is empty, then takes the oldest item.
    Item Pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty(); });
        Item item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // Takes the oldest item without waiting; false when there is none.
    bool TryPop(Item& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return false;
        item = std::move(items_.front());
        items_.pop_front();
        return true;
    }
    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
};

// Storage slot ids (0 SD1, 1 SD2, 2 HDD) waiting to be initialised again.
using SlotRequestQueue = BlockingQueue<std::int64_t>;

// One thread, named "media_work" unless told otherwise, that runs posted
// tasks in order. What a task throws is logged.
class MediaWorker {
public:
    explicit MediaWorker(std::string name = "media_work");
    // Stop().
    ~MediaWorker();
    MediaWorker(const MediaWorker&) = delete;
    MediaWorker& operator=(const MediaWorker&) = delete;

    // Any thread; false (and nothing queued) once stopping.
    bool Post(std::function<void()> task);
    // The running task finishes, the queued ones are dropped, the thread is
    // joined. Idempotent; not from a task.
    void Stop();

private:
    void Run();

    const std::string name_;
    std::mutex stateMutex_;
    bool stopping_ = false;
    BlockingQueue<std::function<void()>> tasks_;
    std::thread thread_;
};

}  // namespace vorn
