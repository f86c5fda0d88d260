#pragma once
// One thread that runs posted tasks in order, so that long work (stopping and
// starting daemons, the LED test) never blocks the bus loop. Stop() lets the
// running task finish, drops the rest and joins.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vorn {

class TaskWorker {
public:
    explicit TaskWorker(std::string threadName) : name_(std::move(threadName)) {}
    ~TaskWorker() { Stop(); }
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    void Start();
    void Post(std::function<void()> task);
    void Stop();

private:
    void Serve();

    const std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vorn
