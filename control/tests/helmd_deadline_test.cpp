// The 60 s command time-out holds however long the command's work takes: a
// command that first waits 20 s for config.db and then calls a daemon that
// never answers still gets its time-out reply on time, while helmd keeps
// answering other calls and beating. This test waits the time-out out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/database/database_lock.h"
#include "common/testing/heartbeat_watch.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HelmdDeadline : public HelmdSuite {};

// Asks "info" about once a second until stopped; the slowest answer.
class InfoProbe {
public:
    InfoProbe() {
        thread_ = std::thread([this] {
            BusClient client;
            while (!done_) {
                const auto asked = Clock::now();
                if (ReturnCode(client.Call(kHelmdBusName, kInfoMember, MapVariant{}, 10000)) != OK) ++failures_;
                slowest_ = std::max(slowest_.load(), Clock::now() - asked);
                std::this_thread::sleep_for(1s);
            }
        });
    }
    ~InfoProbe() { Stop(); }
    void Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Clock::duration Slowest() const { return slowest_; }
    int Failures() const { return failures_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<Clock::duration> slowest_{Clock::duration{0}};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

TEST_F(HelmdDeadline, SilentCalleeBehindABusyConfigDatabase) {
    SilentPeer clockd(kClockdBusName);
    ASSERT_TRUE(clockd.Owned());
    const MapVariant request{{kAct, "set_timers_enable"},
                             {kSession, SessionFor("admin")},
                             {kRecordChannelId, 0},
                             {kRecordChannelTimersEnable, 1}};
    HeartbeatWatch heartbeats(kHelmdModule);
    std::this_thread::sleep_for(300ms);  // the watch's subscription is in place

    std::promise<void> held;
    std::thread holder([&held] {
        FileLock lock(kConfigDatabasePath);
        held.set_value();
        std::this_thread::sleep_for(20s);
    });
    held.get_future().wait();

    InfoProbe probe;
    const auto sent = Clock::now();
    const Variant reply = client_->Call(kHelmdBusName, kCommand, request, 70000);
    const auto answered = Clock::now();
    probe.Stop();
    holder.join();

    EXPECT_EQ(reply, Variant(ErrorDetails(DBUS_GET_RESPONSE))) << client_->LastError();
    EXPECT_GE(answered - sent, 60s);
    EXPECT_LE(answered - sent, 65s);
    EXPECT_LE(heartbeats.LongestGap(sent, answered), 2s);
    EXPECT_EQ(probe.Failures(), 0);
    EXPECT_LT(probe.Slowest(), 2s);
    EXPECT_TRUE(log_->WaitFor("|DBUS_GET_RESPONSE|act=set_timers_enable"));
}

}  // namespace
}  // namespace helmd_test
