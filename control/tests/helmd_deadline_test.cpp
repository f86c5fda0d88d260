// The 60 s command time-out holds however long the command's work takes: a
// command that first waits 20 s for config.db and then calls a daemon that
// never answers still gets its time-out reply on time, while helmd keeps
// answering other calls and beating. This test waits the time-out out.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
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

// Holds config.db's lock from construction until Release(); when it let go.
class ConfigDatabaseHold {
public:
    ConfigDatabaseHold() : lock_(std::in_place, kConfigDatabasePath) {}
    Clock::time_point Release() {
        if (lock_) {
            lock_.reset();
            released_ = Clock::now();
        }
        return released_;
    }

private:
    std::optional<FileLock> lock_;
    Clock::time_point released_;
};

// helmd's command time-out. Counted from the command's arrival it ends less
// than this after config.db is free (that is held for the first 20 s);
// counted from the work, or waiting for the work, it would end this long
// after or later.
constexpr auto kCommandTimeOut = 60s;
constexpr auto kConfigDatabaseHeld = 20s;

// Waits until `caller` has the answer to `probe` and helmd beat after it;
// when the probe was answered, in `answered`.
bool AnsweredAndBeatAfter(BusClient& caller, dbus_uint32_t probe, const HeartbeatWatch& heartbeats,
                          Clock::time_point& answered) {
    std::optional<Variant> answer;
    const bool came = WaitUntil([&] {
        if (!answer && (answer = caller.AnswerTo(probe))) answered = Clock::now();
        return answer && heartbeats.CountBetween(answered, Clock::now()) >= 1;
    });
    EXPECT_TRUE(!answer || ReturnCode(*answer) == OK) << VariantToText(*answer);
    return came;
}

struct Answer {
    std::optional<Variant> reply;
    Clock::time_point at;  // when it came
};

// The answers to `commands` posted on `caller`, each waited for as long as
// its time-out, watched together so that each one's arrival is its own.
std::vector<Answer> AwaitAnswers(BusClient& caller, const std::vector<dbus_uint32_t>& commands) {
    std::vector<Answer> answers(commands.size());
    WaitUntil(
        [&] {
            bool all = true;
            for (std::size_t i = 0; i < commands.size(); ++i) {
                if (!answers[i].reply && (answers[i].reply = caller.AnswerTo(commands[i]))) answers[i].at = Clock::now();
                all = all && answers[i].reply.has_value();
            }
            return all;
        },
        kCommandTimeOut + kEventMargin);
    return answers;
}

// helmd's loop is never the one that waits: an "info" posted behind the
// command is answered, and helmd beats after it, while the command waits for
// config.db, and again while it waits for clockd. Each is judged before the
// command's answer, which comes after them on the same connection.
TEST_F(HelmdDeadline, SilentCalleeBehindABusyConfigDatabase) {
    SilentPeer clockd(kClockdBusName);
    ASSERT_TRUE(clockd.Owned());
    const MapVariant request{{kAct, "set_timers_enable"},
                             {kSession, SessionFor("admin")},
                             {kRecordChannelId, 0},
                             {kRecordChannelTimersEnable, 1}};
    const HeartbeatWatch heartbeats(kHelmdModule);
    ConfigDatabaseHold held;

    BusClient caller;
    const auto sent = Clock::now();
    const dbus_uint32_t command = caller.Post(kHelmdBusName, kCommand, request);
    ASSERT_NE(command, 0u);
    Clock::time_point infoWhileHeld;
    EXPECT_TRUE(AnsweredAndBeatAfter(caller, caller.Post(kHelmdBusName, kInfoMember), heartbeats, infoWhileHeld))
        << "no answer and beat while the command waited for config.db";
    EXPECT_FALSE(caller.AnswerTo(command).has_value()) << "answered while config.db was held";
    std::this_thread::sleep_until(sent + kConfigDatabaseHeld);
    const auto released = held.Release();

    EXPECT_TRUE(clockd.WaitForCall(kCommandTimeOut)) << "the command never called clockd";
    Clock::time_point infoWhileCalling;
    EXPECT_TRUE(AnsweredAndBeatAfter(caller, caller.Post(kHelmdBusName, kInfoMember), heartbeats, infoWhileCalling))
        << "no answer and beat while the command waited for clockd";
    EXPECT_FALSE(caller.AnswerTo(command).has_value()) << "answered before helmd answered and beat meanwhile";

    const Answer answer = AwaitAnswers(caller, {command}).front();
    ASSERT_TRUE(answer.reply.has_value()) << "no answer to the command";
    EXPECT_EQ(*answer.reply, Variant(ErrorDetails(DBUS_GET_RESPONSE)));
    const Clock::time_point answered = answer.at;
    const auto seconds = [](Clock::duration time) { return std::chrono::duration<double>(time).count(); };
    std::cout << "answered after " << seconds(answered - sent) << " s (" << seconds(answered - released)
              << " s after config.db was free); info answered " << seconds(infoWhileHeld - sent) << " s and "
              << seconds(infoWhileCalling - released) << " s into the waits\n";
    EXPECT_GE(answered - sent, kCommandTimeOut);
    EXPECT_LT(answered - released, kCommandTimeOut) << "counted from the arrival, not from the work";
    EXPECT_TRUE(log_->WaitFor("|DBUS_GET_RESPONSE|act=set_timers_enable"));
}

// Commands queued behind a stuck one each get their own time-out, counted
// from their own arrival, and helmd answers normally once the stuck one ends.
TEST_F(HelmdDeadline, EveryQueuedCommandTimesOutOnItsOwn) {
    SilentPeer clockd(kClockdBusName);
    ASSERT_TRUE(clockd.Owned());
    const std::string session = SessionFor("admin");
    const MapVariant stuck{
        {kAct, "set_timers_enable"}, {kSession, session}, {kRecordChannelId, 0}, {kRecordChannelTimersEnable, 1}};
    const MapVariant quick{{kAct, "get_time"}, {kSession, session}};

    ConfigDatabaseHold held;
    const auto holding = Clock::now();

    // Both on one connection: helmd takes them in this order.
    BusClient caller;
    const auto sent = Clock::now();
    const dbus_uint32_t stuckCall = caller.Post(kHelmdBusName, kCommand, stuck);
    const dbus_uint32_t quickCall = caller.Post(kHelmdBusName, kCommand, quick);
    ASSERT_NE(stuckCall, 0u);
    ASSERT_NE(quickCall, 0u);
    std::this_thread::sleep_until(holding + kConfigDatabaseHeld);
    const auto released = held.Release();

    for (const Answer& answer : AwaitAnswers(caller, {stuckCall, quickCall})) {
        ASSERT_TRUE(answer.reply.has_value()) << "no answer";
        EXPECT_EQ(*answer.reply, Variant(ErrorDetails(DBUS_GET_RESPONSE)));
        std::cout << "answered after " << std::chrono::duration<double>(answer.at - sent).count() << " s\n";
        EXPECT_GE(answer.at - sent, kCommandTimeOut);
        EXPECT_LT(answer.at - released, kCommandTimeOut) << "counted from the arrival, not from the work";
    }
    // The stuck command's work ends some 20 s after its time-out.
    Variant later;
    EXPECT_TRUE(WaitUntil(
        [&] {
            later = client_->Call(kHelmdBusName, kCommand, quick, 5000);
            return ReturnCode(later) == 0x10000 + 24;
        },
        20s + kEventMargin))
        << VariantToText(later);
}

}  // namespace
}  // namespace helmd_test
