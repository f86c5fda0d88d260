#pragma once
// One line of the sysfs GPIO interface, "/sys/class/gpio/gpio<N>", with its
// "value" and "direction" files open for the life of the handle. The line
// must already be exported by the platform; the handle never exports it.

#include <string>

#include "common/unique_fd.h"

enum GpioDirection : int {
    kGpioIn = 0,
    kGpioOut = 1,
    kGpioHigh = 2,   // output driving 1
    kGpioLow = 3,    // output driving 0
    kGpioNotRead = 4,
};

class GpioOutput {
public:
    // Opens both files (read-write, no truncation) and reads the direction:
    // "out" gives kGpioOut, any other word kGpioIn, a direction file that
    // cannot be opened kGpioNotRead. std::logic_error "Can't open value file"
    // when the value file cannot be opened.
    explicit GpioOutput(int line);
    GpioOutput(const GpioOutput&) = delete;
    GpioOutput& operator=(const GpioOutput&) = delete;

    // Writes the level in decimal ("0" or "1", no line feed); false when the
    // kernel did not take it.
    bool WriteLevel(int level);
    // Writes "in", "out", "high" or "low" for 0..3 and stores the direction.
    // std::logic_error "Can't open direction file" when the direction file did
    // not open or an earlier write to it failed; "Can't write to direction
    // file" for any other value, or when the kernel refuses the word.
    void SetDirection(unsigned direction);

    int Line() const { return line_; }
    int Direction() const { return direction_; }

private:
    int line_;
    UniqueFd value_;
    UniqueFd directionFile_;
    bool directionUsable_ = false;
    int direction_ = kGpioNotRead;
};
