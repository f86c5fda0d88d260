/*
 * Joins a storage.db name to a mount path only for a known slot, a name in the recorder's form and
 * a regular file; lstat keeps a symbolic link from passing.
 */
#include "common/recorded_files.h"

#include <sys/stat.h>

#include "common/constants.h"

std::string RecordedFilePath(const std::string& mountPath, const std::string& name) {
    bool isSlot = false;
    for (const auto& slot : StorageSlotTable) isSlot = isSlot || slot.mountPath == mountPath;
    if (!isSlot || !vorn::IsRecordedFileName(name)) return {};
    const std::string path = mountPath + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return path;
}
