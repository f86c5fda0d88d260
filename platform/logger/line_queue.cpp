/*
 * A bounded FIFO between the socket reader and the database writer: Push refuses instead of
 * blocking when full, and PopBatch blocks until a line arrives or Close is called.
 */
#include "platform/logger/line_queue.h"

namespace syslogd {

bool LineQueue::Push(ReceivedLine line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lines_.size() >= limit_) return false;
        lines_.push_back(std::move(line));
    }
    // Notifying after the lock is released spares the woken writer from blocking on it.
    ready_.notify_one();
    return true;
}

void LineQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::vector<ReceivedLine> LineQueue::PopBatch(std::size_t maxLines) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
    std::vector<ReceivedLine> batch;
    while (!lines_.empty() && batch.size() < maxLines) {
        batch.push_back(std::move(lines_.front()));
        lines_.pop_front();
    }
    return batch;
}

}  // namespace syslogd
