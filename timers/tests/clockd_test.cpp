// clockd on a private bus with a fresh board: timers in config.db, the
// "timer_update" signal and method as the control daemon sends them, and the
// "timer_start" / "timer_stop" signals it answers with.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/database/variant.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/testing/bus_client.h"
#include "common/testing/child_process.h"
#include "common/testing/daemon_ready.h"
#include "common/testing/log_socket.h"
#include "common/testing/signal_listener.h"
#include "common/testing/sqlite_tool.h"
#include "common/testing/wait.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

double WallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

long long ReturnCode(const Variant& reply) {
    return GetFieldOr(kReturnCode, reply, Variant(-1LL)).get<long long>();
}

std::string Sql(const std::string& statement) { return RunSqliteTool(kConfigDatabasePath, statement); }

// Adds a one-shot timer row and returns its id.
long long AddOnceTimer(long long channel, long long start, long long duration) {
    return std::stoll(Sql("INSERT INTO timer_list (record_channel_id, start_timestamp, timer_duration, timer_repeat) "
                          "VALUES (" + std::to_string(channel) + ", " + std::to_string(start) + ", " +
                          std::to_string(duration) + ", 0); SELECT last_insert_rowid();"));
}

void SetTimersEnable(long long channel, int enable) {
    Sql("UPDATE record_channel_list SET record_channel_timers_enable=" + std::to_string(enable) +
        " WHERE record_channel_id=" + std::to_string(channel) + ";");
}

struct TimerSignal {
    std::string member;
    long long channel = -1;
    double at = 0;  // wall seconds when it arrived
};

// Collects every signal of the timer interface on its own connection.
class TimerSignalWatch {
public:
    std::vector<TimerSignal> Seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Waits until `count` signals arrived.
    std::vector<TimerSignal> WaitFor(size_t count, std::chrono::milliseconds limit) const {
        WaitUntil([&] { return Seen().size() >= count; }, limit);
        return Seen();
    }

private:
    void Seen(ReplyMessage& message) {
        if (message.GetInterface() != kTimerInterface) return;
        TimerSignal signal{message.GetMember(), -1, WallSeconds()};
        signal.channel = GetFieldOr(kRecordChannelId, ReadVariant(message), Variant(-1LL)).get<long long>();
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(signal);
    }

    mutable std::mutex mutex_;
    std::vector<TimerSignal> seen_;
    SignalListener listener_{{kTimerInterface}, [this](ReplyMessage& message) { Seen(message); }};
};

// Waits for the `count`th signal and checks that it is `member` for `channel`.
::testing::AssertionResult NthSignalIs(const TimerSignalWatch& watch, size_t count, const std::string& member,
                                       long long channel) {
    const auto seen = watch.WaitFor(count, kEventMargin);
    if (seen.size() != count) return ::testing::AssertionFailure() << seen.size() << " signals, not " << count;
    if (seen.back().member != member || seen.back().channel != channel) {
        return ::testing::AssertionFailure() << seen.back().member << " " << seen.back().channel;
    }
    return ::testing::AssertionSuccess();
}

class ClockdTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(VornRoot());
        const std::string command = std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board '" + VornRoot() + "' '" +
                                    VORN_BINARY_DIR + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        log_ = std::make_unique<LogSocket>();
    }
    void TearDown() override {
        if (clockd_) {
            clockd_->Signal(SIGTERM);
            const Outcome outcome = clockd_->Finish();
            EXPECT_EQ(outcome.status, 0) << outcome.err;
        }
        clockd_.reset();
        log_.reset();
    }

    void StartClockd() {
        clockd_ = std::make_unique<Child>(std::vector<std::string>{std::string(VORN_BINARY_DIR) + "/bin/clockd"});
        ASSERT_TRUE(WaitInitialized(client_, *clockd_, kClockdBusName)) << "clockd did not start";
    }

    void EmitTimerUpdate(const Variant& body) {
        BusMessage signal;
        ASSERT_TRUE(signal.NewSignal(kObjectPath, kSignalInterface, kTimerUpdateMember));
        AppendVariant(body, signal);
        ASSERT_EQ(client_.Connection().SendSignal(signal), 0);
    }

    Variant SwitchTimers(long long channel, long long enable) {
        return client_.Call(kClockdBusName, kTimerUpdateMember,
                            MapVariant{{kRecordChannelId, channel}, {kRecordChannelTimersEnable, enable}});
    }

    std::unique_ptr<LogSocket> log_;
    BusClient client_;
    std::unique_ptr<Child> clockd_;
};

TEST_F(ClockdTest, AnnouncedTimerStartsAndStopsOnTime) {
    SetTimersEnable(0, 1);
    StartClockd();
    TimerSignalWatch watch;
    // As long as the margin a busy machine needs, so that a signal a whole
    // duration late (the start at the stop, the stop a second time over)
    // is told from a late one.
    const long long duration = kEventMargin.count();
    const long long start = static_cast<long long>(::time(nullptr)) + 3;
    const long long id = AddOnceTimer(0, start, duration);
    EmitTimerUpdate(MapVariant{{kTimerId, id}});
    const auto seen = watch.WaitFor(2, 3s + 2 * kEventMargin);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& signal : seen) std::cout << signal.member << " " << signal.at - start << " s after the start\n";
    // Never early, and each within the margin of its time.
    EXPECT_EQ(seen[0].member, kTimerStartMember);
    EXPECT_EQ(seen[0].channel, 0);
    EXPECT_GE(seen[0].at, start);
    EXPECT_LT(seen[0].at, start + duration);
    EXPECT_EQ(seen[1].member, kTimerStopMember);
    EXPECT_EQ(seen[1].channel, 0);
    EXPECT_GE(seen[1].at, start + duration);
    EXPECT_LT(seen[1].at, start + 2 * duration);
}

// The method's answers and the signals that follow it; that a switched-off
// channel stays silent is judged on the timer lists with a set clock.
TEST_F(ClockdTest, SwitchingTimersOffStopsAtOnceAndOnLoadsThemAgain) {
    SetTimersEnable(1, 1);
    AddOnceTimer(1, static_cast<long long>(::time(nullptr)) - 10, 600);
    TimerSignalWatch watch;
    StartClockd();
    ASSERT_TRUE(NthSignalIs(watch, 1, kTimerStartMember, 1));
    const double asked = WallSeconds();
    EXPECT_EQ(ReturnCode(SwitchTimers(1, 0)), OK);
    ASSERT_TRUE(NthSignalIs(watch, 2, kTimerStopMember, 1));
    // At once, not when the timer runs out some ten minutes on.
    std::cout << "stopped " << watch.Seen().back().at - asked << " s after the switch\n";
    EXPECT_LT(watch.Seen().back().at - asked, 120.0);

    EXPECT_EQ(ReturnCode(SwitchTimers(1, 1)), OK);
    EXPECT_TRUE(NthSignalIs(watch, 3, kTimerStartMember, 1));
    EXPECT_EQ(ReturnCode(SwitchTimers(1, 1)), OK);  // already on
}

// The channels are those of the configuration, not a fixed pair.
TEST_F(ClockdTest, TimerOfAThirdChannelFires) {
    Sql("INSERT INTO record_channel_list (record_channel_id, max_duration, video_source_id, audio_source_id, "
        "record_channel_enable, record_enable, record_importance, record_timer_state, "
        "record_audio_activity_detector_state, record_video_activity_detector_state, record_channel_timers_enable, "
        "record_channel_time_start) VALUES (2, 300, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0);");
    StartClockd();
    TimerSignalWatch watch;
    const long long id = AddOnceTimer(2, static_cast<long long>(::time(nullptr)) - 1, 600);
    EmitTimerUpdate(MapVariant{{kTimerId, id}});
    EXPECT_TRUE(NthSignalIs(watch, 1, kTimerStartMember, 2));
}

TEST_F(ClockdTest, BadInputIsLoggedOrRefused) {
    StartClockd();
    EmitTimerUpdate(MapVariant{{"other", 1LL}});
    EXPECT_TRUE(log_->WaitFor("timer_id"));
    EmitTimerUpdate(MapVariant{{kTimerId, -3LL}});
    struct MethodCase {
        MapVariant body;
        std::string missing;
    };
    const MethodCase cases[] = {
        {MapVariant{}, kRecordChannelId},
        {MapVariant{{kRecordChannelId, 0LL}}, kRecordChannelTimersEnable},
        {MapVariant{{kRecordChannelId, 0LL}, {kRecordChannelTimersEnable, 2LL}}, kRecordChannelTimersEnable},
        {MapVariant{{kRecordChannelId, -1LL}, {kRecordChannelTimersEnable, 1LL}}, kRecordChannelId},
    };
    for (const auto& c : cases) {
        const Variant reply = client_.Call(kClockdBusName, kTimerUpdateMember, c.body);
        EXPECT_EQ(ReturnCode(reply), UNKNOWN) << c.missing;
        const std::string message = GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>();
        EXPECT_EQ(message.rfind(c.missing + " ", 0), 0u) << message;
    }
    EXPECT_EQ(ReturnCode(client_.Call(kClockdBusName, kInfoMember)), OK);
}

// A caller that leaves before its answer makes the reply fail; clockd logs
// it and keeps serving. Each call switches the timers of channel 0 off, so
// that its "timer_stop" shows the call being handled.
TEST_F(ClockdTest, ReplyToAVanishedCallerDoesNotEndTheDaemon) {
    StartClockd();
    TimerSignalWatch watch;
    for (int i = 0; i < 3; ++i) {
        BusConnection caller;
        caller.Connect();
        BusMessage call;
        ASSERT_TRUE(call.NewMethodCall(kClockdBusName, kObjectPath, kCommandInterface, kTimerUpdateMember));
        AppendVariant(MapVariant{{kRecordChannelId, 0LL}, {kRecordChannelTimersEnable, 0LL}}, call);
        ASSERT_TRUE(dbus_connection_send(caller.Raw(), call.Raw(), nullptr));
        dbus_connection_flush(caller.Raw());
    }
    ASSERT_TRUE(NthSignalIs(watch, 3, kTimerStopMember, 0));
    // Served after the third call's reply went out.
    EXPECT_EQ(ReturnCode(client_.Call(kClockdBusName, kInfoMember)), OK);
    EXPECT_TRUE(clockd_->Running());
}

TEST_F(ClockdTest, ExitEndsWithStatusZero) {
    StartClockd();
    EXPECT_EQ(ReturnCode(client_.Call(kClockdBusName, kExitMember)), OK);
    const Outcome outcome = clockd_->Finish();
    EXPECT_EQ(outcome.status, 0);
    clockd_.reset();
}

}  // namespace
}  // namespace vorn
