#pragma once
// The SD card slots (0 and 1): the card is found under the slot's MMC host
// directory in sysfs, its data partition is the block device's first
// partition, its identity is its CID, and its password lives in the card,
// driven through the card's "lock" and "unlock_retry" attributes.

#include <string>

#include "media/storage/lockable_storage.h"

namespace vorn {

class StorageSD : public virtual Storage {
public:
    std::string GetPartition() override;  // "mmcblk0p1"
    std::string GetDevice() override;     // .../block/mmcblk0, "" without a card
    std::string GetCID() override;        // first word of the card's "cid"
    int GetTemperature(bool refresh) override;  // not available: raises

protected:
    StorageSD() : Storage(STORAGE_SLOT_NONE) {}
    std::string HostDirectory() const;
};

class StorageLockSD : public LockableStorage, public StorageSD {
public:
    explicit StorageLockSD(STORAGE_SLOT_ID_LIST slot);

    std::string GetLockDevice() override;  // the card's directory (beside "cid")
    void SetPassword(const std::string& password) override;    // "setpw" + password
    void ClearPassword(const std::string& password) override;  // "clrpw" + password
    bool Unlock(const std::string& password) override;         // "unlock" + password
    void Reprobe() override;                                   // "1" to "unlock_retry"
    void Erase() override;                                     // "erase"
    // "locked"; or "unlocked" with a probe: a card that accepts a password
    // and its removal has none of its own.
    LOCK_STATE GetLockState() override;

private:
    void WriteLockCommand(const std::string& command, const std::string& password);
};

}  // namespace vorn
