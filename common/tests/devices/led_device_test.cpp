#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/devices/device_paths.h"
#include "common/devices/led_device.h"
#include "common/tests/devices/device_tree.h"
#include "common/unique_fd.h"

namespace {

using Writes = std::vector<std::pair<std::string, std::string>>;  // attribute, content after

// Records, in order, the attribute files of one LED directory that were
// written (through inotify), with their content afterwards.
class WriteRecorder {
public:
    // Only IN_MODIFY is watched, and the descriptor is non-blocking, so Take returns once the
    // queued events are drained. The result of the watch call is not checked.
    explicit WriteRecorder(std::string directory)
        : directory_(std::move(directory)), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(inotify_.Get(), directory_.c_str(), IN_MODIFY);
    }

    Writes Take() {
        Writes writes;
        alignas(inotify_event) char buffer[4096];
        ssize_t length;
        while ((length = ::read(inotify_.Get(), buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // On a watched directory each event carries the name of the file inside it.
                const std::string name = "/" + std::string(event->name);
                // Truncation and write of one attribute come as two events.
                if (writes.empty() || writes.back().first != name) writes.emplace_back(name, "");
                // A record is the fixed header followed by len bytes of name, padding included.
                at += sizeof(inotify_event) + event->len;
            }
        }
        // Content is read once after all events, so it shows the final content of each file.
        for (auto& [name, content] : writes) content = ReadTextFile(directory_ + name);
        return writes;
    }

private:
    std::string directory_;
    UniqueFd inotify_;
};

struct Step {
    int mode;
    int result;
    Writes writes;
    bool lit;
};

// Expected writes per mode, in order. onehz writes only the trigger, and blinking writes delay_off
// before delay_on.
const Writes kOff = {{"/trigger", "none"}, {"/brightness", "0"}};
const Writes kOn = {{"/trigger", "none"}, {"/brightness", "1"}};
const Writes kOneHz = {{"/trigger", "onehz"}};
Writes Blink(const std::string& delay) { return {{"/trigger", "timer"}, {"/delay_off", delay}, {"/delay_on", delay}}; }

class LedDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { MakeFreshDeviceTree(); }
    // Restores the delay of 1000 so that BlinkDelayIsProcessWide does not change later tests.
    void TearDown() override { SetLedBlinkDelay(1000); }

    void Run(const std::vector<Step>& steps) {
        // Each Run builds a new ledDevice on the same directory. Its stored mode starts over, but
        // the files keep earlier writes.
        const std::string directory = LedDirectory("r340:green:l0");
        ledDevice led(directory);
        WriteRecorder recorder(directory);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i) + " mode " + std::to_string(steps[i].mode));
            EXPECT_EQ(led.SetMode(steps[i].mode), steps[i].result);
            EXPECT_EQ(recorder.Take(), steps[i].writes);
            EXPECT_EQ(led.IsLit(), steps[i].lit);
        }
    }
};

TEST_F(LedDeviceTest, ModesWriteTheTriggerFirst) {
    // Writes are skipped only when the requested mode equals the stored one. The last step asks
    // for 1 after 7, both dark, and still writes.
    Run({{1, 0, kOff, false},
         {1, 0, {}, false},  // already dark: nothing written
         {2, 0, kOn, true},
         {2, 0, {}, true},
         {3, 0, Blink("1000"), true},
         {4, 0, kOneHz, true},
         {7, 0, kOff, false},  // unknown mode: off, stored as 7
         {7, 0, {}, false},
         {1, 0, kOff, false}});
}

TEST_F(LedDeviceTest, BlinkDelayIsProcessWide) {
    Run({{3, 0, Blink("1000"), true}});
    SetLedBlinkDelay(200);
    Run({{3, 0, Blink("200"), true}, {1, 0, kOff, false}, {3, 0, Blink("200"), true}});
}

TEST_F(LedDeviceTest, ToggleSwitchesBetweenOffAndOn) {
    ledDevice led(LedDirectory("r340:red:dev"));
    EXPECT_EQ(led.Toggle(), 0);
    // A fresh device has mode 0 and toggles to 2, then 2 toggles to 1. Either blinking mode
    // toggles to off.
    EXPECT_EQ(led.Mode(), 2);
    EXPECT_EQ(led.Toggle(), 0);
    EXPECT_EQ(led.Mode(), 1);
    for (const int blinking : {3, 4}) {
        ASSERT_EQ(led.SetMode(blinking), 0);
        EXPECT_EQ(led.Toggle(), 0);
        EXPECT_EQ(led.Mode(), 1);
        EXPECT_FALSE(led.IsLit());
    }
}

TEST_F(LedDeviceTest, MissingLedWritesNothingAndKeepsItsState) {
    ledDevice led(LedDirectory("r340:blue:none"));
    EXPECT_FALSE(led.Exists());
    // Every mode, and Toggle, returns -1 without creating the directory, and Mode stays 0.
    for (const int mode : {1, 2, 3, 4, 7}) EXPECT_EQ(led.SetMode(mode), -1);
    EXPECT_EQ(led.Toggle(), -1);
    EXPECT_EQ(led.Mode(), 0);
    EXPECT_FALSE(led.IsLit());
    EXPECT_FALSE(std::filesystem::exists(LedDirectory("r340:blue:none")));
    EXPECT_EQ(led.WriteAttribute("/trigger", "none"), -1);
}

// The kernel refuses a trigger it does not have at the write; /dev/full
// refuses every write the same way.
TEST_F(LedDeviceTest, RefusedWriteKeepsTheModeForALaterRetry) {
    const std::string directory = LedDirectory("r340:green:l1");
    ledDevice led(directory);
    ASSERT_EQ(led.SetMode(2), 0);
    std::filesystem::remove(directory + "/trigger");
    std::filesystem::create_symlink("/dev/full", directory + "/trigger");
    // /dev/full opens for writing, so CanWrite still reports true; the failure shows only at the
    // write.
    EXPECT_TRUE(led.CanWrite("/trigger"));
    // Both calls fail at the trigger, so brightness keeps the "1" from mode 2 and the stored mode
    // stays 2.
    EXPECT_EQ(led.SetMode(4), -1);
    EXPECT_EQ(led.SetMode(1), -1);
    EXPECT_EQ(ReadTextFile(directory + "/brightness"), "1");  // trigger first, nothing after it
    EXPECT_EQ(led.Mode(), 2);
    EXPECT_TRUE(led.IsLit());

    std::filesystem::remove(directory + "/trigger");
    std::ofstream(directory + "/trigger") << "none";
    // The stored mode is still 2, so mode 1 is not skipped and writes off.
    EXPECT_EQ(led.SetMode(1), 0);
    EXPECT_EQ(ReadTextFile(directory + "/brightness"), "0");
}

}  // namespace
