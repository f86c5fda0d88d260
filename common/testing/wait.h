#pragma once
// The bounded waits of every suite, so that the margin a busy machine needs
// is set here once. A test waits for an event to come (a row, a line, an
// answer, a file), never for a fixed time to pass; the limit only ends the
// wait for an event that does not come.

#include <sys/syscall.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// The least any wait gives an event: the suite runs beside busy loops, where
// what takes milliseconds on an idle machine can take many seconds. A test
// names a longer limit where the system itself takes longer (a disk that
// settles for a minute).
inline constexpr std::chrono::seconds kEventMargin{30};

// Polls `condition` until it holds; false when it did not within the longer
// of `limit` and the margin. The polls start quick and slow down to five a
// second, so that a condition that runs a tool or asks a daemon does not
// load the machine it waits for.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kEventMargin) {
    const auto deadline = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(limit, kEventMargin);
    std::chrono::milliseconds pause{5};
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(200));
    }
    return true;
}

// Whether `condition` held at every poll for the whole `period`: for what
// must not happen, where no event says it will not. Exactly `period`, no
// margin: a longer one only makes the test slower.
inline bool HoldsThroughout(const std::function<bool()>& condition, std::chrono::milliseconds period) {
    const auto end = std::chrono::steady_clock::now() + period;
    do {
        if (!condition()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return condition();
}

// The number of the system call that thread `tid` of this process is in;
// -1 while it runs its own code or is gone.
inline long SystemCallOf(pid_t tid) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return call >> number ? number : -1;
}

// Whether thread `tid` of this process sleeps in a futex wait: on a mutex or
// a condition. With a lock held, a test waits for this to know that another
// thread reached the lock, instead of giving it time to get there.
inline bool SleepsOnALock(pid_t tid) { return SystemCallOf(tid) == SYS_futex; }

// Whether thread `tid` of this process sleeps a set time (sleep_for): a
// thread that pauses between looks at something is seen to have looked.
inline bool SleepsAPause(pid_t tid) {
    const long number = SystemCallOf(tid);
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Whether thread `tid` of this process is asleep in a system call until
// something comes (data, room, a signal, its time-out), not merely stopped
// inside one by a busy machine.
inline bool BlocksInASystemCall(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name = line.rfind(')');
    const bool asleep = name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
    return asleep && SystemCallOf(tid) >= 0;
}
