/*
 * Reads the board's mount table and runs the shell tools that check, mount and unmount a slot's
 * partition. Mount state comes from the first table entry whose decoded mount point matches, and
 * each unmount or mount step consults it first. Before a check and mount, the partition's ext
 * superblock UUID is compared with those of the other devices under /sys/fs/ext4, so one file
 * system is not mounted through two devices at once. Failed commands are logged and become false
 * or a failed result.
 */
#include "media/storage/mount_points.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/common_function.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/program_exec.h"
#include "common/unique_fd.h"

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
        // Needs three characters after the backslash and decodes only three octal digits, e.g.
        // /mnt/my\040card becomes "/mnt/my card"; any other backslash is kept as it stands.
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
        // Lines with fewer than four fields are skipped; an unreadable table gives no lines and so
        // false.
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
        // Any exception from ExecProgram is logged and turned into false, so callers need no
        // handler of their own.
        ExecProgram(command, accepted);
        return true;
    } catch (...) {
        ExceptionHandler(true);
        return false;
    }
}

// The file-system UUID in an ext2/3/4 superblock (1024 bytes in; its magic
// 0xEF53 at 0x38, the UUID at 0x68).
using FileSystemUuid = std::array<unsigned char, 16>;

// How long a mount waits for its file system to go from another device.
constexpr int kLiveElsewhereWaits = 20;
constexpr std::chrono::milliseconds kLiveElsewherePause{500};

std::optional<FileSystemUuid> ReadExtUuid(const std::string& device) {
    const UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen()) return std::nullopt;
    unsigned char block[0x78] = {};
    const ssize_t got = ::pread(fd.Get(), block, sizeof block, 1024);
    // The magic is stored little-endian, so 0xEF53 reads as 0x53 then 0xEF; a short read or
    // another magic gives no UUID.
    if (got != static_cast<ssize_t>(sizeof block) || block[0x38] != 0x53 || block[0x39] != 0xEF) return std::nullopt;
    FileSystemUuid uuid;
    std::copy(block + 0x68, block + 0x78, uuid.begin());
    return uuid;
}

}  // namespace

std::string MountTablePath() { return RootPath("/proc/mounts"); }

MountState GetMountState(const std::string& mountPath) {
    MountEntry entry;
    if (!FindMountEntry(mountPath, entry)) return MOUNT_STATE_NONE;
    // rw is looked for among all options before ro, so an entry listing both counts as read-write.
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
    // The && skips the unmount when the flush fails; each failure is logged.
    return RunLogged({"sync", "-f", mountPath + "/."}, {0}) && RunLogged({"umount", mountPath}, {0});
}

bool DetachPath(const std::string& mountPath) {
    if (UnmountPath(mountPath)) return true;
    // The lazy unmount's own result is ignored; only the mount table afterwards decides.
    RunLogged({"umount", "-l", mountPath}, {0});
    return GetMountState(mountPath) == MOUNT_STATE_NONE;
}

std::string PartitionDevicePath(const std::string& partition) { return RootPath("/dev/" + partition); }

bool MountedFromAnotherDevice(const std::string& mountPath, const std::string& partition) {
    if (GetMountState(mountPath) == MOUNT_STATE_NONE) return false;
    struct stat mounted {};
    struct stat node {};
    if (::stat(mountPath.c_str(), &mounted) != 0 || ::stat(PartitionDevicePath(partition).c_str(), &node) != 0) {
        return false;
    }
    // st_dev of the mount point is the mounted file system's device, st_rdev the number the block
    // node names; a node that is no block device gives false.
    return S_ISBLK(node.st_mode) && mounted.st_dev != node.st_rdev;
}

std::string FileSystemLiveElsewhere(const std::string& partition) {
    std::error_code error;
    // The kernel's device names sit beside the device file the link names.
    const std::filesystem::path own = std::filesystem::canonical(PartitionDevicePath(partition), error);
    if (error) return "";
    const std::optional<FileSystemUuid> uuid = ReadExtUuid(own);
    if (!uuid) return "";
    for (const auto& entry : std::filesystem::directory_iterator(RootPath("/sys/fs/ext4"), error)) {
        const std::string name = entry.path().filename();
        // Skips the own device and non-directories; an unreadable sysfs directory ends the loop at
        // once with no entry.
        if (name == own.filename() || !entry.is_directory(error)) continue;
        const std::string device = (own.parent_path() / name).string();
        // A device whose superblock cannot be read gives nullopt, which never equals the read
        // UUID.
        if (ReadExtUuid(device) == uuid) return device;
    }
    return "";
}

CheckAndMountResult CheckAndMount(const std::string& mountPath, const std::string& deviceDirectory,
                                  const std::string& partition) {
    switch (GetMountState(mountPath)) {
        case MOUNT_STATE_READ_WRITE:
            return CHECK_AND_MOUNT_READ_WRITE;
        case MOUNT_STATE_READ_ONLY:
            return CHECK_AND_MOUNT_READ_ONLY;
        case MOUNT_STATE_OTHER:
            // Its result is not checked; the steps below run either way.
            UnmountPath(mountPath);
            break;
        case MOUNT_STATE_NONE:
            break;
    }
    if (::mkdir(mountPath.c_str(), 0700) != 0 && errno != EEXIST) return CHECK_AND_MOUNT_FAILED;
    if (!FileExists(deviceDirectory + "/" + partition)) return CHECK_AND_MOUNT_FAILED;

    const std::string device = PartitionDevicePath(partition);
    // A second mount through another device would write the file system
    // beside the one still alive; even its check would. What still held the
    // old mount (a chunk ending, a playback winding down) is given a moment.
    std::string live = FileSystemLiveElsewhere(partition);
    // At most 20 waits of 500 ms, 10 s in all, while another device still carries the file system.
    for (int wait = 0; !live.empty() && wait < kLiveElsewhereWaits; ++wait) {
        std::this_thread::sleep_for(kLiveElsewherePause);
        live = FileSystemLiveElsewhere(partition);
    }
    if (!live.empty()) {
        LogEvent(LOG_ERR, SOURCE_STORAGE, STORAGE_FAILURE,
                 "The file system of " + device + " is still mounted from " + live + ": not mounted again");
        return CHECK_AND_MOUNT_FAILED;
    }
    // e2fsck exits 0 when nothing was wrong and 1 when it corrected errors; both let the mount go
    // on.
    if (!RunLogged({"e2fsck", "-y", device}, {0, 1})) return CHECK_AND_MOUNT_FAILED;
    if (!RunLogged({"mount", "-t", "ext4", "-o", "rw,discard", device, mountPath}, {0})) {
        return CHECK_AND_MOUNT_FAILED;
    }
    return CHECK_AND_MOUNT_READ_WRITE;
}

}  // namespace vorn
