#pragma once
// The mount work of a storage slot: what the mount table says about a mount
// path, the check-and-mount of a data partition, and the unmounts. Paths are
// the board's (already under the root prefix); every path reaches the shell
// quoted.

#include <string>

namespace vorn {

enum MountState : int {
    MOUNT_STATE_NONE = 0,        // nothing is mounted there
    MOUNT_STATE_READ_WRITE = 1,
    MOUNT_STATE_READ_ONLY = 2,
    MOUNT_STATE_OTHER = 3,       // mounted, neither rw nor ro
};

// The board's mount table ("/proc/mounts" under the root prefix).
std::string MountTablePath();

// How mountPath is mounted, from the first entry of the mount table whose
// mount point is mountPath (octal escapes of the table decoded); NONE when
// there is none or the table cannot be read.
MountState GetMountState(const std::string& mountPath);

// True at once when nothing is mounted at mountPath; otherwise flushes the
// file system ("sync -f") and unmounts it. A failing command is logged and
// gives false.
bool UnmountPath(const std::string& mountPath);

// For a medium that is gone: UnmountPath, and when that fails a lazy unmount
// ("umount -l"), so that the stale mount cannot be taken for the next
// medium. True when nothing is mounted at mountPath afterwards.
bool DetachPath(const std::string& mountPath);

// The board's device file of a partition: "/dev/" + partition, rooted.
std::string PartitionDevicePath(const std::string& partition);

// True when something is mounted at mountPath from another device than the
// partition's device file names now: the medium was taken out and put back,
// and came in on a new device while the old mount stayed.
bool MountedFromAnotherDevice(const std::string& mountPath, const std::string& partition);

// The device (its path) of a live ext4 file system with the partition's
// file-system UUID, other than the partition's own device: the same file
// system still mounted through another device, perhaps detached lazily
// with files open on it. Empty when there is none or the UUID cannot be read.
std::string FileSystemLiveElsewhere(const std::string& partition);

enum CheckAndMountResult : int {
    CHECK_AND_MOUNT_READ_WRITE = 1,  // checked and mounted read-write (or found so)
    CHECK_AND_MOUNT_READ_ONLY = 2,   // found mounted read-only, left so
    CHECK_AND_MOUNT_FAILED = 3,
};

// Leaves the partition checked (e2fsck -y; exit 0 or 1) and mounted
// read-write with discard at mountPath. An existing read-write or read-only
// mount is kept; any other is unmounted first. The partition must exist under
// the device's sysfs directory, and its file system must not be live through
// another device (FileSystemLiveElsewhere; it is given 10 s to go). Failures
// are logged.
CheckAndMountResult CheckAndMount(const std::string& mountPath, const std::string& deviceDirectory,
                                  const std::string& partition);

}  // namespace vorn
