// A test's private mount namespace must not hold the media of tests running
// beside it: their slots unmount and format loop devices the namespace
// would otherwise keep busy.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/testing/private_mount_namespace.h"
#include "common/system_exec.h"
#include "storage_board.h"

namespace vorn {
namespace {

using testing::Shell;

// A child process that enters its own mount namespace and stays there until
// the test lets it go.
class NamespaceHolder {
public:
    NamespaceHolder() {
        if (pipe(ready_) != 0 || pipe(release_) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(release_[1]);
            ::EnterOwnMountNamespace();
            char byte = 1;
            (void)!write(ready_[1], &byte, 1);
            (void)!read(release_[0], &byte, 1);
            _exit(0);
        }
        close(release_[0]);
        char byte = 0;
        (void)!read(ready_[0], &byte, 1);
    }
    ~NamespaceHolder() {
        close(release_[1]);
        waitpid(pid_, nullptr, 0);
        for (int fd : ready_) close(fd);
    }

private:
    int ready_[2]{-1, -1};
    int release_[2]{-1, -1};
    pid_t pid_ = -1;
};

TEST(PrivateMountNamespace, HoldsNoLoopDeviceOfAnotherTest) {
    ASSERT_EQ(::geteuid(), 0u) << "loop devices need root";
    const std::string directory = std::string(VORN_BINARY_DIR) + "/test-roots/mount-namespace";
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory + "/mnt");
    const std::string image = directory + "/medium.img";
    Shell("truncate -s 16M " + ShellQuote(image) + " && mkfs.ext4 -q -F " + ShellQuote(image));
    std::string device = Shell("losetup -f --show " + ShellQuote(image));
    device.erase(device.find_last_not_of('\n') + 1);
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
    struct Detach {
        std::string device, mount;
        ~Detach() {
            umount2(mount.c_str(), MNT_DETACH);
            std::system(("losetup -d " + ShellQuote(device)).c_str());
        }
    } detach{device, directory + "/mnt"};
    ASSERT_EQ(mount(device.c_str(), (directory + "/mnt").c_str(), "ext4", 0, nullptr), 0);

    {
        // Another test enters its namespace while this medium is mounted.
        NamespaceHolder other;
        ASSERT_EQ(umount2((directory + "/mnt").c_str(), 0), 0);
        // The slot formats its medium as the board's script does.
        EXPECT_EQ(std::system(("mkfs.ext4 -q -F " + ShellQuote(device) + " 2>/dev/null").c_str()), 0)
            << "the other namespace still holds " << device;
    }
}

}  // namespace
}  // namespace vorn
