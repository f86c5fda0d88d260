/*
 * Drives one LED of the Linux LED class by writing its sysfs attributes, with the trigger first
 * and the trigger's own attributes after it. The object remembers the last mode it set
 * successfully and the lit flag derived from it. A repeated SetMode with that mode therefore
 * writes nothing, and Toggle chooses between on and off from the lit flag. The blink delay is one
 * process-wide string kept under its own mutex and read only when a LED enters mode 3.
 */
#include "common/devices/led_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "common/unique_fd.h"

namespace {

std::mutex blinkDelayMutex;
// Read when blink mode is entered. A LED already blinking keeps its old delay, and setting blink
// again returns at the unchanged-mode check.
std::string blinkDelay = "1000";

std::string BlinkDelay() {
    std::lock_guard<std::mutex> lock(blinkDelayMutex);
    return blinkDelay;
}

}  // namespace

void SetLedBlinkDelay(unsigned milliseconds) {
    std::lock_guard<std::mutex> lock(blinkDelayMutex);
    blinkDelay = std::to_string(milliseconds);
}

ledDevice::ledDevice(std::string directory) : directory_(std::move(directory)) {}

bool ledDevice::CanWrite(const std::string& attribute) const {
    // A write-open probe; the descriptor closes when the temporary is destroyed.
    return UniqueFd(::open((directory_ + attribute).c_str(), O_WRONLY | O_CLOEXEC)).IsOpen();
}

bool ledDevice::Exists() const { return CanWrite("/brightness"); }

int ledDevice::WriteAttribute(const std::string& attribute, const std::string& value) const {
    UniqueFd file(::open((directory_ + attribute).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!file.IsOpen()) return -1;
    // sysfs refuses a value it does not take at the write.
    const ssize_t written = ::write(file.Get(), value.data(), value.size());
    // Any short write counts as refused.
    return written == static_cast<ssize_t>(value.size()) ? 0 : -1;
}

// The trigger is always written first: changing it resets the attributes
// that belong to the previous trigger.
int ledDevice::SetMode(int mode) {
    if (!Exists()) return -1;
    // The existence check comes first, so a vanished LED gives -1 even when its stored mode
    // matches.
    if (mode == mode_) return 0;
    bool written;
    switch (mode) {
        case kLedBlink: {
            const std::string delay = BlinkDelay();
            // Writes stop at the first failure. Attributes already written stay, but mode_ is
            // unchanged, so the next call with this mode writes again.
            written = WriteAttribute("/trigger", "timer") == 0 && WriteAttribute("/delay_off", delay) == 0 &&
                      WriteAttribute("/delay_on", delay) == 0;
            break;
        }
        case kLedBlinkOneHz:
            written = WriteAttribute("/trigger", "onehz") == 0;
            break;
        case kLedOn:
            written = WriteAttribute("/trigger", "none") == 0 && WriteAttribute("/brightness", "1") == 0;
            break;
        default:
            written = WriteAttribute("/trigger", "none") == 0 && WriteAttribute("/brightness", "0") == 0;
            break;
    }
    if (!written) return -1;
    // An unknown mode turns the LED off and is stored as given, with lit_ false.
    lit_ = mode == kLedOn || mode == kLedBlink || mode == kLedBlinkOneHz;
    mode_ = mode;
    return 0;
}

// A blinking LED counts as lit, so toggling it turns it off.
int ledDevice::Toggle() { return SetMode(lit_ ? kLedOff : kLedOn); }
