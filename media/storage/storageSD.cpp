/*
 * Serves the SD slots through sysfs alone. The slot number selects a host directory; the first
 * "mmcblk?" and "cid" entries found there give the block device and the card's identity. The
 * directory holding "cid" is where the lock attributes live. Each password command is one write of
 * a command word plus the password to that directory's "lock" file, and the lock state is read
 * back from the same file.
 */
#include "media/storage/storageSD.h"

#include <fstream>
#include <sstream>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/system_exec.h"

namespace vorn {
namespace {

// The first line of find's answer (one card per slot).
std::string FirstFound(const std::string& directory, const std::string& pattern) {
    const std::string found = FindFile(directory, pattern);
    // Keeps the text before the first newline: one path, or "" when nothing matched.
    return found.substr(0, found.find('\n'));
}

std::string ParentDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The probe password a card without one accepts and gives back at once.
const char* const kProbePassword = "vazu";

}  // namespace

std::string StorageSD::HostDirectory() const {
    const auto slot = static_cast<std::size_t>(GetSlot());
    // A slot outside the table gives an empty host directory instead of an out-of-range read.
    return slot < StorageHostDirectories.size() ? StorageHostDirectories[slot] : "";
}

std::string StorageSD::GetDevice() { return FirstFound(HostDirectory(), "mmcblk?"); }

std::string StorageSD::GetPartition() { return Basename(GetDevice()) + "p1"; }

std::string StorageSD::GetCID() {
    try {
        const std::string path = FirstFound(HostDirectory(), "cid");
        std::ifstream file(path);
        std::string word;
        // A missing or empty cid file both give ""; only the first whitespace-delimited word is
        // returned.
        if (path.empty() || !(file >> word)) return "";
        return word;
    } catch (...) {
        return "";
    }
}

int StorageSD::GetTemperature(bool) { ThrowError(SOURCE_STORAGE, Variant(), WHERE); }

StorageLockSD::StorageLockSD(STORAGE_SLOT_ID_LIST slot) : Storage(slot) {}

std::string StorageLockSD::GetLockDevice() { return ParentDirectory(FirstFound(HostDirectory(), "cid")); }

void StorageLockSD::WriteLockCommand(const std::string& command, const std::string& password) {
    // The kernel's refusal comes back as std::system_error naming the path
    // and errno only, never what was written.
    WriteStringToFile(command + password, GetLockDevice() + "/lock");
}

void StorageLockSD::SetPassword(const std::string& password) { WriteLockCommand("setpw", password); }

void StorageLockSD::ClearPassword(const std::string& password) { WriteLockCommand("clrpw", password); }

bool StorageLockSD::Unlock(const std::string& password) {
    // Without a card directory or a block device there is nothing to unlock: false, and nothing is
    // written.
    if (GetLockDevice().empty() || GetDevice().empty()) return false;
    // A card that is already unlocked, or has no password, returns true without the password being
    // written.
    if (GetLockState() != LOCK_STATE_LOCKED) return true;
    WriteLockCommand("unlock", password);
    return true;
}

void StorageLockSD::Reprobe() { WriteStringToFile("1", GetLockDevice() + "/unlock_retry"); }

void StorageLockSD::Erase() { WriteLockCommand("erase", ""); }

LockableStorage::LOCK_STATE StorageLockSD::GetLockState() {
    const std::string where = WHERE;
    std::ifstream file(GetLockDevice() + "/lock");
    std::string line;
    if (!std::getline(file, line)) ThrowError(SOURCE_STORAGE, Variant(), where);
    if (line == "locked") return LOCK_STATE_LOCKED;
    if (line != "unlocked") ThrowError(SOURCE_STORAGE, Variant(), where);
    // An unlocked card is probed. When setting and then clearing the probe password both succeed,
    // the card had no password; a refused write means it has one.
    try {
        SetPassword(kProbePassword);
        ClearPassword(kProbePassword);
        return LOCK_STATE_NO_PASSWORD;
    } catch (...) {
        return LOCK_STATE_UNLOCKED;  // a card with a password of its own refuses a new one
    }
}

}  // namespace vorn
