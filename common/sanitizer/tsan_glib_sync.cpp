// Linked into every program of a ThreadSanitizer build, and only there.
//
// GLib's GMutex is a bare futex on Linux, and GCond waits on one, so TSan sees
// none of the order they give GStreamer's threads: the object locks under
// which an element is handed its callbacks, its streaming task is started and
// stopped, and its buffers are queued. These definitions come first in the
// symbol lookup of every library that calls GLib (GStreamer and its
// plug-ins): each tells TSan what the call means and calls GLib's own. Calls
// inside GLib itself do not come here.
//
// GLib's thread pools hand each pushed item to a pool thread through GLib's
// own queue, unseen. GStreamer pushes work there with nothing of its own
// around it (an element's asynchronous state changes, streaming tasks), so
// the pool's function is wrapped: a push releases the pool's mark and the
// pool thread acquires it before it runs the item.

#include <dlfcn.h>

#include <cstdint>
#include <new>

extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
}

namespace {

template <typename Function>
Function Glib(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using PoolFunction = void (*)(void* data, void* userData);

// The pool's own function and data; its address is the pool's mark. One per
// pool, never freed: a pool thread may still run after g_thread_pool_free.
struct PoolWork {
    PoolFunction function;
    void* userData;
};

// The head of GLib's public GThreadPool.
struct ThreadPool {
    PoolFunction function;
    void* userData;
};

void RunPoolItem(void* data, void* work) {
    __tsan_acquire(work);
    const auto* poolWork = static_cast<const PoolWork*>(work);
    poolWork->function(data, poolWork->userData);
}

}  // namespace

extern "C" {

void g_mutex_lock(void* mutex) {
    static const auto lock = Glib<void (*)(void*)>("g_mutex_lock");
    lock(mutex);
    __tsan_acquire(mutex);
}

int g_mutex_trylock(void* mutex) {
    static const auto trylock = Glib<int (*)(void*)>("g_mutex_trylock");
    const int taken = trylock(mutex);
    if (taken != 0) __tsan_acquire(mutex);
    return taken;
}

void g_mutex_unlock(void* mutex) {
    static const auto unlock = Glib<void (*)(void*)>("g_mutex_unlock");
    __tsan_release(mutex);
    unlock(mutex);
}

void g_cond_wait(void* condition, void* mutex) {
    static const auto wait = Glib<void (*)(void*, void*)>("g_cond_wait");
    __tsan_release(mutex);
    wait(condition, mutex);
    __tsan_acquire(mutex);
}

int g_cond_wait_until(void* condition, void* mutex, std::int64_t endTime) {
    static const auto waitUntil = Glib<int (*)(void*, void*, std::int64_t)>("g_cond_wait_until");
    __tsan_release(mutex);
    const int signalled = waitUntil(condition, mutex, endTime);
    __tsan_acquire(mutex);
    return signalled;
}

void* g_thread_pool_new(PoolFunction function, void* userData, int maxThreads, int exclusive, void** error) {
    static const auto poolNew = Glib<void* (*)(PoolFunction, void*, int, int, void**)>("g_thread_pool_new");
    return poolNew(RunPoolItem, new PoolWork{function, userData}, maxThreads, exclusive, error);
}

int g_thread_pool_push(void* pool, void* data, void** error) {
    static const auto push = Glib<int (*)(void*, void*, void**)>("g_thread_pool_push");
    const auto* head = static_cast<const ThreadPool*>(pool);
    if (head->function == RunPoolItem) __tsan_release(head->userData);
    return push(pool, data, error);
}

}  // extern "C"
