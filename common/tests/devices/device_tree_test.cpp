#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/constants.h"
#include "common/devices/device_paths.h"
#include "common/devices/gpio_output.h"
#include "common/devices/led_device.h"
#include "common/tests/devices/device_tree.h"

namespace {

// The stand-in holds every device the daemons open on the board.
TEST(DeviceTree, HoldsTheBoardDevices) {
    MakeFreshDeviceTree();
    for (const std::string color : {"red", "green"}) {
        EXPECT_TRUE(ledDevice(LedDirectory("r340:" + color + ":dev")).Exists()) << color;
        for (const int slot : {1, 2, 3}) {
            EXPECT_TRUE(ledDevice(LedDirectory("r340:" + color + ":storage" + std::to_string(slot))).Exists());
        }
    }
    for (const int level : {0, 1, 2, 3}) {
        const ledDevice led(LedDirectory("r340:green:l" + std::to_string(level)));
        // Only the four green level LEDs are checked for writable attributes; the other LEDs are
        // checked only for existence.
        for (const std::string attribute : {"/brightness", "/trigger", "/delay_on", "/delay_off"}) {
            EXPECT_TRUE(led.CanWrite(attribute)) << level << attribute;
        }
    }
    // A fresh tree starts every listed line with the direction "in".
    for (const int line : {24, 25, 52, 67, 77, 105, 108, 109, 110, 114, 116}) {
        EXPECT_EQ(GpioOutput(line).Direction(), kGpioIn) << line;
    }
    long long milliDegrees = 0;
    // The value is in milli-degrees, so 40000 is 40 degrees.
    std::ifstream(kTemperatureInputPath) >> milliDegrees;
    EXPECT_EQ(milliDegrees, 40000);

    struct stat info {};
    // The key device must be a FIFO so that tests can write input records into it. The bus nodes
    // are plain files rather than character devices.
    ASSERT_EQ(::stat(kKeyInputDevicePath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    for (const auto& bus : {kI2cBus0Path, kI2cBus1Path}) {
        ASSERT_EQ(::stat(bus.c_str(), &info), 0) << bus;
        EXPECT_TRUE(S_ISREG(info.st_mode));
    }
}

TEST(DeviceTree, RefusesTheRealRoot) {
    const std::string script = std::string(VORN_SOURCE_DIR) + "/platform/devices/make-device-tree";
    // An empty VORN_ROOT and an explicit "/" must both end the script with exit status 2. Its
    // error output is discarded.
    const int status = std::system(("VORN_ROOT= '" + script + "' 2>/dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(WEXITSTATUS(std::system(("'" + script + "' / 2>/dev/null").c_str())), 2);
}

}  // namespace
