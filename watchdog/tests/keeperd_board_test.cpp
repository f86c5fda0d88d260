// keeperd on a simulated board with the real daemons: the start, requested
// stops and starts, the LED test, the reboot, and the watchdog's records.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "common/testing/log_socket.h"
#include "watchdog/tests/keeper_board.h"

using namespace keeper_test;

namespace {

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Index of the first line equal to `line` at or after `from`; npos when none.
size_t Find(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == line) return i;
    }
    return std::string::npos;
}

class KeeperdBoardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        board_ = new KeeperBoard;
        board_->LayOut(/*withNginx=*/true);
        board_->StartWatchdogStandin();
        board_->StartKeeperd();
    }
    static void TearDownTestSuite() {
        board_->TearDown();
        delete board_;
        board_ = nullptr;
    }
    static KeeperBoard* board_;
};

KeeperBoard* KeeperdBoardTest::board_ = nullptr;

std::string LedMode(const std::string& led) {
    const std::string dir = KeeperBoard::Root("/sys/class/leds/" + led);
    const std::string trigger = ReadText(dir + "/trigger");
    if (trigger.find("[timer]") != std::string::npos || trigger.rfind("timer", 0) == 0) return "blink";
    const std::string brightness = ReadText(dir + "/brightness");
    return !brightness.empty() && brightness[0] != '0' ? "on" : "off";
}

TEST_F(KeeperdBoardTest, StartsEveryDaemonAndTheWebServerInOrder) {
    ASSERT_TRUE(board_->AllUp(240s)) << "not every daemon came up";
    for (const auto& name : board_->InstalledModules()) {
        EXPECT_TRUE(fs::exists(KeeperBoard::Root("/var/run/" + name + ".pid"))) << name;
        EXPECT_TRUE(board_->AnswersInfo(name)) << name;
    }
    EXPECT_TRUE(board_->AnswersInfo("keeperd"));
    ASSERT_TRUE(WaitUntil([] { return Find(board_->StandinCalls(), "nginx.init start") != std::string::npos; }, 60s));
    EXPECT_TRUE(WaitUntil([] { return fs::exists(KeeperBoard::Root("/var/run/nginx.pid")); }, 30s));
    // The status LEDs went from starting to normal.
    EXPECT_TRUE(WaitUntil([] { return LedMode("r340:red:dev") == "off" && LedMode("r340:green:dev") == "on"; }, 30s));

    const auto log = board_->WatchdogLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "open");
    EXPECT_EQ(log[1], "timeout 480");
    // One feed at the start of the pass and one after every daemon's start.
    EXPECT_TRUE(WaitUntil([] { return Count(board_->WatchdogLog(), "keepalive") >= 7; }, 30s));
    EXPECT_EQ(Count(log, "magic close"), 0u);
}

TEST_F(KeeperdBoardTest, StartStopModuleTakesOneDaemonDownAndBack) {
    ASSERT_TRUE(board_->AllUp(240s));
    const pid_t before = board_->Pid("clockd");
    ASSERT_EQ(board_->Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_module su clockd 0"), 0);
    EXPECT_FALSE(fs::exists(KeeperBoard::Root("/var/run/clockd.pid")));
    EXPECT_TRUE(WaitUntil([before] { return kill(before, 0) != 0; }, 30s));
    EXPECT_FALSE(board_->AnswersInfo("clockd"));

    ASSERT_EQ(board_->Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_module su clockd 1"), 0);
    const pid_t after = board_->Pid("clockd");
    EXPECT_GT(after, 0);
    EXPECT_NE(after, before);
    EXPECT_TRUE(board_->AnswersInfo("clockd"));
}

TEST_F(KeeperdBoardTest, StartStopModuleRefusesAVariantBodyAndIgnoresUnknownNames) {
    const Variant refused = board_->Client().Call("com.quorsel.keeperd", "start_stop_module",
                                                  MapVariant{{"module_name", "clockd"}}, 30000);
    ASSERT_TRUE(refused.IsMap());
    EXPECT_EQ(refused.get<MapVariant>().at("return_code"), Variant(0x800D));
    EXPECT_EQ(board_->Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_module su nosuchd 0"),
              0);
}

TEST_F(KeeperdBoardTest, RestartAllModulesReplacesEveryDaemonOnceAndTheWebServer) {
    ASSERT_TRUE(board_->AllUp(240s));
    const auto before = board_->Pids();
    const size_t callsBefore = board_->StandinCalls().size();
    ASSERT_EQ(board_->EmitSignal("restart_all_modules"), 0);
    // The web server is stopped first and started last.
    ASSERT_TRUE(WaitUntil(
        [callsBefore] {
            const auto calls = board_->StandinCalls();
            const size_t stop = Find(calls, "nginx.init stop", callsBefore);
            return stop != std::string::npos && Find(calls, "nginx.init start", stop) != std::string::npos;
        },
        400s));
    ASSERT_TRUE(board_->AllUp(120s));
    for (const auto& [name, pid] : board_->Pids()) {
        EXPECT_NE(pid, before.at(name)) << name;
        EXPECT_NE(kill(before.at(name), 0), 0) << name << " still runs its old process";
    }
    EXPECT_TRUE(WaitUntil([] { return fs::exists(KeeperBoard::Root("/var/run/nginx.pid")); }, 30s));
}

TEST_F(KeeperdBoardTest, ARefusedWebServerStopStillStopsEveryDaemon) {
    ASSERT_TRUE(board_->AllUp(240s));
    const auto before = board_->Pids();
    const std::string fail = KeeperBoard::Root("/var/lib/standin/fail/nginx.init");
    fs::create_directories(fs::path(fail).parent_path());
    std::ofstream(fail) << "1\n";
    ASSERT_EQ(board_->Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_all_modules u 0"), 0);
    fs::remove(fail);
    for (const auto& [name, pid] : before) {
        EXPECT_TRUE(WaitUntil([pid] { return kill(pid, 0) != 0; }, 30s)) << name << " still runs";
    }
    ASSERT_EQ(board_->Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_all_modules u 1"), 0);
    EXPECT_TRUE(board_->AllUp(240s));
}

// A daemon that died leaves its pid file behind; on a busy machine its pid
// soon names another program's process, which a stop of every daemon leaves
// alone.
TEST_F(KeeperdBoardTest, AStopLeavesAnotherProgramHoldingADeadDaemonsPidAlone) {
    ASSERT_TRUE(board_->AllUp(240s));
    const pid_t dead = board_->Pid("replayd");
    ASSERT_EQ(kill(dead, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([dead] { return kill(dead, 0) != 0; })) << "replayd was not reaped";
    // Another program now holds the pid the file names.
    Child stranger({"sleep", "600"});
    std::ofstream(KeeperBoard::Root("/var/run/replayd.pid")) << stranger.Pid() << "\n";

    ASSERT_EQ(board_->Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_all_modules u 0"), 0);
    EXPECT_TRUE(stranger.Running()) << "keeperd signalled another program's process";
    ASSERT_EQ(board_->Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_all_modules u 1"), 0);
    EXPECT_TRUE(board_->AllUp(240s));
}

TEST_F(KeeperdBoardTest, TwoLedTestsRunOneAfterTheOther) {
    ASSERT_TRUE(board_->AllUp(240s));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(board_->EmitSignal("led_test"), 0);
    ASSERT_EQ(board_->EmitSignal("led_test"), 0);
    // Each test shows green alone, then red alone, then the normal pattern:
    // until the second red phase has ended.
    std::vector<std::string> seen;
    size_t redPhases = 0;
    EXPECT_TRUE(WaitUntil([&] {
        const std::string pattern = LedMode("r340:red:dev") + "/" + LedMode("r340:green:dev");
        if (seen.empty() || seen.back() != pattern) {
            seen.push_back(pattern);
            redPhases += pattern == "on/off" ? 1 : 0;
        }
        return redPhases >= 2 && pattern == "off/on";
    })) << "patterns seen: "
        << ::testing::PrintToString(seen);
    // One after the other: two whole tests, not one alongside the other.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(redPhases, 2u) << "patterns seen: " << ::testing::PrintToString(seen);
    EXPECT_GE(elapsed, 8s);
    EXPECT_EQ(seen.back(), "off/on");
    // And no third: its green half would pass for the normal pattern.
    EXPECT_TRUE(HoldsThroughout([] { return LedMode("r340:red:dev") == "off"; }, 5s));
}

TEST_F(KeeperdBoardTest, ZRebootStopsEverythingAndRunsRebootLast) {
    ASSERT_TRUE(board_->AllUp(240s));
    const auto before = board_->Pids();
    ASSERT_EQ(board_->EmitSignal("reboot"), 0);
    ASSERT_TRUE(WaitUntil([] { return Find(board_->StandinCalls(), "reboot") != std::string::npos; }, 400s));
    for (const auto& [name, pid] : before) {
        EXPECT_NE(kill(pid, 0), 0) << name << " still runs at the reboot";
        EXPECT_FALSE(fs::exists(KeeperBoard::Root("/var/run/" + name + ".pid"))) << name;
    }
    const auto calls = board_->StandinCalls();
    EXPECT_EQ(calls.back(), "reboot");
}

TEST_F(KeeperdBoardTest, ZZCleanStopClosesTheWatchdogWithTheMagicCharacter) {
    board_->Keeperd().Signal(SIGTERM);
    ASSERT_TRUE(WaitUntil([] { return !board_->Keeperd().Running(); }, 120s));
    EXPECT_EQ(board_->Keeperd().Finish().status, 0);
    ASSERT_TRUE(WaitUntil([] { return !board_->WatchdogLog().empty() && board_->WatchdogLog().back() == "close"; }, 20s));
    const auto log = board_->WatchdogLog();
    EXPECT_EQ(Count(log, "magic close"), 1u);
    EXPECT_EQ(log[log.size() - 2], "magic close");
}

// A daemon whose program is missing is a failed start, at the first pass and
// whenever it is asked for: logged, and the status LEDs show the error.
TEST(KeeperdMissingProgramTest, IsAFailedStartLoggedAndShown) {
    KeeperBoard board;
    board.LayOut(/*withNginx=*/false);
    fs::remove(KeeperBoard::Root("/opt/vorn/bin/agentd"));
    LogSocket log;
    board.StartWatchdogStandin();
    board.StartKeeperd();
    ASSERT_TRUE(board.AllUp(240s));
    const std::string failed = "Starting 'agentd' failed: " + KeeperBoard::Root("/opt/vorn/bin/agentd") + " is missing";
    EXPECT_TRUE(log.WaitFor(failed, 60s));
    EXPECT_TRUE(WaitUntil([] { return LedMode("r340:red:dev") == "blink"; }, 30s)) << LedMode("r340:red:dev");

    const auto count = [&log, &failed] {
        const auto lines = log.Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&failed](const std::string& line) { return line.find(failed) != std::string::npos; });
    };
    const auto before = count();
    ASSERT_EQ(board.Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_module su agentd 1"),
              0);
    EXPECT_TRUE(WaitUntil([&] { return count() > before; }, 10s));
    EXPECT_TRUE(board.Keeperd().Running());
    board.TearDown();
}

// A daemon that cannot start, its program missing or its process gone at
// once, shows the error on the status LEDs after the first pass and after a
// start of all daemons: neither turns them back to normal while it cannot.
// A dead daemon's pid file that names another program's live process does
// not make it look alive.
TEST(KeeperdFailedStartTest, KeepsTheErrorLedsThroughTheFirstPassAndAStartOfAll) {
    struct Case {
        std::string label;
        std::string program;  // the text installed as agentd; none when empty
    };
    const std::vector<Case> cases = {
        {"missing program", ""},
        {"process ends at once", "#!/bin/sh\nexit 1\n"},
        {"pid file left naming another program's process",
         "#!/bin/sh\ncat \"$VORN_ROOT/var/lib/standin/other-program.pid\" >\"$VORN_ROOT/var/run/agentd.pid\"\nexit 1\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeeperBoard board;
        board.LayOut(/*withNginx=*/false);
        // Another program that runs all along.
        auto otherProgram = std::make_unique<Child>(std::vector<std::string>{"sleep", "600"});
        std::ofstream(KeeperBoard::Root("/var/lib/standin/other-program.pid")) << otherProgram->Pid() << "\n";
        const std::string program = KeeperBoard::Root("/opt/vorn/bin/agentd");
        fs::remove(program);
        if (!c.program.empty()) {
            std::ofstream(program) << c.program;
            fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        }
        board.StartWatchdogStandin();
        board.StartKeeperd();
        // The first pass ends with the web server's start.
        ASSERT_TRUE(WaitUntil([&] { return Find(board.StandinCalls(), "nginx.init start") != std::string::npos; }, 240s));
        EXPECT_TRUE(WaitUntil([] { return LedMode("r340:red:dev") == "blink"; }, 30s))
            << "after the first pass: " << LedMode("r340:red:dev") << "/" << LedMode("r340:green:dev");
        // The answer comes once every daemon was started and the web server too.
        ASSERT_EQ(board.Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_all_modules u 1"),
                  0);
        EXPECT_EQ(LedMode("r340:red:dev") + "/" + LedMode("r340:green:dev"), "blink/off") << "after a start of all";
        EXPECT_TRUE(otherProgram->Running()) << "keeperd signalled another program's process";
        otherProgram.reset();
        board.TearDown();
    }
}

}  // namespace
