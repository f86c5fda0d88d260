/*
 * Keeps a per-path deadline, shared by every thread of the process, that caps database waits:
 * EndDatabaseWaitsBy records it and LimitDatabaseWait shortens a requested wait to the time left.
 */
#include "common/database/wait_limit.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace {

std::mutex deadlinesMutex;
std::map<std::string, std::chrono::steady_clock::time_point> deadlines;
// Most processes never set one: their statements skip the lookup.
std::atomic<bool> anyDeadline{false};

}  // namespace

void EndDatabaseWaitsBy(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(deadlinesMutex);
    deadlines[path] = deadline;
    anyDeadline = true;
}

std::chrono::milliseconds LimitDatabaseWait(const std::string& path, std::chrono::milliseconds wait) {
    // The flag is set only after a deadline is stored, so while it is false no path has one and
    // the lock is skipped.
    if (!anyDeadline.load()) return wait;
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard<std::mutex> lock(deadlinesMutex);
        const auto found = deadlines.find(path);
        if (found == deadlines.end()) return wait;
        deadline = found->second;
    }
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                 std::chrono::milliseconds(0));
    // A wait of 5000 ms with the deadline 1200 ms away gives 1200; once the deadline has passed,
    // 0.
    return wait.count() < 0 ? left : std::min(wait, left);
}
