// The preloaded i2c-dev stand-in as a daemon meets it: open the board's bus
// file, select an address, write and read registers; other files untouched.

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/testing/wait.h"

namespace {

namespace fs = std::filesystem;

std::string Root() { return std::getenv("VORN_ROOT"); }
fs::path DeviceDir(const std::string& bus, const std::string& address) {
  return fs::path(Root()) / "var/lib/standin/i2c" / bus / address;
}
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class I2cStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from an empty root: two empty bus files, device 5c on i2c-1 whose register
    // 80 holds 0x51, and device 48 on i2c-0 that a driver claims.
    fs::remove_all(Root());
    fs::create_directories(fs::path(Root()) / "dev");
    fs::create_directories(fs::path(Root()) / "var/log");
    std::ofstream(fs::path(Root()) / "dev/i2c-1").close();
    std::ofstream(fs::path(Root()) / "dev/i2c-0").close();
    fs::create_directories(DeviceDir("i2c-1", "5c"));
    std::ofstream(DeviceDir("i2c-1", "5c") / "80") << "51\n";
    fs::create_directories(DeviceDir("i2c-0", "48"));
    std::ofstream(DeviceDir("i2c-0", "48") / "claimed").close();
  }
  int OpenBus(const std::string& bus) { return ::open((Root() + "/dev/" + bus).c_str(), O_RDWR | O_CLOEXEC); }
};

TEST_F(I2cStandinTest, WritesAndReadsRegistersOfADevice) {
  const int fd = OpenBus("i2c-1");
  ASSERT_GE(fd, 0);
  // Selecting only records the address for this descriptor; the device directory is checked at
  // each transfer.
  ASSERT_EQ(::ioctl(fd, I2C_SLAVE, 0x5c), 0);
  const std::uint8_t select[] = {0x80};
  // A one-byte write stores nothing and only points the device at register 80.
  ASSERT_EQ(::write(fd, select, 1), 1);
  std::uint8_t value[2] = {0, 0};
  ASSERT_EQ(::read(fd, value, 2), 2);
  EXPECT_EQ(value[0], 0x51);
  // Register 80 holds a single byte, so the second byte read is 0xff.
  EXPECT_EQ(value[1], 0xff) << "past the register's end";

  // Register 09 gets 80 01 and becomes the pointed register, so the next one-byte read gives 0x80.
  const std::uint8_t store[] = {0x09, 0x80, 0x01};
  ASSERT_EQ(::write(fd, store, 3), 3);
  EXPECT_EQ(ReadText(DeviceDir("i2c-1", "5c") / "09"), "80 01\n");
  ASSERT_EQ(::read(fd, value, 1), 1);
  EXPECT_EQ(value[0], 0x80) << "a write points at its register";
  ::close(fd);

  // Every transfer is logged in order, its bytes as two-digit hexadecimal words.
  EXPECT_EQ(ReadText(fs::path(Root()) / "var/log/i2c-transfers.log"),
            "i2c-1 5c write 80\ni2c-1 5c read 51 ff\ni2c-1 5c write 09 80 01\ni2c-1 5c read 80\n");
  // Writes on the tracked descriptor are answered from the register files, so the bus file stays
  // empty.
  EXPECT_EQ(ReadText(fs::path(Root()) / "dev/i2c-1"), "") << "the bus file itself is never written";
}

TEST_F(I2cStandinTest, ASlowDeviceTakesItsDelayPerTransfer) {
  // At 150 ms per transfer, one write and one read take at least 300 ms.
  std::ofstream(DeviceDir("i2c-1", "5c") / "delay_ms") << "150\n";
  const int fd = OpenBus("i2c-1");
  ASSERT_EQ(::ioctl(fd, I2C_SLAVE, 0x5c), 0);
  const auto start = std::chrono::steady_clock::now();
  const std::uint8_t store[] = {0x09, 0x80};
  ASSERT_EQ(::write(fd, store, 2), 2);
  std::uint8_t value = 0;
  ASSERT_EQ(::read(fd, &value, 1), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(value, 0x80);
  ::close(fd);
}

TEST_F(I2cStandinTest, AHeldDeviceWaitsUntilLetGo) {
  const fs::path hold = DeviceDir("i2c-1", "5c") / "hold";
  std::ofstream(hold).close();
  const int fd = OpenBus("i2c-1");
  ASSERT_EQ(::ioctl(fd, I2C_SLAVE, 0x5c), 0);
  std::atomic<bool> done{false};
  std::thread transfer([&] {
    const std::uint8_t store[] = {0x09, 0x80};
    EXPECT_EQ(::write(fd, store, 2), 2);
    done = true;
  });
  EXPECT_TRUE(HoldsThroughout([&] { return !done; }, std::chrono::milliseconds(500)))
      << "the transfer went through";
  // Register 09 has no file yet, and ReadText gives empty text for a missing file.
  EXPECT_EQ(ReadText(DeviceDir("i2c-1", "5c") / "09"), "") << "written while held";
  fs::remove(hold);
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  transfer.join();
  EXPECT_EQ(ReadText(DeviceDir("i2c-1", "5c") / "09"), "80\n");
  ::close(fd);
}

TEST_F(I2cStandinTest, AnAddressWithoutDeviceFailsItsTransfers) {
  const int fd = OpenBus("i2c-1");
  // Selecting succeeds because only the claimed file is checked; the missing 5d directory shows at
  // the first transfer.
  ASSERT_EQ(::ioctl(fd, I2C_SLAVE, 0x5d), 0) << "selecting succeeds as with i2c-dev";
  const std::uint8_t reg[] = {0x80};
  errno = 0;
  EXPECT_EQ(::write(fd, reg, 1), -1);
  EXPECT_EQ(errno, EREMOTEIO);
  ::close(fd);
}

TEST_F(I2cStandinTest, ADriverClaimedAddressNeedsForce) {
  const int fd = OpenBus("i2c-0");
  errno = 0;
  // The claimed file makes a plain select fail with EBUSY, while I2C_SLAVE_FORCE skips that check.
  EXPECT_EQ(::ioctl(fd, I2C_SLAVE, 0x48), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(::ioctl(fd, I2C_SLAVE_FORCE, 0x48), 0);
  const std::uint8_t store[] = {0x19, 0x63};
  EXPECT_EQ(::write(fd, store, 2), 2);
  EXPECT_EQ(ReadText(DeviceDir("i2c-0", "48") / "19"), "63\n");
  ::close(fd);
}

TEST_F(I2cStandinTest, OtherFilesAndClosedHandlesPassThrough) {
  const int bus = OpenBus("i2c-1");
  ASSERT_EQ(::ioctl(bus, I2C_SLAVE, 0x5c), 0);
  ::close(bus);
  // The number is reused by an ordinary file, which must see plain I/O.
  const int file = ::open((Root() + "/plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Closing forgot the descriptor, and open returns the lowest free number, so this assertion
  // confirms the test really reuses it.
  ASSERT_EQ(file, bus);
  ASSERT_EQ(::write(file, "abc", 3), 3);
  ::lseek(file, 0, SEEK_SET);
  char text[4] = {};
  ASSERT_EQ(::read(file, text, 3), 3);
  EXPECT_STREQ(text, "abc");
  ::close(file);
  errno = 0;
  // For a closed descriptor the bus lookup finds nothing, so the request goes to the real ioctl,
  // which fails with EBADF.
  EXPECT_EQ(::ioctl(file, I2C_SLAVE, 0x5c), -1) << "a closed descriptor";
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
