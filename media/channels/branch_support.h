#pragma once
// What the video and audio branches of a record channel share: record
// channel ids, element creation in the channel's bin, closing and opening
// the shared elements' pads, the end-of-stream drain at teardown and the
// detector level history.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/daemon/daemon_thread.h"
#include "common/gstreamer/gstreamer_element.h"

namespace vorn {

// A record channel id; also the suffix of its elements' names.
using IdType = std::int64_t;

// Owns one GstCaps reference.
using CapsPtr = std::unique_ptr<GstCaps, decltype(&gst_caps_unref)>;
inline CapsPtr MakeCaps(GstCaps* caps) { return CapsPtr(caps, gst_caps_unref); }

// An element made from a launch description inside the channel's bin.
std::unique_ptr<GstreamerElement> MakeBranchElement(const std::string& description, GstreamerElement* bin);

// Closes a pad of a shared element: every item is dropped from now on
// (GST_PAD_PROBE_TYPE_BLOCKING). Opening takes that probe away again.
void ClosePad(GstreamerElement* element, const std::string& pad);
void OpenPad(GstreamerElement* element, const std::string& pad);

// The teardown drain of a recorded branch: an end-of-stream sent into the
// branch's first queue travels the whole branch and is dropped at the
// recorder's pad, so the recorder never sees it. Waits for it at most
// `limit`; a drain that does not finish is logged with `who`. The probe on
// the recorder's pad fulfils `drained`: the caller releases that pad before
// the promise goes.
void DrainBranch(GstreamerElement* firstQueue, GstreamerPad* recorderPad, std::promise<void>& drained,
                 const std::string& who, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The last samples of a detector's level, taken ten times a second on a
// thread of their own; copies are taken from any thread.
template <class Sample>
class LevelHistory {
public:
    static constexpr std::size_t kDepth = 20;
    static constexpr std::chrono::milliseconds kPeriod{100};

    LevelHistory() = default;
    ~LevelHistory() { Stop(); }
    LevelHistory(const LevelHistory&) = delete;
    LevelHistory& operator=(const LevelHistory&) = delete;

    // Starts sampling with `read` on a thread named `threadName`; an
    // exception of `read` is logged and sampling goes on.
    void Start(const char* threadName, std::function<Sample()> read);
    // Ends the sampling thread within one period and joins it. Idempotent.
    void Stop();
    std::vector<Sample> Copy() const;

private:
    void Run(const std::function<Sample()>& read);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::deque<Sample> samples_;
    std::thread thread_;
};

// Counts the times a leaky queue found itself full and dropped its oldest
// data ("overrun"), and says so in the log at `priority`: the first drop at
// once, then one line with the count at most every `period`, and a last line
// with what was not told yet when the counter goes.
class QueueDrops {
public:
    QueueDrops(GstreamerElement* queue, int priority,
               std::chrono::milliseconds period = std::chrono::seconds(10));
    ~QueueDrops();
    QueueDrops(const QueueDrops&) = delete;
    QueueDrops& operator=(const QueueDrops&) = delete;

    // Overruns since the counter was made.
    std::uint64_t Count() const { return total_.load(); }

private:
    static void OnOverrun(GstElement* queue, gpointer self);
    void Record();
    void Report(std::uint64_t count, bool last);

    GstElement* queue_;  // a reference of our own
    std::string name_;
    int priority_;
    std::chrono::milliseconds period_;
    gulong handler_ = 0;
    std::atomic<std::uint64_t> total_{0};
    std::mutex mutex_;
    std::uint64_t untold_ = 0;
    std::chrono::steady_clock::time_point lastReport_{};
    bool reported_ = false;
};

// Logs the exception in flight (inside a catch block).
void LogLevelSamplingFailure() noexcept;

template <class Sample>
void LevelHistory<Sample>::Start(const char* threadName, std::function<Sample()> read) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    thread_ = StartThread(threadName, [this, read = std::move(read)] { Run(read); });
}

template <class Sample>
void LevelHistory<Sample>::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

template <class Sample>
std::vector<Sample> LevelHistory<Sample>::Copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {samples_.begin(), samples_.end()};
}

template <class Sample>
void LevelHistory<Sample>::Run(const std::function<Sample()>& read) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        lock.unlock();
        try {
            const Sample sample = read();
            lock.lock();
            samples_.push_back(sample);
            if (samples_.size() > kDepth) samples_.pop_front();
        } catch (...) {
            LogLevelSamplingFailure();
            lock.lock();
        }
        wake_.wait_for(lock, kPeriod, [this] { return !running_; });
    }
}

// One value that a detector writes on its streaming thread, read through
// the address the detector exposes.
template <class T>
T LoadDetectorValue(const T* address) {
    T value{};
    if (address != nullptr) __atomic_load(address, &value, __ATOMIC_RELAXED);
    return value;
}

// A sample whose values belong together: read until two reads in a row show
// the same time stamp (the detector wrote no new level in between).
template <class Sample>
Sample ReadConsistentSample(const std::function<Sample()>& read) {
    Sample sample = read();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Sample again = read();
        if (again.pts == sample.pts) return again;
        sample = again;
    }
    return sample;
}

}  // namespace vorn
