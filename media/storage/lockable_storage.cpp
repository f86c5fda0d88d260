#include "media/storage/lockable_storage.h"

#include <optional>

#include "common/errors.h"
#include "common/logging.h"
#include "media/storage/mount_points.h"
#include "media/storage/storage_passwords.h"

namespace vorn {
namespace {

constexpr int kNotice = 5;
constexpr int kError = 3;

bool IsWorkingState(STORAGE_STATE_LIST state) {
    switch (state) {
        case STORAGE_STATE_UNKNOWN:
        case STORAGE_STATE_EMPTY:
        case STORAGE_STATE_LOCKED:
        case STORAGE_STATE_NO_PASSWORD:
        case STORAGE_STATE_FORMATTING:
        case STORAGE_STATE_FAILURE:
            return false;
        default:
            return true;  // 1, 2, 3, 4, 8, 9, 11, 12 and anything outside the list
    }
}

StoragePasswordRow PasswordRow(const StorageParams& params, const std::string& password) {
    return {params.cid, password, params.description, params.space.total};
}

}  // namespace

// A stored password the medium refuses is an unlock error like a missing
// one, not a failure of the slot. Nothing of the password is logged.
bool LockableStorage::UnlockWithStoredPassword(const std::string& cid) {
    const std::optional<std::string> stored = StoragePasswords().Find(cid);
    if (!stored) return false;
    try {
        return Unlock(*stored);
    } catch (...) {
        ExceptionHandler(true);
        return false;
    }
}

void LockableStorage::DeletePassword() { StoragePasswords().Delete(GetParams().cid); }

void LockableStorage::SavePassword(const std::string& password) {
    StoragePasswords().Save(PasswordRow(GetParams(), password));
}

bool LockableStorage::Init() {
    while (true) {
        PauseBeforeAttempt();
        const StorageParams expected = GetParams();
        StorageParams wanted = expected;
        if (!expected.enabled) {
            if (expected.state == STORAGE_STATE_UNKNOWN) SetState(STORAGE_STATE_EMPTY);
            return false;
        }
        if (IsWorkingState(expected.state)) {
            // A presence event for a slot that works: the medium may have been
            // pulled out or changed, and must then leave the slot at once.
            if (DropVanishedMedium()) continue;
            LogEvent(kNotice, SOURCE_STORAGE, OK, GetName() + ": already initialized");
            return true;
        }
        const auto fail = [&](const std::string& text, STORAGE_STATE_LIST state) {
            return CommitFailure(expected, wanted, text, state);
        };
        try {
            wanted.cid = ReadCID();
            if (wanted.cid.empty()) {
                if (fail("empty", STORAGE_STATE_EMPTY)) return false;
                continue;
            }
            if (HoldsMediumUnmounted(wanted.cid)) {
                LogEvent(kNotice, SOURCE_STORAGE, OK_STORAGE_EMPTY, GetName() + ": unmounted by the operator");
                return false;
            }
            std::optional<std::string> newPassword;
            if (expected.state == STORAGE_STATE_FORMATTING) {
                wanted.device = GetDevice();
                if (wanted.device.empty()) {
                    if (fail("path to storage error", STORAGE_STATE_FAILURE)) return false;
                    continue;
                }
                if (!CreateFileSystem(wanted.device, wanted.description, true)) {
                    if (fail("failed to create filesystem", STORAGE_STATE_FAILURE)) return false;
                    continue;
                }
                newPassword = MakeStoragePassword(wanted.cid);
                // Stored before the medium gets it: a step failing after the
                // medium is locked must not leave its password unknown.
                StoragePasswords().Save(PasswordRow(wanted, *newPassword));
                SetPassword(*newPassword);
            }
            switch (GetLockState()) {
                case LOCK_STATE_LOCKED:
                    if (UnlockWithStoredPassword(wanted.cid)) {
                        Reprobe();  // the re-detected medium comes through here again
                        return true;
                    }
                    if (fail("unlock error", STORAGE_STATE_LOCKED)) return false;
                    continue;
                case LOCK_STATE_NO_PASSWORD:
                    if (fail("password is not set", STORAGE_STATE_NO_PASSWORD)) return false;
                    continue;
                case LOCK_STATE_UNLOCKED:
                    // The row is saved again with the space the medium now reports.
                    if (Storage::Init() && newPassword) SavePassword(*newPassword);
                    return true;
            }
        } catch (...) {
            ExceptionHandler(true);
            if (fail("", STORAGE_STATE_FAILURE)) return false;
        }
    }
}

bool LockableStorage::EndFormat(const std::string& description, bool withPassword) {
    AllowMount();
    // Whatever stops the format, its end says so: failed (10), in memory
    // and in the slot's row alike, and the medium may be formatted again.
    try {
        if (FormatMedium(description, withPassword)) return true;
    } catch (...) {
        ExceptionHandler(true);
    }
    SetState(STORAGE_STATE_FAILURE);
    return false;
}

bool LockableStorage::FormatMedium(const std::string& description, bool withPassword) {
    while (true) {
        PauseBeforeAttempt();
        const StorageParams expected = GetParams();
        StorageParams wanted = expected;
        wanted.state = STORAGE_STATE_FORMATTING;
        wanted.description = description;
        wanted.space.total = 0;
        wanted.space.free = 0;
        wanted.reserve = 0;
        if (CommitParams(expected, wanted)) break;
    }
    const auto failed = [this](const std::string& text) {
        LogEvent(kError, SOURCE_STORAGE, STORAGE_FAILURE, "Format storage " + GetName() + ": " + text);
        return false;
    };
    if (!UnmountPath(GetMountPath())) return failed("failed to umount");

    const LOCK_STATE lockState = GetLockState();
    if (lockState == LOCK_STATE_LOCKED) {
        Erase();
        if (!withPassword) SetState(STORAGE_STATE_NO_PASSWORD);
        DeletePassword();
        Reprobe();
        return true;
    }
    if (lockState == LOCK_STATE_NO_PASSWORD && withPassword) {
        DeletePassword();
        Init();  // finds state 7 and finishes with a new password
        return true;
    }
    if (!CreateFileSystem(GetDevice(), description, withPassword)) return failed("failed to create filesystem");
    if (lockState == LOCK_STATE_UNLOCKED && withPassword) {
        Storage::Init();  // the medium keeps its password
        return true;
    }
    if (lockState == LOCK_STATE_UNLOCKED) {
        const std::optional<std::string> stored = StoragePasswords().Find(GetParams().cid);
        if (!stored) return failed("the password of the medium is not known");
        ClearPassword(*stored);
    }
    SetState(STORAGE_STATE_NO_PASSWORD);
    DeletePassword();
    Reprobe();
    return true;
}

}  // namespace vorn
