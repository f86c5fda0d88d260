#pragma once
// The password policy every slot of the device follows: the system records
// only onto media that carry a password, keeps the password of each known
// medium (storage_passwords.h), unlocks a locked medium with it, gives a
// medium it formats a password of its own and refuses a medium without one.
// The medium's side (lock state, set/clear/unlock, erase, re-detection) is
// the subclass's: SD cards through sysfs (storageSD.h), the disk through the
// ATA security commands (storageHDD.h).

#include <string>

#include "media/storage/storage.h"

namespace vorn {

class LockableStorage : public virtual Storage {
public:
    enum LOCK_STATE : int {
        LOCK_STATE_LOCKED = 0,       // the medium is locked
        LOCK_STATE_UNLOCKED = 1,     // a password is set and the medium is unlocked
        LOCK_STATE_NO_PASSWORD = 2,  // no password is set
    };

    // Unlocks with the stored password (then re-detects), finishes a
    // format in state 7 with a new password, refuses a medium without one
    // (state 6) or a locked one without a usable stored password (state 5),
    // and otherwise runs the common initialisation. A slot already working is
    // left alone unless its medium is gone or was changed.
    bool Init() override;
    // Formats with or without a password, as the medium's lock state allows.
    bool EndFormat(const std::string& description, bool withPassword) override;

    // --- the medium's side
    virtual std::string GetLockDevice() = 0;  // sysfs directory of the lockable device
    virtual void SetPassword(const std::string& password) = 0;
    virtual void ClearPassword(const std::string& password) = 0;
    virtual bool Unlock(const std::string& password) = 0;
    virtual void Reprobe() = 0;  // make the kernel detect the medium again
    virtual void Erase() = 0;    // erase the medium (its password goes too)
    virtual LOCK_STATE GetLockState() = 0;

    // The stored password row of the record's medium.
    void DeletePassword();
    void SavePassword(const std::string& password);

protected:
    LockableStorage() : Storage(STORAGE_SLOT_NONE) {}  // the most derived class builds Storage

private:
    bool UnlockWithStoredPassword(const std::string& cid);
    // The steps of EndFormat: false, after logging, when one failed (the
    // caller enters the failure state); what they raise passes.
    bool FormatMedium(const std::string& description, bool withPassword);
};

}  // namespace vorn
