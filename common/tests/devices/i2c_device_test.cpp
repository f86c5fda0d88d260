/*
 * Tests I2cDevice through a ScriptedI2cBackend, installed with ScopedI2cBackend, which records
 * every transfer and answers from scripted registers. A register read goes out as a write of the
 * register number followed by a separate read. Failures throw logic_error with the slave address
 * in decimal and must leave the bus unlocked. Handles on one bus take turns across threads, and
 * across processes through a flock on the bus path, while different buses do not block each other.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/constants.h"
#include "common/devices/i2c_device.h"
#include "common/testing/scripted_i2c_backend.h"
#include "common/testing/wait.h"
#include "common/tests/devices/device_tree.h"
#include "common/unique_fd.h"

// environ is handed to posix_spawnp so that flock runs with the test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Bytes = ScriptedI2cBackend::Bytes;
using Transfer = ScriptedI2cBackend::Transfer;

class I2cDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeFreshDeviceTree();
        // Address 0x48 on bus 1 answers two bytes at register 0x00 and one byte at 0x05. The
        // transfer and locking tests read these values.
        backend_->SetRegister(kI2cBus1Path, 0x48, 0x00, {0x12, 0x34});
        backend_->SetRegister(kI2cBus1Path, 0x48, 0x05, {0xAB});
    }

    // A handle on the same bus, taken on another thread, must be granted at
    // once: the bus is free.
    static void ExpectBusFree(const std::string& busPath) {
        // The open runs on another thread inside Finishes. A lock left held by an earlier failure
        // therefore fails the test instead of hanging it.
        EXPECT_TRUE(Finishes([busPath] { I2cDevice device(busPath, 0x48, true); })) << busPath << " stayed locked";
    }

    std::shared_ptr<ScriptedI2cBackend> backend_ = std::make_shared<ScriptedI2cBackend>();
    // Members are built in declaration order, so backend_ already exists when scoped_ installs it
    // for the whole test.
    ScopedI2cBackend scoped_{backend_};
};

TEST_F(I2cDeviceTest, TransfersReachTheDeviceAsSeparateTransactions) {
    {
        I2cDevice device(kI2cBus1Path, 0x48, false);
        EXPECT_EQ(device.ReadRegister8(0x05), 0xAB);
        EXPECT_EQ(device.ReadRegister16(0x00), (std::array<std::uint8_t, 2>{0x12, 0x34}));
        device.WriteRegister(0x07, 0x99);
        const std::uint8_t block[] = {0x7E, 1, 2, 3};
        device.Write(block, sizeof block);
    }
    const std::string bus = kI2cBus1Path;
    // Each register read is two transfers: the register number written, then the data read.
    // WriteRegister sends register and value as one transfer, and Write sends the block unchanged.
    // The backend then stores bytes after the first byte as that register's content, so 0x7E holds
    // 1, 2, 3.
    EXPECT_EQ(backend_->Transfers(), (std::vector<Transfer>{
                                         {bus, 0x48, true, {0x05}},
                                         {bus, 0x48, false, {0xAB}},
                                         {bus, 0x48, true, {0x00}},
                                         {bus, 0x48, false, {0x12, 0x34}},
                                         {bus, 0x48, true, {0x07, 0x99}},
                                         {bus, 0x48, true, {0x7E, 1, 2, 3}},
                                     }));
    EXPECT_EQ(backend_->Register(bus, 0x48, 0x07), Bytes{0x99});
    EXPECT_EQ(backend_->Register(bus, 0x48, 0x7E), (Bytes{1, 2, 3}));
}

TEST_F(I2cDeviceTest, AnAddressClaimedByADriverNeedsForcing) {
    backend_->ClaimByDriver(kI2cBus0Path, 0x48);
    // With the third argument true, a driver's claim does not stop the open. The "claimed address"
    // case below passes false and throws.
    EXPECT_NO_THROW(I2cDevice(kI2cBus0Path, 0x48, true));
}

struct FailureCase {
    std::string name;
    std::function<void(ScriptedI2cBackend&)> script;
    std::function<void()> action;
    std::string message;
};

TEST_F(I2cDeviceTest, FailuresNameTheDeviceAndLeaveTheBusFree) {
    const std::string bus0 = kI2cBus0Path;
    const std::string bus1 = kI2cBus1Path;
    const std::string missing = RootPath("/dev/i2c-7");
    const std::uint8_t block[] = {0x01, 0x42, 0x88};
    // Messages give addresses in decimal: 0x48 is 72, 0x5C is 92. Errno 121 is Linux's EREMOTEIO,
    // reported for the NACKed block write. A short write reports errno 0.
    const std::vector<FailureCase> cases = {
        {"missing node", {}, [&] { I2cDevice(missing, 0x48, false); }, "Can't open " + missing},
        {"missing node again", {}, [&] { I2cDevice(missing, 0x48, false); }, "Can't open " + missing},
        {"claimed address", [&](ScriptedI2cBackend& b) { b.ClaimByDriver(bus1, 0x48); },
         [&] { I2cDevice(bus1, 0x48, false); }, "Can't I2C set slave address 72 on " + bus1},
        {"register read NACKed", {}, [&] { I2cDevice(bus1, 0x5C, false).ReadRegister8(0x88); },
         "Can't write slave address:92"},
        {"block write NACKed", {}, [&] { I2cDevice(bus1, 0x5C, false).Write(block, sizeof block); },
         "Can't write errno: 121 slave address:92"},
        {"short write", [&](ScriptedI2cBackend& b) { b.SetFault(bus1, 0x48, ScriptedI2cBackend::Fault::kShortWrite); },
         [&] { I2cDevice(bus1, 0x48, false).Write(block, sizeof block); }, "Can't write errno: 0 slave address:72"},
        {"short read", [&](ScriptedI2cBackend& b) { b.SetFault(bus1, 0x48, ScriptedI2cBackend::Fault::kShortRead); },
         [&] { I2cDevice(bus1, 0x48, false).ReadRegister16(0x00); }, "Can't read slave address:72"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh backend with devices only at 0x48 on both buses, so nothing
        // answers at 0x5C.
        auto backend = std::make_shared<ScriptedI2cBackend>();
        backend->AddDevice(bus0, 0x48);
        backend->AddDevice(bus1, 0x48);
        if (c.script) c.script(*backend);
        ScopedI2cBackend scoped(backend);
        std::string message = "no error";
        // The action runs under Finishes so that a deadlock fails the case as "hung". The message
        // is captured by reference.
        const bool finished = Finishes([&] {
            try {
                c.action();
            } catch (const std::logic_error& error) {
                message = error.what();
            }
        });
        ASSERT_TRUE(finished) << "hung";
        EXPECT_EQ(message, c.message);
        // After every failure, both buses must be free for a handle on another thread.
        ExpectBusFree(bus0);
        ExpectBusFree(bus1);
    }
}

TEST_F(I2cDeviceTest, AFailedTransferLeavesTheHandleUsable) {
    backend_->SetFault(kI2cBus1Path, 0x48, ScriptedI2cBackend::Fault::kShortRead);
    I2cDevice device(kI2cBus1Path, 0x48, false);
    // A short read throws but the handle stays open. Once the fault is cleared, the same handle
    // reads 0xAB.
    EXPECT_THROW(device.ReadRegister8(0x05), std::logic_error);
    backend_->SetFault(kI2cBus1Path, 0x48, ScriptedI2cBackend::Fault::kNone);
    EXPECT_EQ(device.ReadRegister8(0x05), 0xAB);
}

// Without the scripted map the kernel's request runs; on the stand-in's
// plain file it is refused, which must come back as the addressing error.
TEST_F(I2cDeviceTest, KernelRequestOnANonI2cFileFailsCleanly) {
    {
        // A null backend is installed only for this scope. ExpectBusFree afterwards runs with the
        // fixture's scripted backend again.
        ScopedI2cBackend kernel(nullptr);
        try {
            I2cDevice device(kI2cBus1Path, 0x5C, true);
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), "Can't I2C set slave address 92 on " + kI2cBus1Path);
        }
    }
    ExpectBusFree(kI2cBus1Path);
}

TEST_F(I2cDeviceTest, ThreadsOnOneBusTakeTurns) {
    // holding tells the main thread that owner's handle exists. release keeps that handle alive
    // until the second handle has been seen waiting.
    std::promise<void> holding, release;
    std::thread owner([&] {
        I2cDevice device(kI2cBus1Path, 0x48, false);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();

    auto acquired = std::async(std::launch::async, [] {
        I2cDevice device(kI2cBus1Path, 0x48, false);
        return device.ReadRegister8(0x05);
    });
    // Still unfinished after 100 ms is taken to mean the second handle is blocked on the first.
    EXPECT_EQ(acquired.wait_for(100ms), std::future_status::timeout) << "second handle did not wait";
    release.set_value();
    ASSERT_EQ(acquired.wait_for(kEventMargin), std::future_status::ready);
    EXPECT_EQ(acquired.get(), 0xAB);
    owner.join();
}

TEST_F(I2cDeviceTest, DifferentBusesRunInParallel) {
    I2cDevice onBus1(kI2cBus1Path, 0x48, false);
    // The bus 1 handle stays open while bus 0 is opened on another thread, which must finish
    // within the margin.
    EXPECT_TRUE(Finishes([] { I2cDevice onBus0(kI2cBus0Path, 0x48, false); }));
}

// Another process holding the flock of a path (util-linux flock) until
// released.
class ForeignLockHolder {
public:
    explicit ForeignLockHolder(const std::string& path) {
        // Both pipes are close-on-exec. The dup2 actions give the child copies on stdin and
        // stdout, and dup2 clears that flag on the copies.
        UniquePipe toChild = MakePipe(O_CLOEXEC);
        UniquePipe fromChild = MakePipe(O_CLOEXEC);
        if (!toChild.read.IsOpen() || !fromChild.read.IsOpen()) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild.read.Get(), 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild.write.Get(), 1);
        // The shell prints "held" only once flock holds the lock, then blocks reading stdin. End
        // of file on stdin ends the shell, and flock then drops the lock.
        std::string script = "echo held; read line";
        const char* argv[] = {"flock", path.c_str(), "sh", "-c", script.c_str(), nullptr};
        const int spawned = posix_spawnp(&pid_, "flock", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copies of the child's ends at once. Without this, the child's read
        // would not see end of file when release_ is closed, and the parent's read could be held
        // open by its own write end.
        toChild.read.Reset();
        fromChild.write.Reset();
        release_ = std::move(toChild.write);
        if (spawned != 0) throw std::runtime_error("cannot run flock");
        char text[5] = {};
        // Exactly four bytes are read; the fifth zero byte of text lets them compare as a string.
        // The newline after "held" is left unread.
        const ssize_t got = ::read(fromChild.read.Get(), text, 4);
        if (got != 4 || std::string(text) != "held") throw std::runtime_error("flock did not take the lock");
    }
    ~ForeignLockHolder() { Release(); }

    // A second call, such as the destructor after an explicit Release, returns at once because
    // release_ is already closed. waitpid reaps flock so no zombie remains.
    void Release() {
        if (!release_.IsOpen()) return;
        release_.Reset();
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    UniqueFd release_;
};

int TryLockInOtherProcess(const std::string& path) {
    // flock -n exits 1 when another holder has the lock, and 0 after running true when the lock is
    // free. A death by signal yields -1.
    const int status = std::system(("flock -n '" + path + "' true").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(I2cDeviceTest, ProcessesExcludeEachOtherThroughTheFileLock) {
    {
        I2cDevice device(kI2cBus1Path, 0x48, false);
        // While the handle lives, this process holds bus 1's flock and not bus 0's. Once the
        // handle is destroyed, bus 1 is free.
        EXPECT_EQ(TryLockInOtherProcess(kI2cBus1Path), 1);
        EXPECT_EQ(TryLockInOtherProcess(kI2cBus0Path), 0);
    }
    EXPECT_EQ(TryLockInOtherProcess(kI2cBus1Path), 0);

    ForeignLockHolder other(kI2cBus1Path);
    // The handle must block on the other process's flock, then finish once Release has closed the
    // pipe and reaped flock.
    auto acquired = std::async(std::launch::async, [] { I2cDevice device(kI2cBus1Path, 0x48, false); });
    EXPECT_EQ(acquired.wait_for(100ms), std::future_status::timeout) << "handle ignored the other process's lock";
    other.Release();
    EXPECT_EQ(acquired.wait_for(kEventMargin), std::future_status::ready);
}

}  // namespace
