/*
 * Builds the root-prefixed LED and key input paths once, and an LED's directory from its name.
 */
#include "common/devices/device_paths.h"

#include "common/paths.h"

const std::string kLedClassDir = RootPath("/sys/class/leds");
const std::string kKeyInputDevicePath = RootPath("/dev/input/event0");

std::string LedDirectory(const std::string& name) { return kLedClassDir + "/" + name; }
