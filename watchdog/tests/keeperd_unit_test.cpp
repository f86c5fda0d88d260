// The watchdog device against the simulated board's watchdog stand-in, and
// the status LED patterns on the stand-in LED class directories.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/errors.h"
#include "watchdog/status_leds.h"
#include "watchdog/tests/keeper_board.h"
#include "watchdog/watchdog_device.h"

using namespace keeper_test;
using vorn::DevLed;
using vorn::Watchdog;

namespace {

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Wiping the whole root first keeps an earlier test's FIFO and log from leaking into this
        // one.
        fs::remove_all(VornRoot());
        fs::create_directories(KeeperBoard::Root("/dev"));
        fs::create_directories(KeeperBoard::Root("/var/lib/standin"));
        standin_ = std::make_unique<Child>(
            std::vector<std::string>{VORN_WATCHDOG_STANDIN, Device(), KeeperBoard::Root("/var/lib/standin/watchdog.log")});
        ASSERT_TRUE(WaitUntil([this] { return fs::is_fifo(Device()); }, 20s));
    }
    static std::string Device() { return KeeperBoard::Root("/dev/watchdog"); }
    static std::vector<std::string> Log() {
        return Lines(ReadText(KeeperBoard::Root("/var/lib/standin/watchdog.log")));
    }
    // Waits until the log holds `count` lines (the reader logs as it reads).
    static std::vector<std::string> LogOf(size_t count) {
        // The wait's result is ignored: after 20 s the shorter log is returned, and the caller's
        // equality check shows what was read.
        WaitUntil([count] { return Log().size() >= count; }, 20s);
        return Log();
    }
    std::unique_ptr<Child> standin_;
};

TEST_F(WatchdogTest, OpensWithTheTimeoutAndWritesNothingElse) {
    {
        // The inner block ends the Watchdog's life, so the second check sees what its destructor
        // wrote: "magic close", then "close".
        Watchdog watchdog(Device(), 480);
        EXPECT_EQ(LogOf(2), (std::vector<std::string>{"open", "timeout 480"}));
    }
    EXPECT_EQ(LogOf(4), (std::vector<std::string>{"open", "timeout 480", "magic close", "close"}));
}

TEST_F(WatchdogTest, OneKeepAlivePerUpdateAndTheMagicCloseOnceAfterANewTimeout) {
    {
        Watchdog watchdog(Device(), 480);
        watchdog.Update();
        watchdog.Update();
        // The new time-out gets its own log line, and the Update after it still logs exactly one
        // keepalive. The magic close follows only at destruction, once.
        watchdog.SetDuration(5);
        watchdog.Update();
    }
    EXPECT_EQ(LogOf(8), (std::vector<std::string>{"open", "timeout 480", "keepalive", "keepalive", "timeout 5",
                                                  "keepalive", "magic close", "close"}));
}

TEST_F(WatchdogTest, AMissingDeviceIsWtdFileEmpty) {
    try {
        // Nothing serves this path, so construction throws. Inside the catch,
        // ExceptionHandler(false) splits the current exception into its source, its details and
        // location text, and the location must name the constructor.
        Watchdog watchdog(KeeperBoard::Root("/dev/no-watchdog"), 480);
        FAIL() << "no error";
    } catch (...) {
        const auto [source, details, where] = ExceptionHandler(false);
        EXPECT_EQ(source, SOURCE_WATCHDOG);
        EXPECT_EQ(details, ErrorDetails(WTD_FILE_EMPTY));
        EXPECT_NE(where.find("Watchdog::Watchdog"), std::string::npos) << where;
    }
}

class DevLedTest : public ::testing::Test {
protected:
    // The two LED class directories, dark.
    void SetUp() override {
        fs::remove_all(VornRoot());
        // Each LED gets the four attribute files, starting dark with no trigger, so Mode reads
        // "off" before DevLed writes anything.
        for (const char* led : {DevLed::kRedLed, DevLed::kGreenLed}) {
            const std::string dir = KeeperBoard::Root(std::string("/sys/class/leds/") + led);
            fs::create_directories(dir);
            std::ofstream(dir + "/brightness") << "0";
            std::ofstream(dir + "/trigger") << "none";
            std::ofstream(dir + "/delay_on") << "0";
            std::ofstream(dir + "/delay_off") << "0";
        }
    }
    static std::string Mode(const std::string& led) {
        const std::string dir = KeeperBoard::Root("/sys/class/leds/" + led);
        // A trigger beginning with "timer" counts as blinking. Otherwise a brightness beginning
        // with "1" counts as on, and anything else counts as off, including "untouched".
        if (ReadText(dir + "/trigger").rfind("timer", 0) == 0) return "blink";
        return ReadText(dir + "/brightness").rfind("1", 0) == 0 ? "on" : "off";
    }
    static std::string Pattern() { return Mode(DevLed::kRedLed) + "/" + Mode(DevLed::kGreenLed); }
};

TEST_F(DevLedTest, PatternsFollowStateAndIndication) {
    struct Case {
        const char* name;
        std::function<void(DevLed&)> steps;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"never enabled", [](DevLed& l) { l.ShowNormal(); l.ShowError(); }, "off/off"},
        {"starting", [](DevLed& l) { l.SetEnable(true); }, "on/on"},
        {"normal", [](DevLed& l) { l.SetEnable(true); l.ShowNormal(); }, "off/on"},
        {"error is sticky", [](DevLed& l) { l.SetEnable(true); l.ShowError(); l.ShowNormal(); l.ShowStarting(); },
         "blink/off"},
        {"disabled in error", [](DevLed& l) { l.SetEnable(true); l.ShowError(); l.SetEnable(false); }, "off/off"},
        {"error again when enabled", [](DevLed& l) { l.ShowError(); l.SetEnable(false); l.SetEnable(true); },
         "blink/off"},
        {"normal while disabled, then enabled", [](DevLed& l) { l.ShowNormal(); l.SetEnable(true); }, "off/on"},
    };
    // The fixture ran SetUp once for the whole test, so it is called again to give every case dark
    // LEDs and a new DevLed. For example, "error is sticky" must end blink/off even though
    // ShowNormal and ShowStarting come after ShowError.
    for (const auto& c : cases) {
        SetUp();
        DevLed leds;
        c.steps(leds);
        EXPECT_EQ(Pattern(), c.pattern) << c.name;
    }
}

TEST_F(DevLedTest, TestEndsNormalFromStartingAndInErrorFromError) {
    DevLed leds;
    leds.SetEnable(true);
    // Started from the starting pattern, Test ends in normal with state DEV_LED_NORMAL. Run again
    // after ShowError, it returns to blink/off rather than normal.
    leds.Test();
    EXPECT_EQ(Pattern(), "off/on");
    EXPECT_EQ(leds.State(), vorn::DEV_LED_NORMAL);
    leds.ShowError();
    leds.Test();
    EXPECT_EQ(Pattern(), "blink/off");
}

TEST_F(DevLedTest, UnchangedModesAreNotRewritten) {
    DevLed leds;
    leds.SetEnable(true);
    leds.ShowNormal();
    // A marker written over green's brightness after the first ShowNormal survives only if the
    // repeated ShowNormal leaves that file alone.
    const std::string green = KeeperBoard::Root("/sys/class/leds/r340:green:dev/brightness");
    std::ofstream(green) << "untouched";
    leds.ShowNormal();
    EXPECT_EQ(ReadText(green), "untouched");
}

}  // namespace
