#pragma once
// Foreign files on a mounted test medium (files no row names), with its room
// counted as the daemons count it: the blocks free to the super-user
// (f_bfree). ext4 keeps a few of those even from the super-user (its
// reserved clusters, /sys/fs/ext4/<device>/reserved_clusters), so the room a
// super-user's write may still take is f_bfree less those.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/unique_fd.h"

namespace vorn::test {

// Blocks free to the super-user on the medium of `path`, in bytes
// (f_bfree × f_frsize).
inline uint64_t FreeToSuperUser(const std::string& path) {
    struct statvfs medium {};
    if (::statvfs(path.c_str(), &medium) != 0) throw std::runtime_error("statvfs " + path);
    return static_cast<uint64_t>(medium.f_bfree) * medium.f_frsize;
}

// Bytes of the free blocks that ext4 keeps even from the super-user on the
// medium of `path` (0 for another file system).
inline uint64_t KeptByTheFileSystem(const std::string& path) {
    struct stat file {};
    struct statvfs medium {};
    if (::stat(path.c_str(), &file) != 0 || ::statvfs(path.c_str(), &medium) != 0) {
        throw std::runtime_error("stat " + path);
    }
    std::error_code error;
    const std::filesystem::path device = std::filesystem::canonical(
        "/sys/dev/block/" + std::to_string(major(file.st_dev)) + ":" + std::to_string(minor(file.st_dev)), error);
    if (error) return 0;
    std::ifstream clusters("/sys/fs/ext4/" + device.filename().string() + "/reserved_clusters");
    uint64_t count = 0;
    if (!(clusters >> count)) return 0;
    return count * medium.f_frsize;  // one block a cluster without bigalloc
}

// What a super-user's write may still take on the medium of `path`.
inline uint64_t RoomForTheSuperUser(const std::string& path) {
    const uint64_t free = FreeToSuperUser(path);
    const uint64_t kept = KeptByTheFileSystem(path);
    return free > kept ? free - kept : 0;
}

// Files in `directory` (made if missing) that leave about `room` bytes a
// super-user's write may still take: allocated in steps, since the file
// system's own bookkeeping takes blocks beside them. With no room asked, the
// last blocks are taken one by one until the medium refuses one.
inline void FillLeaving(const std::string& directory, uint64_t room) {
    std::filesystem::create_directories(directory);
    const auto allocate = [&](int step, uint64_t bytes) {
        const std::string path = directory + "/foreign-" + std::to_string(step);
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!file.IsOpen()) throw std::runtime_error("cannot create " + path);
        return ::fallocate(file.Get(), 0, 0, static_cast<off_t>(bytes)) == 0;
    };
    int step = 0;
    for (;; ++step) {
        const uint64_t left = RoomForTheSuperUser(directory);
        if (left < room + (64 << 10)) break;
        if (!allocate(step, (left - room) / 16 * 15)) break;
    }
    if (room > 0) return;
    struct statvfs medium {};
    if (::statvfs(directory.c_str(), &medium) != 0) throw std::runtime_error("statvfs " + directory);
    const std::string path = directory + "/foreign-" + std::to_string(step + 1);
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!file.IsOpen()) throw std::runtime_error("cannot create " + path);
    for (off_t end = 0; ::fallocate(file.Get(), 0, end, static_cast<off_t>(medium.f_frsize)) == 0;) {
        end += static_cast<off_t>(medium.f_frsize);
    }
}

}  // namespace vorn::test
