/*
 * Checks that the board path constants, GetStorageSlotPath and RootPath() all carry the VORN_ROOT
 * prefix without its trailing slash. Bus names, URL prefixes, slot-relative file names, tool names
 * and relative paths stay exactly as written.
 */
#include <gtest/gtest.h>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/paths.h"

namespace {

// Runs with VORN_ROOT=/tmp/vorn-root-test/ (set by the test registration).
TEST(RootPrefix, AppliesToBoardPathsOnly) {
    EXPECT_EQ(VornRoot(), "/tmp/vorn-root-test");
    EXPECT_EQ(kConfigDatabasePath, "/tmp/vorn-root-test/var/lib/vorn/config.db");
    EXPECT_EQ(kVornDir, "/tmp/vorn-root-test/opt/vorn");
    EXPECT_EQ(kI2cBus0Path, "/tmp/vorn-root-test/dev/i2c-0");
    EXPECT_EQ(kGpioClassDir, "/tmp/vorn-root-test/sys/class/gpio");
    EXPECT_EQ(kPostFilePath, "/tmp/vorn-root-test/tmp/post_file");
    // Slot 2 resolves to the hard disk mount point, and that result is prefixed like the constant
    // paths.
    EXPECT_EQ(GetStorageSlotPath(2), "/tmp/vorn-root-test/media/hdd");
    EXPECT_EQ(RootPath("/etc/ntp.conf"), "/tmp/vorn-root-test/etc/ntp.conf");

    // Never prefixed: D-Bus names, URL parts, slot-relative names, tools.
    EXPECT_EQ(kObjectPath, "/");
    EXPECT_EQ(kHelmdBusName, "com.quorsel.helmd");
    EXPECT_EQ(kArchiveMountPoint, "/archive");
    EXPECT_EQ(kChannelMountPrefix, "/channel_");
    EXPECT_EQ(kRtspLocalUrlPrefix, "rtsp://127.0.0.1:");
    EXPECT_EQ(kStorageDatabaseFile, "/storage.db");
    EXPECT_EQ(kSqliteTool, "sqlite3");
    // RootPath leaves a path with no leading slash unchanged.
    EXPECT_EQ(RootPath("relative/path"), "relative/path");
}

}  // namespace
