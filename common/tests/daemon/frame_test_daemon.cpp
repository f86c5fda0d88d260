// A minimal daemon on the shared frame, driven by the frame tests. The crash
// modes report "ready", then crash in the named way.
#include <malloc.h>
#include <syslog.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/daemon/daemon_frame.h"
#include "common/daemon/daemon_thread.h"
#include "common/logging.h"

namespace {

// Recursion that uses up the calling thread's stack.
[[gnu::noinline]] int UseUpStack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == std::numeric_limits<int>::max()) return frame[0];
    return UseUpStack(depth + 1) + frame[0];
}

// A log sink that crashes: the crash comes while the logger's sink lock is held.
void CrashInLogSink() {
    SetLogSink([](int, const std::string&) { std::raise(SIGSEGV); });
    LogEvent(LOG_NOTICE, SOURCE_USER, OK);
}

// Makes the size of the heap's top chunk absurd, so that the next allocation
// carved from it aborts inside malloc with the arena locked (glibc's
// "malloc(): corrupted top size"; the frame's signal thread makes the process
// multi-threaded, so malloc takes the arena lock).
void CrashInsideMalloc() {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);  // both blocks from the heap, not mmap
    void* block = std::malloc(128 * 1024);
    auto* topSize = reinterpret_cast<std::size_t*>(static_cast<char*>(block) + malloc_usable_size(block));
    *topSize = std::numeric_limits<std::size_t>::max() & ~std::size_t{7};
    void* volatile next = std::malloc(256 * 1024);
    std::cout << "malloc returned " << next << std::endl;
}

const std::map<std::string, std::function<void()>> kCrashes = {
    {"crash", [] { std::raise(SIGSEGV); }},
    {"crash-in-log-sink", CrashInLogSink},
    {"crash-in-malloc", CrashInsideMalloc},
    {"overflow-main-stack", [] { UseUpStack(0); }},
    {"overflow-thread-stack", [] { vorn::StartThread("overflow", [] { UseUpStack(0); }).join(); }},
};

// The threads of this process named "signals" (the frame's signal thread).
int SignalThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "signals") ++count;
    }
    return count;
}

// Set once by the stop function; the run waits for it. A condition variable,
// not a future: ThreadSanitizer runs a signal's handler only once the thread
// it landed on is in a call it knows, and a future waits in a bare futex. It
// wakes every 100 ms: a handler deferred while another one ran waits for the
// thread's next such call, which a wait without end never makes.
class Stopped {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopped_; })) {
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    Stopped stopped;
    bool refuseStop = mode == "refuse-first-stop";
    const int status = RunDaemon(
        SOURCE_USER,
        [&] {
            if (mode == "throw") ThrowError(SOURCE_USER, ErrorDetails(DBUS_INIT, "name taken"), "run");
            std::cout << "ready" << std::endl;
            if (const auto crash = kCrashes.find(mode); crash != kCrashes.end()) {
                crash->second();
                return 3;  // it did not crash
            }
            stopped.Wait();
            return 0;
        },
        [&] {
            if (std::exchange(refuseStop, false)) throw std::runtime_error("stop refused");
            stopped.Set();
        });
    if (mode == "count-signal-threads") std::cout << "signal threads after the run: " << SignalThreads() << std::endl;
    return status;
}
