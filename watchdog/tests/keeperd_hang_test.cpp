// A hung daemon is dumped and replaced at the next supervision pass; a daemon
// that cannot be brought back ends keeperd with the watchdog shortened and
// armed (no magic close), so the board resets. Waits out two passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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
    ASSERT_TRUE(WaitUntil([&] { return board.Pid("clockd") > 0 && board.Pid("clockd") != hung; }, 300s))
        << "clockd was not replaced";
    const auto replaced = std::chrono::steady_clock::now();
    EXPECT_LT(replaced - stopped, 240s);
    EXPECT_GT(DumpCount(), dumpsBefore) << "no dump of the hung daemon";
    EXPECT_NE(kill(hung, 0), 0) << "the hung process still exists";
    EXPECT_TRUE(WaitUntil([&] { return board.AnswersInfo("clockd"); }, 60s));

    // agentd's stand-in fails five initialization checks: keeperd ends.
    ASSERT_TRUE(WaitUntil([&] { return !board.Keeperd().Running(); }, 240s)) << "keeperd did not end";
    EXPECT_EQ(board.Keeperd().Finish().status, 1);
    ASSERT_TRUE(WaitUntil(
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

// Times the watchdog stand-in's keep-alives as they appear in its log.
class KeepAliveClock {
public:
    explicit KeepAliveClock(const KeeperBoard& board)
        : board_(board), seen_(Count()), watcher_([this] { Watch(); }) {}
    ~KeepAliveClock() {
        stop_ = true;
        watcher_.join();
    }
    // The longest time without a keep-alive from the clock's start until now.
    std::chrono::milliseconds LongestGap() {
        std::lock_guard<std::mutex> lock(mutex_);
        auto longest = std::chrono::steady_clock::now() - last_;
        for (size_t i = 1; i < times_.size(); ++i) longest = std::max(longest, times_[i] - times_[i - 1]);
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    }

private:
    size_t Count() const {
        const auto log = board_.WatchdogLog();
        return static_cast<size_t>(std::count(log.begin(), log.end(), "keepalive"));
    }
    void Watch() {
        while (!stop_) {
            const size_t count = Count();
            if (count != seen_) {
                std::lock_guard<std::mutex> lock(mutex_);
                last_ = std::chrono::steady_clock::now();
                times_.push_back(last_);
                seen_ = count;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    const KeeperBoard& board_;
    size_t seen_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> times_{last_};
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

// A requested restart of all daemons waits 5 x (2 s + 30 s) for a daemon that
// holds its bus name and never answers. keeperd feeds the watchdog all along:
// no gap longer than a supervision pass (60 s), with 30 s to spare for the
// steps around a feed on a busy machine (the time-out is 480 s; without the
// feeds the gap was 120 s).
TEST(KeeperdHangTest, WatchdogIsFedWhileARequestedRestartWaitsForASilentDaemon) {
    KeeperBoard board;
    board.LayOut(/*withNginx=*/false);
    board.StartWatchdogStandin();
    board.StartKeeperd();
    ASSERT_TRUE(board.AllUp(240s));
    const std::string agentd = KeeperBoard::Root("/opt/vorn/bin/agentd");
    fs::remove(agentd);
    fs::create_symlink(VORN_SILENT_DAEMON, agentd);

    const size_t callsBefore = board.StandinCalls().size();
    KeepAliveClock keepAlives(board);
    ASSERT_EQ(board.EmitSignal("restart_all_modules"), 0);
    // The web server is started last, after the silent daemon's checks.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto calls = board.StandinCalls();
            const auto stop = std::find(calls.begin() + static_cast<long>(std::min(callsBefore, calls.size())),
                                        calls.end(), "nginx.init stop");
            return stop != calls.end() && std::find(stop, calls.end(), "nginx.init start") != calls.end();
        },
        480s))
        << "the restart did not end";
    EXPECT_LE(keepAlives.LongestGap().count(), 90000) << "ms without a keep-alive";
    EXPECT_TRUE(board.Keeperd().Running());

    board.TearDown();
}

}  // namespace
