#pragma once
// The record channels whose start failed (a stream that did not start in
// time, a configuration database busy past its limit), each to be built
// again after a pause that doubles at every failure, until it runs or is
// given up. The pauses run on a thread of their own ("channel_retry"), which
// hands every channel whose pause has passed to `due`; a stop ends a pause at
// once.
//
// A channel handed on stays listed until it is forgotten or fails again, so
// that the one who tries it can tell a hand-over still valid (Handed) from
// one overtaken by a rebuild or a stop (Forget, Clear).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vorn {

using IdType = std::int64_t;  // a record channel's id

// The pause after a channel's first failed start, and the longest one.
struct StartRetryPauses {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{30000};
};

class StartRetries {
public:
    using Pauses = StartRetryPauses;

    // `due` runs on the schedule's thread and must not wait: it hands the
    // rebuild on.
    explicit StartRetries(std::function<void(IdType)> due, Pauses pauses = {});
    // Stop().
    ~StartRetries();
    StartRetries(const StartRetries&) = delete;
    StartRetries& operator=(const StartRetries&) = delete;

    // The channel's start failed: the pause before its next try, the first
    // one or twice the last one.
    std::chrono::milliseconds Failed(IdType id);
    // The channel runs, or is no longer to be started: no more tries.
    void Forget(IdType id);
    void Clear();
    // The channel was handed to `due` and neither forgotten nor failed since.
    bool Handed(IdType id) const;
    // The channels that wait for a try or are being tried.
    std::size_t Pending() const;
    // Ends the thread without waiting for a pause. Idempotent.
    void Stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point due;
        std::chrono::milliseconds pause{0};
        bool handed = false;
    };

    void Run();

    const std::function<void(IdType)> due_;
    const Pauses pauses_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<IdType, Entry> entries_;
    std::thread thread_;
};

}  // namespace vorn
