/*
 * Runs posted std::function tasks in FIFO order on one thread. Post refuses once Stop has begun;
 * Stop clears the queue and pushes an empty task, on which Run returns. Exceptions from tasks go
 * to ExceptionHandler, so the thread keeps running after one.
 */
#include "media/work_queues.h"

#include "common/daemon/daemon_thread.h"
#include "common/errors.h"

namespace vorn {

// name_ is declared before thread_, so it is set before the thread starts.
MediaWorker::MediaWorker(std::string name) : name_(std::move(name)), thread_(StartThread(name_, [this] { Run(); })) {}

MediaWorker::~MediaWorker() { Stop(); }

bool MediaWorker::Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopping_ || !task) return false;
    tasks_.Push(std::move(task));
    return true;
}

void MediaWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stopping_) return;
        stopping_ = true;
        tasks_.Clear();
        tasks_.Push({});  // wakes the thread: an empty task ends it
    }
    thread_.join();
}

void MediaWorker::Run() {
    for (;;) {
        const std::function<void()> task = tasks_.Pop();
        if (!task) return;
        try {
            task();
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

}  // namespace vorn
