#pragma once
// The board's hardware watchdog through the Linux watchdog device: opening
// arms it, a write feeds it, the time-out is set by ioctl, and a 'V' written
// before closing (the magic close) asks the driver to stop counting.

#include <string>

#include "common/unique_fd.h"

namespace vorn {

class Watchdog {
public:
    // Opens `path` and sets the time-out; throws WTD_FILE_EMPTY or WTD_IOCTL.
    Watchdog(const std::string& path, unsigned int seconds);
    // The magic close; never throws.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Throws WTD_IOCTL when the driver refuses the time-out.
    void SetDuration(unsigned int seconds);
    // Writes one zero byte; throws WTD_UPDATE when it does not go out.
    void Update();

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
};

}  // namespace vorn
