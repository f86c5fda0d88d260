#pragma once
// A board for the archive and export commands: the disk slot holds a real
// ext4 medium (a sparse image on a loop device, mounted in the test's own
// mount namespace, so the mount ends with the test) with a storage.db and
// chunks recorded by real encoders; the SD card slots are empty. helmd runs
// on the board and sees the medium.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "../helmd_fixture.h"
#include "common/testing/private_mount_namespace.h"
#include "storage_fixture.h"

namespace helmd_test {

inline constexpr int kDiskSlot = 2;
inline constexpr int kEmptySlot = 1;
// 2023-11-14 22:13:20 UTC.
inline constexpr long long kBaseTime = 1700000000;

// What the fixture records: one stream of a record channel.
inline vorn::fixture::RecordProfile VideoOnly() {
    vorn::fixture::RecordProfile profile;
    profile.audio = false;
    return profile;
}
inline vorn::fixture::RecordProfile AudioOnly(const std::string& codec) {
    vorn::fixture::RecordProfile profile;
    profile.video = false;
    profile.audio_codec = codec;
    return profile;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class ArchiveBoard : public HelmdSuite {
protected:
    // Lays out the board and mounts a fresh medium in the disk slot.
    static void PrepareBoard() {
        LayOutBoard();
        ::EnterOwnMountNamespace();
        const std::string image = RootPath("/images/hdd.img");
        std::filesystem::create_directories(RootPath("/images"));
        const std::string command = "truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image +
                                    "' && mount -o loop '" + image + "' '" + DiskPath() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot mount the disk image");
        GuardMount();
        slot_ = new vorn::fixture::SlotFixture(DiskPath());
    }

    static void TearDownTestSuite() {
        HelmdSuite::TearDownTestSuite();
        delete slot_;
        slot_ = nullptr;
        umount2(DiskPath().c_str(), MNT_DETACH);
        if (guardPipe_ >= 0) close(guardPipe_);
        if (guard_ > 0) waitpid(guard_, nullptr, 0);
        guardPipe_ = -1;
        guard_ = -1;
    }

    static std::string DiskPath() { return GetStorageSlotPath(kDiskSlot); }
    static bool Exists(const std::string& name) { return std::filesystem::exists(slot_->FilePath(name)); }

    // A command of the administrator.
    Variant Admin(MapVariant request) {
        request[kSession] = SessionFor("admin");
        return client_->Command(request);
    }
    static std::string Message(const Variant& reply) {
        return GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>();
    }

    static inline vorn::fixture::SlotFixture* slot_ = nullptr;

private:
    // A test that dies (a failed assertion in a fixture, a sanitizer abort)
    // may leave helmd running in the mount namespace, which would keep the
    // medium and its loop device busy. A guard process waits for this
    // process to end (the pipe's write end closes with it; no child started
    // later inherits it) and then detaches the mount, so the loop device
    // goes with the last open file.
    static void GuardMount() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        const std::string path = DiskPath();
        const pid_t guard = fork();
        if (guard == 0) {
            close(ends[1]);
            char byte;
            while (read(ends[0], &byte, 1) != 0) {
            }
            umount2(path.c_str(), MNT_DETACH);
            _exit(0);
        }
        close(ends[0]);
        guard_ = guard;
        guardPipe_ = ends[1];
    }

    static inline pid_t guard_ = -1;
    static inline int guardPipe_ = -1;
};

}  // namespace helmd_test
