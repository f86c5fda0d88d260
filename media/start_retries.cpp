/*
 * Keeps a map from channel id to its next due time, its current pause and whether it has been
 * handed on. One mutex guards the map, which Failed, Forget, Clear, Handed and Pending share with
 * the thread started in the constructor. Run sleeps on the condition variable until the earliest
 * due time, or until Failed or Stop notifies it. It then marks every entry whose time has passed
 * as handed and calls due for each with the lock released. A handed entry stays in the map until
 * Forget, Clear or another Failed removes or resets it.
 */
#include "media/start_retries.h"

#include <algorithm>
#include <vector>

#include "common/daemon/daemon_thread.h"

namespace vorn {

StartRetries::StartRetries(std::function<void(IdType)> due, Pauses pauses)
    : due_(std::move(due)), pauses_(pauses), thread_(StartThread("channel_retry", [this] { Run(); })) {}

StartRetries::~StartRetries() { Stop(); }

std::chrono::milliseconds StartRetries::Failed(IdType id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    const std::chrono::milliseconds pause =
        found == entries_.end() ? pauses_.first : std::min(found->second.pause * 2, pauses_.longest);
    // Assigning a fresh entry clears handed, so a channel that fails after being handed goes back
    // to waiting.
    entries_[id] = Entry{Clock::now() + pause, pause, false};
    // Wakes Run so it recomputes its deadline; otherwise a new, shorter pause would wait behind an
    // older, later one.
    changed_.notify_all();
    return pause;
}

void StartRetries::Forget(IdType id) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(id);
}

void StartRetries::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

bool StartRetries::Handed(IdType id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    return found != entries_.end() && found->second.handed;
}

std::size_t StartRetries::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void StartRetries::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The joinable check makes a second Stop, such as the one from the destructor, return at once.
    if (thread_.joinable()) thread_.join();
}

void StartRetries::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        std::vector<IdType> ready;
        for (auto& [id, entry] : entries_) {
            if (entry.handed) continue;
            if (entry.due <= now) {
                entry.handed = true;
                ready.push_back(id);
            } else {
                next = std::min(next, entry.due);
            }
        }
        if (!ready.empty()) {
            // The lock is released around the callbacks so due_ may call Failed or Forget without
            // deadlock; the ids are collected first because the map can change meanwhile.
            lock.unlock();
            for (const IdType id : ready) due_(id);
            lock.lock();
        } else if (next == Clock::time_point::max()) {
            // With nothing waiting, only a Failed or a Stop can give the thread work.
            changed_.wait(lock);
        } else {
            // A timeout or a spurious wake just leads to a fresh scan.
            changed_.wait_until(lock, next);
        }
    }
}

}  // namespace vorn
