#pragma once
// The media daemon's slow storage work, kept off the D-Bus loop: the
// presence threads that initialise a slot again once its medium has settled,
// periodic threads (space accounting, input signal watch), and the one-shot
// threads of the slot operations asked for over D-Bus.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/storage_slots.h"

#include "media/work_queues.h"

namespace vorn {

// One-shot threads that are kept until they end, so that none outlives the
// module it calls into: JoinAll() waits for whatever still runs. What a body
// throws is logged.
class OneShotThreads {
public:
    OneShotThreads() = default;
    ~OneShotThreads();
    OneShotThreads(const OneShotThreads&) = delete;
    OneShotThreads& operator=(const OneShotThreads&) = delete;

    // Starts `body` on a thread named `name`; false once JoinAll() began.
    bool Start(const std::string& name, std::function<void()> body);
    // Refuses new threads and joins every one started.
    void JoinAll();
    // Threads started and not yet ended.
    std::size_t Running();

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads whose body has returned.
    void ReapLocked();

    std::mutex mutex_;
    bool closed_ = false;
    std::list<Entry> threads_;
};

// A thread that runs `pass` at a fixed period (measured from the start of
// one pass to the start of the next) until the stop future is ready. What a
// pass throws is logged and the next pass follows.
class PeriodicThread {
public:
    PeriodicThread(std::string name, std::chrono::milliseconds period, bool firstPassAtOnce, std::function<void()> pass);
    ~PeriodicThread();
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    void Start(std::shared_future<void> stop);
    // After the stop future became ready.
    void Join();

private:
    void Run(std::shared_future<void> stop);

    const std::string name_;
    const std::chrono::milliseconds period_;
    const bool firstPassAtOnce_;
    const std::function<void()> pass_;
    std::thread thread_;
};

// How long a medium settles before its slot is initialised.
struct SlotSettleTimes {
    std::chrono::milliseconds card{3000};
    std::chrono::milliseconds disk{60000};
};

// The presence threads. "storage_presence" takes the slot requests in their
// order and hands each to its slot's own thread ("presence_sd1",
// "presence_sd2", "presence_hdd"), which lets the medium settle (longer for
// the disk), drops the requests for the slot that came meanwhile, and
// initialises the slot. A slot that settles, or whose check waits for its
// own format or erase, never holds up another slot's check.
class SlotPresenceWatch {
public:
    using Settle = SlotSettleTimes;
    static constexpr std::size_t kSlots = kStorageSlotCount;

    SlotPresenceWatch(SlotRequestQueue& requests, std::function<void(int slot)> initialise, Settle settle = {});
    ~SlotPresenceWatch();
    SlotPresenceWatch(const SlotPresenceWatch&) = delete;
    SlotPresenceWatch& operator=(const SlotPresenceWatch&) = delete;

    void Start(std::shared_future<void> stop);
    // After the stop future became ready: wakes the threads that wait for a
    // request, and joins them.
    void Join();

private:
    void Run(std::shared_future<void> stop);
    void RunSlot(std::size_t slot, std::shared_future<void> stop);

    SlotRequestQueue& requests_;
    const std::function<void(int)> initialise_;
    const Settle settle_;
    std::thread thread_;
    std::array<SlotRequestQueue, kSlots> slotRequests_;
    std::array<std::thread, kSlots> slotThreads_;
};

}  // namespace vorn
