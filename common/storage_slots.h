#pragma once
// The storage slots and their states as every daemon names them: the media
// daemon keeps the states, writes them to "storage_state" of "storage_list",
// and the other daemons read them back from there.

#include "common/constants.h"

namespace vorn {

// A storage slot number; 3 stands for no slot.
enum STORAGE_SLOT_ID_LIST : int {
    STORAGE_SLOT_SD1 = 0,
    STORAGE_SLOT_SD2 = 1,
    STORAGE_SLOT_HDD = 2,
    STORAGE_SLOT_NONE = 3,
};
static_assert(STORAGE_SLOT_NONE == kStorageSlotCount, "the slot after the last one is no slot");

// The state of a slot, mirrored in "storage_state" of "storage_list". Values
// outside -1..12 may be stored; they set no LED and log nothing.
enum STORAGE_STATE_LIST : int {
    STORAGE_STATE_UNKNOWN = -1,
    STORAGE_STATE_EMPTY = 0,
    STORAGE_STATE_READ_ONLY = 1,
    STORAGE_STATE_READY = 2,
    STORAGE_STATE_RECORDING = 3,
    STORAGE_STATE_BUSY = 4,
    STORAGE_STATE_LOCKED = 5,
    STORAGE_STATE_NO_PASSWORD = 6,
    STORAGE_STATE_FORMATTING = 7,
    STORAGE_STATE_FULL = 8,
    STORAGE_STATE_BLOCKED = 9,
    STORAGE_STATE_FAILURE = 10,
    STORAGE_STATE_FSCK = 11,
    STORAGE_STATE_ERROR = 12,
};

}  // namespace vorn
