// A hung daemon is dumped and replaced at the next supervision pass; a daemon
// that cannot be brought back ends keeperd with the watchdog shortened and
// armed (no magic close), so the board resets. Waits out two passes.
#include <gtest/gtest.h>

#include <algorithm>

#include "watchdog/tests/keeper_board.h"

using namespace keeper_test;

namespace {

size_t DumpCount() {
    const std::string dir = KeeperBoard::Root("/var/log/breakpad");
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(KeeperdHangTest, HungDaemonIsReplacedAndAFailedRestartResetsTheBoard) {
    KeeperBoard board;
    board.LayOut(/*withNginx=*/false);
    board.StartWatchdogStandin();
    board.StartKeeperd();
    ASSERT_TRUE(board.AllUp(240s));
    ASSERT_TRUE(fs::exists(KeeperBoard::Root("/opt/vorn/bin/agentd")));

    // clockd hangs; agentd dies and what is installed in its place never
    // comes up on the bus.
    const std::string stub = KeeperBoard::Root("/opt/vorn/bin/agentd");
    fs::remove(stub);
    std::ofstream(stub) << "#!/bin/sh\nexec sleep 100000\n";
    fs::permissions(stub, fs::perms::owner_all);
    const pid_t hung = board.Pid("clockd");
    const size_t dumpsBefore = DumpCount();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(hung, SIGSTOP), 0);
    ASSERT_EQ(kill(board.Pid("agentd"), SIGKILL), 0);

    // Silent since the previous pass at the latest at the second pass from
    // now (60 s apart), then 30 s for the hung process at most, then the start.
    ASSERT_TRUE(WaitFor([&] { return board.Pid("clockd") > 0 && board.Pid("clockd") != hung; }, 300s))
        << "clockd was not replaced";
    const auto replaced = std::chrono::steady_clock::now();
    EXPECT_LT(replaced - stopped, 240s);
    EXPECT_GT(DumpCount(), dumpsBefore) << "no dump of the hung daemon";
    EXPECT_NE(kill(hung, 0), 0) << "the hung process still exists";
    EXPECT_TRUE(WaitFor([&] { return board.AnswersInfo("clockd"); }, 60s));

    // agentd's stand-in fails five initialization checks: keeperd ends.
    ASSERT_TRUE(WaitFor([&] { return !board.Keeperd().Running(); }, 240s)) << "keeperd did not end";
    EXPECT_EQ(board.Keeperd().Finish().status, 1);
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto log = board.WatchdogLog();
            return !log.empty() && log.back().rfind("close", 0) == 0;
        },
        20s));
    const auto log = board.WatchdogLog();
    EXPECT_EQ(log.back(), "close without magic");
    EXPECT_EQ(std::count(log.begin(), log.end(), "magic close"), 0);
    const auto lastTimeout = std::find_if(log.rbegin(), log.rend(), [](const std::string& l) {
        return l.rfind("timeout ", 0) == 0;
    });
    ASSERT_NE(lastTimeout, log.rend());
    EXPECT_EQ(*lastTimeout, "timeout 5");

    board.TearDown();
}

}  // namespace
