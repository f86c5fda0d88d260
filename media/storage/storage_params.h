#pragma once
// The value record of one storage slot (which slot, enabled, state, space,
// medium identity and switch time), the LEDs and log lines of the slot
// states, and the space computation from the file system and the slot's
// recording database. Every read of a slot's record is a copy; every change
// goes through Storage (storage.h).

#include <cstdint>
#include <ctime>
#include <string>

#include "common/storage_slots.h"

namespace vorn {

// Byte counts of a slot: file-system size; free blocks, those kept for the
// super-user included (the daemons run as the super-user); finished
// unprotected chunks that stopped at or before the switch time; finished
// protected chunks.
struct StorageSpace {
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t reclaimable = 0;
    uint64_t blocked = 0;

    friend bool operator==(const StorageSpace&, const StorageSpace&) = default;
};

// The free space every recording slot keeps at least: room for one chunk of
// the longest duration (1800 s) on each of three channels at the highest
// video bit rate (3 Mbit/s), the richest audio format of the catalog and the
// densest video index, so that the chunks open while the slot is chosen
// cannot fill it. Every term is bytes per second times seconds:
//   3 x (1800 x (375000 + max audio byte rate + 5 x max frame rate) + 1)
// which is 2,263,815,003 bytes with the shipped catalogs.
uint64_t DefaultStorageMinimumReserve();
// The process-wide minimum reserve: the default above until set (a board
// with small media, or a test on small images, sets its own).
uint64_t StorageMinimumReserve();
void SetStorageMinimumReserve(uint64_t bytes);

// "SD1", "SD2", "HDD"; empty for a slot outside the table.
std::string GetStorageSlotName(STORAGE_SLOT_ID_LIST slot);
// The slot's mount path + "/storage.db".
std::string GetStorageDatabasePath(STORAGE_SLOT_ID_LIST slot);

// The sum of a chunk row's three file sizes over the selected rows, as one
// column expression ("total(chunk_audio_size)+...").
const std::string& ChunkSizeSumColumn();

struct StorageParams {
    StorageParams(STORAGE_SLOT_ID_LIST slot, std::string cid);

    STORAGE_SLOT_ID_LIST slot;
    int enabled = 0;  // "storage_slot_state" of the slot's row
    STORAGE_STATE_LIST state = STORAGE_STATE_UNKNOWN;
    StorageSpace space;
    uint64_t reserve = 0;
    std::string cid;          // the medium's identity
    std::string device;       // the medium's block-device directory in sysfs
    std::string description;  // the volume label of the data partition
    time_t switchTime = 0;    // only chunks stopped at or before it may be deleted

    // Enters a state: the slot's LED pair, the fill LEDs when recording
    // starts or stops, and one log line. Called under the slot mutex.
    void ChangeState(STORAGE_STATE_LIST newState);

    // True in the states that have space to account: 1, 2, 3, 8, 9.
    bool HasSpaces() const;

    // Total and free space and the reserve from statvfs of the mount path
    // alone (reclaimable and blocked stay). False, changing nothing, in a
    // state other than 1, 2, 3, 8, 9 or when statvfs fails.
    bool UpdateFreeSpace();

    // Recomputes space and reserve from statvfs of the mount path and the
    // two sums of the recording database at databasePath (0 and 0 when there
    // is no such file). False, changing nothing, in a state other than 1, 2,
    // 3, 8, 9 or when statvfs fails; database errors are raised.
    bool UpdateSpaces(const std::string& databasePath);

    // The first word of the data partition's volume label (e2label) becomes
    // the description; false, after logging, when the tool fails.
    bool ReadLabel(const std::string& partition);

    // Equal when state, space, cid, device, description and switch time are;
    // slot, enabled and reserve are not compared.
    friend bool operator==(const StorageParams& left, const StorageParams& right);
};

}  // namespace vorn
