#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/devices/gpio_output.h"
#include "common/tests/devices/device_tree.h"

namespace {

std::string LinePath(int line, const std::string& attribute) {
    return kGpioClassDir + "/gpio" + std::to_string(line) + "/" + attribute;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Returns the message of a logic_error thrown by action, or "no error" when nothing is thrown.
// Exceptions of other types pass through.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::logic_error& error) {
        return error.what();
    }
    return "no error";
}

class GpioOutputTest : public ::testing::Test {
protected:
    void SetUp() override { MakeFreshDeviceTree(); }
};

TEST_F(GpioOutputTest, DirectionIsReadAtOpening) {
    // Only "out", with or without a trailing newline, reads as kGpioOut. Anything else, including
    // empty text, "high" and "outside", reads as kGpioIn.
    const std::vector<std::pair<std::string, int>> cases = {
        {"in\n", kGpioIn}, {"out\n", kGpioOut}, {"out", kGpioOut}, {"high\n", kGpioIn}, {"", kGpioIn}, {"outside", kGpioIn},
    };
    for (const auto& [text, direction] : cases) {
        SCOPED_TRACE("direction file \"" + text + "\"");
        WriteFile(LinePath(52, "direction"), text);
        // A new GpioOutput is built after each rewrite, so every case exercises the read at
        // opening.
        EXPECT_EQ(GpioOutput(52).Direction(), direction);
    }
}

TEST_F(GpioOutputTest, SetDirectionWritesTheWordAndKeepsIt) {
    GpioOutput line(110);
    // Directions 0 to 3 are written as the words in, out, high and low, with no newline.
    // Direction() then reports the number that was set, not the word's meaning.
    const std::vector<std::pair<unsigned, std::string>> steps = {
        {1, "out"}, {0, "in"}, {2, "high"}, {3, "low"}, {0, "in"},
    };
    for (const auto& [direction, word] : steps) {
        line.SetDirection(direction);
        EXPECT_EQ(line.Direction(), static_cast<int>(direction));
        EXPECT_EQ(ReadTextFile(LinePath(110, "direction")), word);
    }
    // Direction 4 has no word and throws. Afterwards both the cache and the file still read "in",
    // and the same object accepts a valid direction.
    EXPECT_EQ(ErrorOf([&] { line.SetDirection(4); }), "Can't write to direction file");
    EXPECT_EQ(line.Direction(), kGpioIn);
    EXPECT_EQ(ReadTextFile(LinePath(110, "direction")), "in");
    line.SetDirection(1);  // still usable
    // A new object reads the file, which shows that SetDirection(1) reached it.
    EXPECT_EQ(GpioOutput(110).Direction(), kGpioOut);
}

TEST_F(GpioOutputTest, LevelsReplaceTheValue) {
    GpioOutput line(114);
    EXPECT_TRUE(line.WriteLevel(0));
    EXPECT_EQ(ReadTextFile(LinePath(114, "value")), "0");
    EXPECT_TRUE(line.WriteLevel(1));
    EXPECT_EQ(ReadTextFile(LinePath(114, "value")), "1");
}

TEST_F(GpioOutputTest, MissingOrRefusingFiles) {
    EXPECT_EQ(ErrorOf([] { GpioOutput line(99); }), "Can't open value file");

    std::filesystem::remove(LinePath(67, "direction"));
    GpioOutput withoutDirection(67);
    // A missing direction file does not stop construction. The direction stays kGpioNotRead and
    // setting it throws, but levels are still written.
    EXPECT_EQ(withoutDirection.Direction(), kGpioNotRead);
    EXPECT_EQ(ErrorOf([&] { withoutDirection.SetDirection(1); }), "Can't open direction file");
    EXPECT_TRUE(withoutDirection.WriteLevel(1));

    // The kernel refuses a write at the write itself; /dev/full does the same.
    std::filesystem::remove(LinePath(24, "direction"));
    std::filesystem::create_symlink("/dev/full", LinePath(24, "direction"));
    std::filesystem::remove(LinePath(24, "value"));
    std::filesystem::create_symlink("/dev/full", LinePath(24, "value"));
    // Writes to /dev/full fail with ENOSPC at the write, not at the open.
    GpioOutput refusing(24);
    EXPECT_FALSE(refusing.WriteLevel(1));
    EXPECT_EQ(ErrorOf([&] { refusing.SetDirection(1); }), "Can't write to direction file");
    // After a refused write the cached direction reads kGpioIn. The next SetDirection then fails
    // already at the open.
    EXPECT_EQ(refusing.Direction(), kGpioIn);
    EXPECT_EQ(ErrorOf([&] { refusing.SetDirection(0); }), "Can't open direction file");
}

}  // namespace
