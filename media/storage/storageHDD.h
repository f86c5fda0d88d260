#pragma once
// The hard-disk slot (2): the SATA disk under the slot's SCSI host in sysfs,
// its identity from "hdparm -I" (model and serial number), its password
// through the ATA security commands of hdparm, re-detection through the SCSI
// layer, and its temperature from hddtemp. Passwords reach hdparm as one
// quoted argument and never appear in a log line or an error text.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "media/storage/lockable_storage.h"

namespace vorn {

// The lock state of the disk from the output of "hdparm -I": the four lines
// after "Security:" (master revision, supported, enabled, locked). Raises the
// error triple when the block is missing, short or says "not supported".
int ParseHdparmSecurity(const std::string& output, const std::string& where);
// "<model> <serial>" from the output of "hdparm -I", each trimmed.
std::string ParseHdparmIdentity(const std::string& output);

// One reading of the temperature thread for a disk slot: GetTemperature(true),
// logged with OK_TEMPERATURE_HDD, and with HIGHT_TEMPERATURE_HDD as well
// above 80 degrees. False (nothing logged) when the slot could not be read.
bool ReportDiskTemperature(Storage& storage);

class StorageHDD : public virtual Storage {
public:
    std::string GetPartition() override;  // "sda1"
    std::string GetDevice() override;     // .../block/sda, "" without a disk
    std::string GetCID() override;        // "<model> <serial>", "" on any failure
    // With refresh: measures with hddtemp (not while formatting; up to 5 s);
    // the last value otherwise, at once even while a measurement runs (the
    // bus loop answers "temperature" from it). Raises when no value is known.
    int GetTemperature(bool refresh) override;

protected:
    StorageHDD() : Storage(STORAGE_SLOT_NONE) {}
    std::string DiskName();  // "sda"

private:
    int MeasureTemperature(const std::string& where);

    std::mutex measureMutex_;             // one hddtemp at a time
    std::atomic<int> temperature_{-273};  // -273: no value
};

class StorageLockHDD : public LockableStorage, public StorageHDD {
public:
    explicit StorageLockHDD(STORAGE_SLOT_ID_LIST slot = STORAGE_SLOT_HDD);

    std::string GetLockDevice() override;  // the disk's block-device directory
    void SetPassword(const std::string& password) override;
    void ClearPassword(const std::string& password) override;
    bool Unlock(const std::string& password) override;
    void Reprobe() override;
    void Erase() override;
    LOCK_STATE GetLockState() override;

    // The pause between removing the disk and rescanning the host (1 s).
    void SetReprobePause(std::chrono::milliseconds pause);

private:
    std::chrono::milliseconds reprobePause_{1000};
};

}  // namespace vorn
