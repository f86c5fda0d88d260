#pragma once
// Threads of a daemon: each runs with an alternate signal stack, so that the
// crash handler still runs when a thread has used up its own stack.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace vorn {

// An alternate signal stack for the calling thread while the object lives.
// A thread that has one already (the sanitizers give each thread theirs)
// keeps it, and the object changes nothing. Destroy it on the thread that
// made it.
class AlternateSignalStack {
public:
    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
};

// An alternate signal stack for the calling thread (as a rule the main
// thread) that stays until the process ends: the main thread's stack must
// not go away while static destructors run on another thread.
void KeepAlternateSignalStack();

// A thread named `name` (the kernel keeps the first 15 characters; an empty
// name keeps the name it inherits) whose body runs with an alternate signal
// stack, freed when the body ends: the one way daemons start their threads.
std::thread StartThread(std::string name, std::function<void()> body);

}  // namespace vorn
