/*
 * Tests the timer commands: who may run them, add_timer's argument bounds, list order, deletion,
 * and set_timers_enable's state changes and calls to the timers daemon. Timers adds two accounts
 * once per suite, opens an admin session for each test and drains the SignalWatch, so each test
 * sees only broadcasts it caused. Requests go through Run, which attaches a session. TimersEnable
 * adds a call log that ReadCalls reads and deletes, so each check sees only the calls made since
 * the previous read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "control/tests/helmd_fixture.h"
#include "control/tests/users/signal_watch.h"

namespace helmd_test {
namespace {

// Start plus duration is probed up to this value to check how add_timer handles overflow at the
// end of a timer.
constexpr long long kMax = std::numeric_limits<long long>::max();

// Returns "" when the reply has no return_message.
std::string Message(const Variant& reply) { return GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>(); }

class Timers : public HelmdSuite {
protected:
    static void SetUpTestSuite() {
        HelmdSuite::SetUpTestSuite();
        // As WhoMayRunTheTimerCommands expects, "recorder" may change timers and "clerk" may not.
        AddAccount("recorder", "user", 0, 0, 1);
        AddAccount("clerk", "user", 1, 1, 0);
    }
    void SetUp() override {
        admin_ = SessionFor("admin");
        // Discards broadcasts left over from earlier tests, so each Drain in a test returns only
        // that test's broadcasts.
        watch_.Drain();
    }

    Variant Run(MapVariant request, const std::string& session) {
        // Any session already in the request is overwritten. The one-argument overload uses the
        // admin session.
        request[kSession] = session;
        return client_->Command(request);
    }
    Variant Run(MapVariant request) { return Run(std::move(request), admin_); }

    // A one-shot timer request with no weekday keys.
    static MapVariant OneShot(long long channel, long long start, long long duration) {
        return {{kAct, "add_timer"}, {kRecordChannelId, channel}, {kStartTimestamp, start},
                {kTimerDuration, duration}, {kTimerRepeat, 0}};
    }
    // Sets all seven day keys to 0 before setting monday, because add_timer refuses a weekly
    // request missing any day key (see "missing sunday"). Passing monday=0 gives a weekly timer
    // with no weekday.
    static MapVariant Weekly(long long channel, long long start, long long duration, long long monday = 1) {
        MapVariant request = OneShot(channel, start, duration);
        request[kTimerRepeat] = 1;
        for (const std::string* day : {&kMonday, &kTuesday, &kWednesday, &kThursday, &kFriday, &kSaturday, &kSunday}) {
            request[*day] = 0;
        }
        request[kMonday] = monday;
        return request;
    }
    // The whole table in id order, used to show that a refused request stored nothing.
    static std::string TimerRows() { return Sql(kConfigDatabasePath, "SELECT * FROM timer_list ORDER BY timer_id;"); }

    std::string admin_;
    SignalWatch watch_;
};

TEST_F(Timers, WhoMayRunTheTimerCommands) {
    const std::string sessions[] = {admin_, SessionFor("recorder"), SessionFor("clerk")};
    const bool mayChange[] = {true, true, false};
    StandinDaemon clockd(kClockdBusName);
    ASSERT_TRUE(clockd.Ready());
    for (int who = 0; who < 3; ++who) {
        const Variant added = Run(OneShot(0, 1000, 60), sessions[who]);
        EXPECT_EQ(ReturnCode(added), mayChange[who] ? 0x10000 + 44 : LOGIN) << who;
        // A refused add has no timer_id, so 999999 is used. The clerk's delete of that id must
        // still give LOGIN, which shows that permission is checked before the id.
        const long long id = GetFieldOr(kTimerId, added, Variant(999999LL)).get<long long>();
        EXPECT_EQ(ReturnCode(Run({{kAct, "delete_timer"}, {kTimerId, id}}, sessions[who])),
                  mayChange[who] ? 0x10000 + 45 : LOGIN)
            << who;
        EXPECT_EQ(ReturnCode(Run({{kAct, "set_timers_enable"}, {kRecordChannelId, 0}, {kRecordChannelTimersEnable, 1}},
                                 sessions[who])),
                  mayChange[who] ? 0x10000 + 46 : LOGIN)
            << who;
        // Listing is allowed for all three accounts.
        EXPECT_EQ(ReturnCode(Run({{kAct, "get_timer_list"}, {kRecordChannelId, 0}}, sessions[who])), 0x10000 + 43) << who;
    }
}

// Every successful add_timer stores one row and broadcasts exactly one
// "timer_update" with its id; a refused one stores and sends nothing.
TEST_F(Timers, AddTimerBoundaries) {
    // Erasing one day key makes the request incomplete, which gives UNKNOWN naming "sunday".
    MapVariant noSunday = Weekly(0, 1000, 600);
    noSunday.erase(kSunday);
    MapVariant oneShotWithExtras = OneShot(0, 1000, 600);
    oneShotWithExtras[kStopTimestamp] = "never";
    oneShotWithExtras[kMonday] = 7;
    const auto withStop = [](MapVariant request, long long stop) {
        request[kStopTimestamp] = stop;
        return request;
    };
    // Bounds traced by the cases: duration 60 is the least accepted. For a weekly timer, stop must
    // be at least start + duration, so 1000 + 600 = 1600 passes and 1599 fails. An end of exactly
    // kMax passes ((kMax-60)+60), while (kMax-59)+60 and 1+kMax exceed it and are refused as too
    // big.
    const struct {
        const char* name;
        MapVariant request;
        long long code;        // OK: stored
        const char* message;   // nullptr: no "return_message"
    } cases[] = {
        {"duration 59", OneShot(0, 1000, 59), ARGUMENT, "Error timer_duration to small"},
        {"duration 60", OneShot(0, 1000, 60), OK, nullptr},
        {"stop at the end of the first period", withStop(Weekly(0, 1000, 600), 1600), OK, nullptr},
        {"stop before the end of the first period", withStop(Weekly(0, 1000, 600), 1599), ARGUMENT,
         "Error stop_time to small"},
        {"weekly without an end", Weekly(1, 1000, 600), OK, nullptr},
        {"no weekday", Weekly(0, 1000, 600, 0), ARGUMENT, nullptr},
        {"missing sunday", noSunday, UNKNOWN, "sunday "},
        {"one-shot ignores weekly keys", oneShotWithExtras, OK, nullptr},
        {"unknown channel", OneShot(99, 1000, 600), ARGUMENT, "record_channel_id"},
        {"negative start", OneShot(0, -1, 600), UNKNOWN, "start_timestamp "},
        {"end at the largest time", OneShot(0, kMax - 60, 60), OK, nullptr},
        {"end past the largest time", OneShot(0, kMax - 59, 60), ARGUMENT, "Error timer_duration to big"},
        {"largest duration from 0", OneShot(0, 0, kMax), OK, nullptr},
        {"largest duration from 1", Weekly(0, 1, kMax), ARGUMENT, "Error timer_duration to big"},
        {"weekly with the largest stop", withStop(Weekly(0, 1000, 600), kMax), OK, nullptr},
    };
    // One expected timer_update per stored timer, in case order, because Drain returns broadcasts
    // in the order sent.
    std::vector<std::string> expectedSignals;
    for (const auto& c : cases) {
        const std::string rowsBefore = TimerRows();
        const Variant reply = Run(c.request);
        if (c.code == OK) {
            ASSERT_EQ(ReturnCode(reply), 0x10000 + 44) << c.name << " " << VariantToText(reply);
            const long long id = GetFieldOr(kTimerId, reply, Variant(-1LL)).get<long long>();
            expectedSignals.push_back(SignalText(kTimerUpdateMember, MapVariant{{kTimerId, id}}));
            // The returned id must name exactly one stored row.
            EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT COUNT(*) FROM timer_list WHERE timer_id=" + std::to_string(id)), "1")
                << c.name;
        } else {
            EXPECT_EQ(ReturnCode(reply), c.code) << c.name;
            if (c.message == nullptr) {
                // With no message expected, the reply must hold the return code alone.
                EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, c.code}})) << c.name;
            } else {
                EXPECT_EQ(Message(reply).rfind(c.message, 0), 0u) << c.name << ": " << Message(reply);
            }
            EXPECT_EQ(TimerRows(), rowsBefore) << c.name;
        }
    }
    EXPECT_EQ(watch_.Drain(), expectedSignals);
    // Only the two weekly timers with a stop (1600 and kMax) match. The one-shot's "never" and
    // monday=7 were not stored.
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT COUNT(*) FROM timer_list WHERE stop_timestamp IS NOT NULL OR monday=7"),
              "2");
}

TEST_F(Timers, ListShowsRepeatingTimersFirstEachByDuration) {
    // Clears rows from earlier tests so the list holds only the timers added here.
    Sql(kConfigDatabasePath, "DELETE FROM timer_list;");
    EXPECT_EQ(Run({{kAct, "get_timer_list"}, {kRecordChannelId, 1}}),
              Variant(MapVariant{{kReturnCode, 0x10000 + 43}, {kTimerList, VectorVariant{}}}));
    const auto add = [&](MapVariant request) {
        return GetFieldOr(kTimerId, Run(std::move(request)), Variant(-1LL)).get<long long>();
    };
    const long long longOnce = add(OneShot(1, 5000, 900));
    const long long shortOnce = add(OneShot(1, 6000, 120));
    MapVariant weeklyWithEnd = Weekly(1, 1000, 3600);
    weeklyWithEnd[kStopTimestamp] = 100000;
    weeklyWithEnd[kSunday] = 1;
    const long long longWeekly = add(weeklyWithEnd);
    const long long shortWeekly = add(Weekly(1, 2000, 300));
    // Added on channel 0, so it must not appear in channel 1's list.
    add(OneShot(0, 1000, 60));  // another channel's

    const auto weekly = [](long long id, long long start, long long duration, long long sunday) {
        // Repeating rows carry every day key, while one-shot rows below carry none. A stop key
        // appears only on a row that was given one.
        return MapVariant{{kTimerId, id},     {kStartTimestamp, start}, {kTimerDuration, duration}, {kTimerRepeat, 1},
                          {kMonday, 1},       {kTuesday, 0},            {kWednesday, 0},            {kThursday, 0},
                          {kFriday, 0},       {kSaturday, 0},           {kSunday, sunday}};
    };
    MapVariant longWeeklyRow = weekly(longWeekly, 1000, 3600, 1);
    longWeeklyRow[kStopTimestamp] = 100000;
    const auto once = [](long long id, long long start, long long duration) {
        return MapVariant{{kTimerId, id}, {kStartTimestamp, start}, {kTimerDuration, duration}, {kTimerRepeat, 0}};
    };
    // Repeating timers come first, and each group is ordered by duration: 300 before 3600, and 120
    // before 900. longOnce was added before shortOnce yet comes after it, so the order does not
    // follow the id.
    EXPECT_EQ(Run({{kAct, "get_timer_list"}, {kRecordChannelId, 1}}),
              Variant(MapVariant{{kReturnCode, 0x10000 + 43},
                                 {kTimerList, VectorVariant{weekly(shortWeekly, 2000, 300, 0), longWeeklyRow,
                                                            once(shortOnce, 6000, 120), once(longOnce, 5000, 900)}}}));
    // An unknown channel gives ARGUMENT with the key name as its message.
    EXPECT_EQ(Run({{kAct, "get_timer_list"}, {kRecordChannelId, 99}}),
              Variant(MapVariant{{kReturnCode, ARGUMENT}, {kReturnMessage, kRecordChannelId}}));
}

TEST_F(Timers, DeleteTimerOnceThenRefused) {
    const long long id = GetFieldOr(kTimerId, Run(OneShot(0, 1000, 60)), Variant(-1LL)).get<long long>();
    ASSERT_GE(id, 0);
    EXPECT_EQ(Run({{kAct, "delete_timer"}, {kTimerId, id}}), Variant(MapVariant{{kReturnCode, 0x10000 + 45}}));
    EXPECT_EQ(Run({{kAct, "delete_timer"}, {kTimerId, id}}),
              Variant(MapVariant{{kReturnCode, ARGUMENT}, {kReturnMessage, kTimerId}}));
    // A negative id is refused with UNKNOWN, unlike a well-formed id that has already been
    // deleted.
    EXPECT_EQ(ReturnCode(Run({{kAct, "delete_timer"}, {kTimerId, -1}})), UNKNOWN);
    const std::string update = SignalText(kTimerUpdateMember, MapVariant{{kTimerId, id}});
    // One update from the add and one from the first delete. The two refused deletes broadcast
    // nothing.
    EXPECT_EQ(watch_.Drain(), (std::vector<std::string>{update, update}));
}

class TimersEnable : public Timers {
protected:
    static void SetUpTestSuite() {
        Timers::SetUpTestSuite();
        // Set once for the suite before any test starts a StandinDaemon. The call log path matches
        // the one ReadCalls reads.
        setenv("STANDIN_DAEMON_LOG", CallsLog().c_str(), 1);
        setenv("STANDIN_DAEMON_DIR", RootPath("/var/lib/standin").c_str(), 1);
    }
    static std::string CallsLog() { return RootPath("/var/log/clockd-calls.log"); }
    // Deleting the file after reading means the next call returns only calls made since. A missing
    // file reads as "".
    static std::string ReadCalls() {
        std::ifstream file(CallsLog());
        std::stringstream text;
        text << file.rdbuf();
        std::remove(CallsLog().c_str());
        return text.str();
    }
    // Channel 0: timer state, record_channel_timers_enable; the detectors stay as given.
    static void SetChannel(long long timerState, long long timersEnable, long long audioState) {
        // The video detector is always set to 1, and only the audio detector varies between cases.
        Sql(kConfigDatabasePath, "UPDATE record_channel_list SET record_timer_state=" + std::to_string(timerState) +
                                     ", record_channel_timers_enable=" + std::to_string(timersEnable) +
                                     ", record_audio_activity_detector_state=" + std::to_string(audioState) +
                                     ", record_video_activity_detector_state=1 WHERE record_channel_id=0;");
    }
    // Returns "timer_state|timers_enable" for channel 0.
    static std::string Channel() {
        return Sql(kConfigDatabasePath,
                   "SELECT record_timer_state, record_channel_timers_enable FROM record_channel_list WHERE "
                   "record_channel_id=0;");
    }
    Variant Enable(long long value) {
        return Run({{kAct, "set_timers_enable"}, {kRecordChannelId, 0}, {kRecordChannelTimersEnable, value}});
    }
};

TEST_F(TimersEnable, StatesAndTheTimersDaemonCall) {
    StandinDaemon clockd(kClockdBusName);
    ASSERT_TRUE(clockd.Ready());
    // Discards calls logged before this test.
    ReadCalls();
    const std::string update = ChannelSignal(kUpdateChannelMember, 0);
    const struct {
        long long stateBefore, audio, enable;
        const char* after;  // "state|enable"
        std::vector<std::string> signals;
    } cases[] = {
        {0, 1, 1, "1|1", {}},
        {1, 1, 1, "1|1", {}},
        {2, 1, 1, "2|1", {}},
        {1, 1, 0, "0|0", {}},
        {2, 1, 0, "0|0", {update}},
        {2, 2, 0, "0|0", {}},
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.stateBefore) + " audio " + std::to_string(c.audio) + " enable " +
                                  std::to_string(c.enable);
        // The prior enable value is the opposite of the one sent, so every call is a change.
        SetChannel(c.stateBefore, 1 - c.enable, c.audio);
        EXPECT_EQ(Enable(c.enable), Variant(MapVariant{{kReturnCode, 0x10000 + 46}})) << label;
        EXPECT_EQ(Channel(), c.after) << label;
        EXPECT_EQ(watch_.Drain(), c.signals) << label;
        // Every successful call passes exactly one timer_update to the timers daemon, carrying the
        // channel and the new value.
        EXPECT_EQ(ReadCalls(), "timer_update record_channel_id=0 record_channel_timers_enable=" +
                                   std::to_string(c.enable) + " \n")
            << label;
    }
    EXPECT_EQ(Run({{kAct, "set_timers_enable"}, {kRecordChannelId, 99}, {kRecordChannelTimersEnable, 1}}),
              Variant(MapVariant{{kReturnCode, ARGUMENT}, {kReturnMessage, kRecordChannelId}}));
    EXPECT_EQ(ReturnCode(Run({{kAct, "set_timers_enable"}, {kRecordChannelId, 0}, {kRecordChannelTimersEnable, 2}})),
              UNKNOWN);
    // The two refused requests never reach the timers daemon.
    EXPECT_EQ(ReadCalls(), "");
}

// The change is stored (the timers daemon reads it when it starts), but the
// reply says that the timers daemon did not take it up.
TEST_F(TimersEnable, TimersDaemonAbsentOrFailingIsNoSuccess) {
    SetChannel(1, 1, 1);
    const Variant absent = Enable(0);
    // With no daemon on the bus, the reply is DBUS_GET_METHOD with a message starting with the bus
    // name and member. The row below is changed anyway.
    EXPECT_EQ(ReturnCode(absent), DBUS_GET_METHOD) << VariantToText(absent);
    EXPECT_EQ(Message(absent).rfind(kClockdBusName + " " + kTimerUpdateMember + " ", 0), 0u) << Message(absent);
    EXPECT_EQ(Channel(), "0|0");

    // Makes the daemon answer timer_update with this return_code and message. helmd then replies
    // UNKNOWN and passes the message on.
    std::ofstream(RootPath("/var/lib/standin/timer_update.reply")) << "return_code=32784 return_message=no_channel";
    StandinDaemon clockd(kClockdBusName);
    ASSERT_TRUE(clockd.Ready());
    EXPECT_EQ(Enable(1), Variant(MapVariant{{kReturnCode, UNKNOWN}, {kReturnMessage, "no_channel"}}));
    // Removed so that other tests get the daemon's default reply.
    std::remove(RootPath("/var/lib/standin/timer_update.reply").c_str());
}

}  // namespace
}  // namespace helmd_test
