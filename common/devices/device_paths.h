#pragma once
// Board device paths that only the device classes use, under the root prefix
// like the shared path constants (common/constants.h holds the I2C buses, the
// GPIO class directory and the temperature input).

#include <string>

extern const std::string kLedClassDir;         // "/sys/class/leds"
extern const std::string kKeyInputDevicePath;  // "/dev/input/event0"

// The sysfs directory of the LED class device `name`, such as "r340:red:dev".
std::string LedDirectory(const std::string& name);
