/*
 * Runs posted tasks one at a time, in posting order, on a single named thread. Post, Stop and
 * Serve share a mutex-guarded deque and a stopping flag. Start clears the flag that Stop sets, and
 * a Post made while stopping silently drops its task.
 */
#include "watchdog/task_worker.h"

#include "common/daemon/daemon_thread.h"
#include "common/errors.h"

namespace vorn {

void TaskWorker::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    thread_ = StartThread(name_, [this] { Serve(); });
}

void TaskWorker::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TaskWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void TaskWorker::Serve() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // The flag is checked before the queue, so once stopping is set no queued task runs.
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A throwing task is logged, and the worker goes on serving the next one.
            ExceptionHandler(true);
        }
    }
}

}  // namespace vorn
