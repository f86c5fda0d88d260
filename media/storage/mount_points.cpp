#include "media/storage/mount_points.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/common_function.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/program_exec.h"

namespace vorn {
namespace {

struct MountEntry {
    std::string mountPoint;
    std::vector<std::string> options;
};

// The mount table escapes blank, tab, newline and backslash as \ooo.
std::string DecodeMountField(const std::string& field) {
    std::string decoded;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                decoded += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        decoded += field[i];
    }
    return decoded;
}

bool FindMountEntry(const std::string& mountPath, MountEntry& found) {
    std::ifstream table(MountTablePath());
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string source, point, type, options;
        if (!(fields >> source >> point >> type >> options)) continue;
        if (DecodeMountField(point) != mountPath) continue;
        found.mountPoint = mountPath;
        found.options.clear();
        std::istringstream list(options);
        std::string option;
        while (std::getline(list, option, ',')) found.options.push_back(option);
        return true;
    }
    return false;
}

bool RunLogged(const std::vector<std::string>& command, const std::vector<int>& accepted) {
    try {
        ExecProgram(command, accepted);
        return true;
    } catch (...) {
        ExceptionHandler(true);
        return false;
    }
}

}  // namespace

std::string MountTablePath() { return RootPath("/proc/mounts"); }

MountState GetMountState(const std::string& mountPath) {
    MountEntry entry;
    if (!FindMountEntry(mountPath, entry)) return MOUNT_STATE_NONE;
    for (const std::string& option : entry.options) {
        if (option == "rw") return MOUNT_STATE_READ_WRITE;
    }
    for (const std::string& option : entry.options) {
        if (option == "ro") return MOUNT_STATE_READ_ONLY;
    }
    return MOUNT_STATE_OTHER;
}

bool UnmountPath(const std::string& mountPath) {
    if (GetMountState(mountPath) == MOUNT_STATE_NONE) return true;
    return RunLogged({"sync", "-f", mountPath + "/."}, {0}) && RunLogged({"umount", mountPath}, {0});
}

bool DetachPath(const std::string& mountPath) {
    if (UnmountPath(mountPath)) return true;
    RunLogged({"umount", "-l", mountPath}, {0});
    return GetMountState(mountPath) == MOUNT_STATE_NONE;
}

std::string PartitionDevicePath(const std::string& partition) { return RootPath("/dev/" + partition); }

CheckAndMountResult CheckAndMount(const std::string& mountPath, const std::string& deviceDirectory,
                                  const std::string& partition) {
    switch (GetMountState(mountPath)) {
        case MOUNT_STATE_READ_WRITE:
            return CHECK_AND_MOUNT_READ_WRITE;
        case MOUNT_STATE_READ_ONLY:
            return CHECK_AND_MOUNT_READ_ONLY;
        case MOUNT_STATE_OTHER:
            UnmountPath(mountPath);
            break;
        case MOUNT_STATE_NONE:
            break;
    }
    if (::mkdir(mountPath.c_str(), 0700) != 0 && errno != EEXIST) return CHECK_AND_MOUNT_FAILED;
    if (!FileExists(deviceDirectory + "/" + partition)) return CHECK_AND_MOUNT_FAILED;

    const std::string device = PartitionDevicePath(partition);
    if (!RunLogged({"e2fsck", "-y", device}, {0, 1})) return CHECK_AND_MOUNT_FAILED;
    if (!RunLogged({"mount", "-t", "ext4", "-o", "rw,discard", device, mountPath}, {0})) {
        return CHECK_AND_MOUNT_FAILED;
    }
    return CHECK_AND_MOUNT_READ_WRITE;
}

}  // namespace vorn
