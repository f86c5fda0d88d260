// keeperd on a bus with the project's policy: only root calls its methods
// and sends the signals it acts on.
#include <gtest/gtest.h>

#include <algorithm>

#include "watchdog/tests/keeper_board.h"

using namespace keeper_test;

namespace {

const std::string kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

bool Rebooted(const KeeperBoard& board) {
    const auto calls = board.StandinCalls();
    return std::find(calls.begin(), calls.end(), "reboot") != calls.end();
}

class KeeperdPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_.LayOut(/*withNginx=*/false);
        // No daemon installed: only keeperd itself is on this bus.
        for (const auto& name : kModules) fs::remove(KeeperBoard::Root("/opt/vorn/bin/" + name));
        board_.StartWatchdogStandin();
        board_.StartKeeperd();
        ASSERT_TRUE(WaitUntil([this] { return board_.AnswersInfo("keeperd"); }, 60s));
    }
    void TearDown() override { board_.TearDown(); }
    KeeperBoard board_;
};

TEST_F(KeeperdPolicyTest, OnlyRootCallsTheMethods) {
    const std::string call =
        "busctl --system --timeout=120 call com.quorsel.keeperd / com.quorsel.command_interface start_stop_all_modules u 0"
        " >/dev/null 2>&1";
    EXPECT_NE(Shell(kNobody + call), 0);
    EXPECT_EQ(Shell(call), 0);
}

TEST_F(KeeperdPolicyTest, OnlyRootsSignalsAreActedOn) {
    const std::string reboot = "dbus-send --system --type=signal / com.quorsel.signal_interface.reboot 2>/dev/null";
    Shell(kNobody + reboot);
    // Nothing to wait for when the bus refused it: give a wrongly delivered
    // signal ample time to show.
    EXPECT_TRUE(HoldsThroughout([this] { return !Rebooted(board_); }, 10s));
    EXPECT_EQ(Shell(reboot), 0);
    EXPECT_TRUE(WaitUntil([this] { return Rebooted(board_); }, 120s));
}

}  // namespace
