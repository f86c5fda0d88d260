#pragma once
// The storage slots of a simulated board as a test looks at them: the state
// the media daemon last wrote for a slot into "storage_state" of
// "storage_list", and whether a mount point is mounted.

#include <fstream>
#include <string>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/paths.h"
#include "common/storage_slots.h"
#include "common/testing/board_root.h"

namespace vorn::test {

// What SlotState gives for a row it cannot read: no state of the system.
inline constexpr int kUnreadableSlotState = STORAGE_STATE_UNKNOWN - 1;

// The slot's state as "storage_list" in config.db holds it.
inline int SlotState(int slot) {
    const std::string state = Sql(kConfigDatabasePath, "SELECT storage_state FROM storage_list WHERE storage_slot_id=" +
                                                           std::to_string(slot) + ";");
    try {
        std::size_t parsed = 0;
        const int value = std::stoi(state, &parsed);
        return parsed == state.size() ? value : kUnreadableSlotState;
    } catch (...) {
        return kUnreadableSlotState;
    }
}

// Whether `path`, a path on this machine, is a mount point now.
inline bool Mounted(const std::string& path) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);) {
        if (point == path) return true;
    }
    return false;
}

// Whether the slot's medium is mounted on the slot's mount point.
inline bool SlotMounted(STORAGE_SLOT_ID_LIST slot) { return Mounted(GetStorageSlotPath(slot)); }

}  // namespace vorn::test
