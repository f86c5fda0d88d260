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

// A thread that holds config.db's lock for `time`, once it holds it.
std::thread HoldConfigDatabase(Clock::duration time) {
    std::promise<void> held;
    auto ready = held.get_future();
    std::thread holder([held = std::move(held), time]() mutable {
        FileLock lock(kConfigDatabasePath);
        held.set_value();
        std::this_thread::sleep_for(time);
    });
    ready.wait();
    return holder;
}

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

    std::thread holder = HoldConfigDatabase(20s);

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

// Commands queued behind a stuck one each get their own time-out, counted
// from their own arrival, and helmd answers normally once the stuck one ends.
TEST_F(HelmdDeadline, EveryQueuedCommandTimesOutOnItsOwn) {
    SilentPeer clockd(kClockdBusName);
    ASSERT_TRUE(clockd.Owned());
    const std::string session = SessionFor("admin");
    const MapVariant stuck{{kAct, "set_timers_enable"},
                           {kSession, session},
                           {kRecordChannelId, 0},
                           {kRecordChannelTimersEnable, 1}};
    const MapVariant quick{{kAct, "get_time"}, {kSession, session}};

    std::thread holder = HoldConfigDatabase(20s);

    struct Answer {
        Variant reply;
        Clock::duration took;
    };
    const auto call = [](const MapVariant& request) {
        BusClient client;
        const auto sent = Clock::now();
        Variant reply = client.Call(kHelmdBusName, kCommand, request, 70000);
        return Answer{std::move(reply), Clock::now() - sent};
    };
    auto first = std::async(std::launch::async, call, stuck);
    std::this_thread::sleep_for(2s);
    auto second = std::async(std::launch::async, call, quick);
    const Answer stuckAnswer = first.get();
    const Answer quickAnswer = second.get();
    holder.join();

    for (const Answer* answer : {&stuckAnswer, &quickAnswer}) {
        EXPECT_EQ(answer->reply, Variant(ErrorDetails(DBUS_GET_RESPONSE)));
        EXPECT_GE(answer->took, 60s);
        EXPECT_LE(answer->took, 65s);
    }
    // The stuck command's work ends some 20 s after its time-out.
    Variant later;
    const auto deadline = Clock::now() + 40s;
    do {
        later = client_->Call(kHelmdBusName, kCommand, quick, 5000);
    } while (ReturnCode(later) != 0x10000 + 24 && Clock::now() < deadline);
    EXPECT_EQ(ReturnCode(later), 0x10000 + 24) << VariantToText(later);
}

}  // namespace
}  // namespace helmd_test
