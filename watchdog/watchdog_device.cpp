/*
 * Controls the board's hardware watchdog through the Linux device. The constructor opens and arms
 * it and sets the time-out. Update must then run again before each time-out expires. Destruction
 * writes the magic byte and closes the device.
 */
#include "watchdog/watchdog_device.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/variant.h"

namespace vorn {

Watchdog::Watchdog(const std::string& path, unsigned int seconds) : path_(path) {
    fd_.Reset(open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd_.IsOpen()) ThrowError(SOURCE_WATCHDOG, ErrorDetails(WTD_FILE_EMPTY), WHERE);
    SetDuration(seconds);
}

Watchdog::~Watchdog() {
    if (!fd_.IsOpen()) return;
    const char magic = 'V';
    // The result is ignored because a destructor must not throw. If the driver misses the 'V', it
    // keeps counting after the close.
    [[maybe_unused]] const ssize_t written = write(fd_.Get(), &magic, 1);
    fd_.Reset();
}

void Watchdog::SetDuration(unsigned int seconds) {
    // WDIOC_SETTIMEOUT takes a pointer to int, and the driver may write back the time-out it
    // actually chose. That value is not kept here.
    int timeout = static_cast<int>(seconds);
    if (ioctl(fd_.Get(), WDIOC_SETTIMEOUT, &timeout) < 0) {
        ThrowError(SOURCE_WATCHDOG, ErrorDetails(WTD_IOCTL), WHERE);
    }
}

void Watchdog::Update() {
    const char keepAlive = 0;
    if (write(fd_.Get(), &keepAlive, 1) != 1) ThrowError(SOURCE_WATCHDOG, ErrorDetails(WTD_UPDATE), WHERE);
}

}  // namespace vorn
