// The 60 s command time-out holds however long the command's work takes: a
// command that first waits 20 s for config.db and then calls a daemon that
// never answers still gets its time-out reply on time, while helmd keeps
// answering other calls and beating. This test waits the time-out out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include "common/database/database_lock.h"
#include "common/testing/heartbeat_watch.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HelmdDeadline : public HelmdSuite {};

// A thread that holds config.db's lock for `time`, once it holds it; notes
// in `released` when it let go (read it after the join).
std::thread HoldConfigDatabase(Clock::duration time, Clock::time_point& released) {
    std::promise<void> held;
    auto ready = held.get_future();
    std::thread holder([held = std::move(held), time, &released]() mutable {
        {
            FileLock lock(kConfigDatabasePath);
            held.set_value();
            std::this_thread::sleep_for(time);
        }
        released = Clock::now();
    });
    ready.wait();
    return holder;
}

// helmd's command time-out. Counted from the command's arrival it ends less
// than this after config.db is free (that is held for the first 20 s);
// counted from the work, or waiting for the work, it would end this long
// after or later.
constexpr auto kCommandTimeOut = 60s;

// Asks "info" about once a second until stopped: when each answer came.
class InfoProbe {
public:
    InfoProbe() {
        thread_ = std::thread([this] {
            BusClient client;
            while (!done_) {
                const auto asked = Clock::now();
                const bool ok = ReturnCode(client.Call(kHelmdBusName, kInfoMember, MapVariant{}, 10000)) == OK;
                const auto now = Clock::now();
                if (ok) answers_.push_back(now);
                if (!ok) ++failures_;
                slowest_ = std::max(slowest_, now - asked);
                std::this_thread::sleep_for(1s);
            }
        });
    }
    ~InfoProbe() { Stop(); }
    void Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // These read what the thread wrote: after Stop().
    int AnsweredBetween(Clock::time_point from, Clock::time_point to) const {
        return static_cast<int>(
            std::count_if(answers_.begin(), answers_.end(), [&](auto at) { return at >= from && at <= to; }));
    }
    Clock::duration Slowest() const { return slowest_; }
    int Failures() const { return failures_; }

private:
    std::atomic<bool> done_{false};
    std::vector<Clock::time_point> answers_;
    Clock::duration slowest_{0};
    int failures_ = 0;
    std::thread thread_;
};

// A loop held through a span gives no beat and no answer inside it; a free
// one beats and answers about once a second (these spans last 20 and 40 s).
constexpr int kSignsOfAFreeLoop = 5;

TEST_F(HelmdDeadline, SilentCalleeBehindABusyConfigDatabase) {
    SilentPeer clockd(kClockdBusName);
    ASSERT_TRUE(clockd.Owned());
    const MapVariant request{{kAct, "set_timers_enable"},
                             {kSession, SessionFor("admin")},
                             {kRecordChannelId, 0},
                             {kRecordChannelTimersEnable, 1}};
    HeartbeatWatch heartbeats(kHelmdModule);

    Clock::time_point released;
    std::thread holder = HoldConfigDatabase(20s, released);

    InfoProbe probe;
    const auto sent = Clock::now();
    const Variant reply = client_->Call(kHelmdBusName, kCommand, request, 70000);
    const auto answered = Clock::now();
    probe.Stop();
    holder.join();

    EXPECT_EQ(reply, Variant(ErrorDetails(DBUS_GET_RESPONSE))) << client_->LastError();
    const auto seconds = [](Clock::duration time) { return std::chrono::duration<double>(time).count(); };
    std::cout << "answered after " << seconds(answered - sent) << " s (" << seconds(answered - released)
              << " s after config.db was free), slowest info " << seconds(probe.Slowest()) << " s\n";
    EXPECT_GE(answered - sent, kCommandTimeOut);
    EXPECT_LT(answered - released, kCommandTimeOut) << "counted from the arrival, not from the work";
    // Helmd's loop went on while the work waited for config.db, and while it waited for clockd.
    for (const auto& [from, to] : {std::pair(sent, released), std::pair(released, answered)}) {
        EXPECT_GE(heartbeats.CountBetween(from, to), kSignsOfAFreeLoop);
        EXPECT_GE(probe.AnsweredBetween(from, to), kSignsOfAFreeLoop);
    }
    EXPECT_EQ(probe.Failures(), 0);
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

    Clock::time_point released;
    std::thread holder = HoldConfigDatabase(20s, released);

    struct Answer {
        Variant reply;
        Clock::duration took;
        Clock::time_point at;
    };
    const auto call = [](const MapVariant& request) {
        BusClient client;
        const auto sent = Clock::now();
        Variant reply = client.Call(kHelmdBusName, kCommand, request, 70000);
        const auto answered = Clock::now();
        return Answer{std::move(reply), answered - sent, answered};
    };
    auto first = std::async(std::launch::async, call, stuck);
    std::this_thread::sleep_for(2s);
    auto second = std::async(std::launch::async, call, quick);
    const Answer stuckAnswer = first.get();
    const Answer quickAnswer = second.get();
    holder.join();

    for (const Answer* answer : {&stuckAnswer, &quickAnswer}) {
        EXPECT_EQ(answer->reply, Variant(ErrorDetails(DBUS_GET_RESPONSE)));
        std::cout << "answered after " << std::chrono::duration<double>(answer->took).count() << " s\n";
        EXPECT_GE(answer->took, kCommandTimeOut);
        EXPECT_LT(answer->at - released, kCommandTimeOut) << "counted from the arrival, not from the work";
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
