// libvorn_watchdog_standin.so: preloaded into keeperd on a simulated board,
// where its watchdog device ($VORN_ROOT/dev/watchdog) is a FIFO read by
// vorn-watchdog-standin. A FIFO knows no ioctl, so the time-out request is
// turned into a record on the FIFO itself ("T<seconds>\n"), which the reader
// logs beside the keep-alive bytes and the magic close. Every other ioctl
// goes to the C library unchanged.
#include <dlfcn.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

IoctlFunction RealIoctl() {
    static IoctlFunction real = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return real;
}

bool IsFifo(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == static_cast<unsigned long>(WDIOC_SETTIMEOUT) && IsFifo(fd) && argument != nullptr) {
        char record[32];
        const int length = std::snprintf(record, sizeof(record), "T%d\n", *static_cast<int*>(argument));
        return write(fd, record, static_cast<size_t>(length)) == length ? 0 : -1;
    }
    return RealIoctl()(fd, request, argument);
}
