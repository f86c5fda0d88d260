#pragma once
// Test helper: what the stand-in LED files of the board show.

#include <string>

#include "common/devices/device_paths.h"
#include "common/devices/led_device.h"
#include "media/storage/storage_leds.h"
#include "media/storage/tests/storage_board.h"

namespace vorn::testing {

// The mode an LED's sysfs files show: kLedOff, kLedOn, kLedBlink or kLedBlinkOneHz.
inline int LedFileMode(const std::string& name) {
    const std::string directory = LedDirectory(name);
    const std::string trigger = FirstLine(directory + "/trigger");
    if (trigger == "onehz") return kLedBlinkOneHz;
    if (trigger == "timer") return kLedBlink;
    return FirstLine(directory + "/brightness") == "1" ? kLedOn : kLedOff;
}

inline std::string SlotLedName(const char* colour, int slot) {
    return std::string("r340:") + colour + ":storage" + std::to_string(slot + 1);
}

inline std::string FillLedName(int index) { return "r340:green:l" + std::to_string(index); }

// After a fresh device tree every LED file is off; the manager's view of its
// LEDs must say so too.
inline void ResetLedManager() {
    const auto manager = LedManager::Instance();
    LedSnapshot dark;
    dark.fill.assign(manager->FillLedCount(), kLedOff);
    dark.slots.assign(manager->SlotCount(), {kLedOff, kLedOff});
    manager->ApplySnapshot(dark);
}

}  // namespace vorn::testing
