#include "common/daemon/daemon_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vorn {

namespace {

// Room for the crash handler's buffers and the unwinder, whatever the
// platform's minimum.
std::size_t SignalStackSize() {
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
    return std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) * 4 : 0);
}

bool HasAlternateSignalStack() {
    stack_t current{};
    return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

}  // namespace

AlternateSignalStack::AlternateSignalStack() {
    if (HasAlternateSignalStack()) return;
    // One guard page below the stack: a handler that overflows it faults
    // instead of writing over other memory.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = SignalStackSize() + page;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = size - page;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, size);
        return;
    }
    mapping_ = mapping;
    mappingSize_ = size;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (mapping_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping_, mappingSize_);
}

void KeepAlternateSignalStack() {
    // Never destroyed: the stack stays until the process ends.
    thread_local AlternateSignalStack* kept = nullptr;
    if (kept == nullptr) kept = new AlternateSignalStack;
}

std::thread StartThread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        const AlternateSignalStack stack;
        body();
    });
}

}  // namespace vorn
