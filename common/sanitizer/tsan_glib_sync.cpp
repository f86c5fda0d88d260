// Linked into every program of a ThreadSanitizer build, and only there.
//
// GLib's GMutex is a bare futex on Linux, and GCond waits on one, so TSan sees
// none of the order they give GStreamer's threads: the object locks under
// which an element is handed its callbacks, its streaming task is started and
// stopped, and its buffers are queued. These definitions come first in the
// symbol lookup of every library that calls GLib (GStreamer and its
// plug-ins): each tells TSan what the call means and calls GLib's own. Calls
// inside GLib itself do not come here.

#include <dlfcn.h>

#include <cstdint>

extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
}

namespace {

template <typename Function>
Function Glib(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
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

}  // extern "C"
