// "get_time", "get_time_info" and "set_time" with the deferred time change, on
// a simulated board whose clock tools are the platform stand-ins (the
// machine's clock is never set).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "control/tests/time/board_suite.h"

namespace helmd_test {
namespace {

// The time_config row as SetUp leaves it, in the "timezone|ntp_server|ntp_enable" form that
// TimeRow returns. Tests that expect a refused or failed change compare against it.
const std::string kDefaultTimeRow = "Europe/Moscow|192.168.2.7|0";

// Each test starts from the same time_config row, with no unreachable-server marker and with
// neither ntp.conf nor the ntpd defaults file present. File checks therefore see only what the
// tested command wrote.
class HelmdTime : public AdminSuite {
protected:
    void SetUp() override {
        AdminSuite::SetUp();
        // The row is reset here rather than once per suite because
        // AFailingStepIsReportedAndRestartsNothing calls SetUp again before each of its cases.
        Sql(kConfigDatabasePath, "UPDATE time_config SET timezone='Europe/Moscow', ntp_server='192.168.2.7', "
                                 "ntp_enable=0 WHERE time_config_id=0;");
        // The marker file makes ntpdate fail for the address it holds. Removing it keeps a
        // BadRequestsChangeNothing setting from reaching later tests.
        std::filesystem::remove(StandinState("ntpdate-unreachable"));
        // remove_all rather than remove, because failure cases replace these paths with
        // directories, and kNtpConfPath even gets a subdirectory.
        std::filesystem::remove_all(kNtpConfPath);
        std::filesystem::remove_all(kNtpDefaultsPath);
    }

    // Sends "set_time" as the fixture's Command does. The reply comes before the deferred change
    // runs, so callers wait on the restart broadcast or on WaitForQueuedTasks.
    Variant SetTime(const MapVariant& request) { return Command("set_time", request); }
    // Once a later command is answered, every task queued before it has run:
    // the "dbus" thread runs the queued tasks before it takes the next call.
    void WaitForQueuedTasks() { ASSERT_EQ(ReturnCode(client_->Command({{kAct, "help"}})), 0x10000 + 3); }

    // Lines of the daemon's log holding `fragment`, and a wait for one more.
    static std::size_t LinesWith(const std::string& fragment) {
        // Counts every matching line logged so far. Callers take the count before acting and
        // compare after, so the same text logged by earlier tests or cases does not count.
        const auto& lines = log_->Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
    }
    static bool LoggedAgain(const std::string& fragment, std::size_t before) {
        // Returns false if no new matching line appears within five seconds. The wait is needed
        // because a failing step runs after "set_time" has already replied.
        return WaitUntil([&] { return LinesWith(fragment) > before; }, std::chrono::seconds(5));
    }

    static std::string TimeRow() {
        // Has no WHERE clause, so the expected strings assume time_config holds a single row.
        return Sql(kConfigDatabasePath, "SELECT timezone, ntp_server, ntp_enable FROM time_config;");
    }
};

TEST_F(HelmdTime, GetTimeAndTimeInfo) {
    // The board's clock, read between the request and the reply.
    const std::time_t asked = std::time(nullptr);
    // The reply's unix_time must lie between two clock reads taken at one-second resolution around
    // the call. For example, asked=1000 and answered=1001 accept only 1000 or 1001.
    const Variant time = Command("get_time");
    const std::time_t answered = std::time(nullptr);
    EXPECT_EQ(ReturnCode(time), 0x10000 + 24);
    const long long unixTime = GetInt64Field(kUnixTime, time, 0, LLONG_MAX, WHERE);
    EXPECT_GE(unixTime, asked);
    EXPECT_LE(unixTime, answered);

    const Variant info = Command("get_time_info");
    // The whole reply is compared, so get_time_info must return exactly these four keys, with the
    // values SetUp wrote.
    EXPECT_EQ(info, Variant(MapVariant{{kReturnCode, 0x10000 + 22},
                                       {kTimezone, "Europe/Moscow"},
                                       {kNtpServer, "192.168.2.7"},
                                       {kNtpEnable, 0}}));
}

TEST_F(HelmdTime, BadRequestsChangeNothing) {
    // Only the "server that does not answer" case names 10.9.9.9. With this marker, the ntpdate
    // query fails for that case and yields EXEC_COMMAND.
    WriteText(StandinState("ntpdate-unreachable"), "10.9.9.9\n");
    const struct {
        const char* name;
        MapVariant request;
        long long code;
        std::string message;  // the start of "return_message"
    } cases[] = {
        {"empty zone", {{kTimezone, ""}, {kNtpEnable, 0}, {kUnixTime, 0}}, ARGUMENT, "timezone"},
        {"zone of 101 characters", {{kTimezone, std::string(101, 'A')}, {kNtpEnable, 0}, {kUnixTime, 0}}, ARGUMENT,
         "timezone"},
        {"zone with a blank", {{kTimezone, "Europe/New York"}, {kNtpEnable, 0}, {kUnixTime, 0}}, ARGUMENT, "timezone"},
        {"zone with an underscore", {{kTimezone, "America/St_Johns"}, {kNtpEnable, 0}, {kUnixTime, 0}}, ARGUMENT,
         "timezone"},
        {"zone unknown to the date tool", {{kTimezone, "Mars/Olympus"}, {kNtpEnable, 0}, {kUnixTime, 0}}, ARGUMENT,
         "timezone"},
        {"ntp_enable out of range", {{kTimezone, "UTC"}, {kNtpEnable, 2}, {kUnixTime, 0}}, UNKNOWN, "ntp_enable "},
        {"manual without unix_time", {{kTimezone, "UTC"}, {kNtpEnable, 0}}, UNKNOWN, "unix_time "},
        {"negative unix_time", {{kTimezone, "UTC"}, {kNtpEnable, 0}, {kUnixTime, -1}}, UNKNOWN, "unix_time "},
        {"server by host name", {{kTimezone, "UTC"}, {kNtpEnable, 1}, {kNtpServer, "pool.ntp.org"}}, ARGUMENT,
         "ntp_server"},
        {"server that does not answer", {{kTimezone, "UTC"}, {kNtpEnable, 1}, {kNtpServer, "10.9.9.9"}},
         EXEC_COMMAND, "ntpdate -q 10.9.9.9 : "},
    };
    SignalWatcher signals;
    for (const auto& c : cases) {
        const Variant reply = SetTime(c.request);
        EXPECT_EQ(ReturnCode(reply), c.code) << c.name;
        const std::string message = GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>();
        // rfind(prefix, 0) == 0 checks that the message starts with the prefix. The trailing blank
        // in "unix_time " and "ntp_enable " keeps a longer field name from matching.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    }
    // Any restart a refused request might have queued would already have been broadcast by now, so
    // the zero count that follows is meaningful.
    WaitForQueuedTasks();
    EXPECT_EQ(signals.Count(kRestartAllModulesMember, 200), 0);
    EXPECT_EQ(TimeRow(), kDefaultTimeRow);
    // The probe query is the only tool call across all cases. Every other refusal, including a
    // server given by host name, happens before any tool runs.
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{"ntpdate -q 10.9.9.9"}));
}

TEST_F(HelmdTime, ManualTimeSetsTheClockThroughTheToolsAndRestartsTheDaemons) {
    // Both daemons must be on the bus. Their shared log records the archive_stop and stop_channel
    // calls that the change makes before touching the clock.
    StandinDaemon media(kMediadBusName);
    StandinDaemon replay(kReplaydBusName);
    ASSERT_TRUE(media.Ready() && replay.Ready());
    SignalWatcher signals;
    const std::time_t before = std::time(nullptr);

    const Variant reply = SetTime({{kTimezone, "Asia/Kolkata"}, {kNtpEnable, 0}, {kUnixTime, 1700000000}});
    // The reply carries only the code and a wait time of 80. The restart broadcast waited for next
    // marks the end of the deferred change.
    EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, 0x10000 + 23}, {kWaitTime, 80}}));
    ASSERT_TRUE(signals.WaitFor(kRestartAllModulesMember, std::chrono::seconds(10)));

    EXPECT_EQ(ReadText(StandinDaemonLog()), "archive_stop \nstop_channel \n");
    // Order: the NTP init script is stopped, then the system clock is set in UTC from "@" plus the
    // seconds, then the hardware clock is written from it.
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{"S49ntp stop", "date --utc --set @1700000000",
                                                        "hwclock --systohc --utc"}));
    // Manual mode writes an ntpd defaults file that disables the daemon.
    EXPECT_EQ(ReadText(kNtpDefaultsPath), "# Daemon is disabled\nDAEMON=/bin/false\n");
    EXPECT_EQ(TimeRow(), "Asia/Kolkata|192.168.2.7|0");  // the server is kept
    // Manual mode leaves ntp.conf unwritten.
    EXPECT_FALSE(std::filesystem::exists(kNtpConfPath));
    EXPECT_GE(std::time(nullptr), before);  // the machine's clock was left alone
    EXPECT_TRUE(log_->WaitFor("admin|23|OK_API_SET_TIME|"));
}

TEST_F(HelmdTime, ManualTimeZeroLeavesTheClockAlone) {
    SignalWatcher signals;
    // GMT is at offset 0 like UTC and is a valid zone.
    EXPECT_EQ(ReturnCode(SetTime({{kTimezone, "GMT"}, {kNtpEnable, 0}, {kUnixTime, 0}})), 0x10000 + 23);
    ASSERT_TRUE(signals.WaitFor(kRestartAllModulesMember, std::chrono::seconds(10)));
    // With unix_time 0, neither date nor hwclock runs, and only the init script stop remains.
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{"S49ntp stop"}));
    EXPECT_EQ(TimeRow(), "GMT|192.168.2.7|0");
    EXPECT_EQ(ReadText(kNtpDefaultsPath), "# Daemon is disabled\nDAEMON=/bin/false\n");
}

TEST_F(HelmdTime, NtpModeRewritesNtpConf) {
    // The seeded file has an active server line, a commented-out server line and an unrelated
    // driftfile line.
    WriteText(kNtpConfPath, "server 10.0.0.1 iburst\n#server 10.0.0.2\ndriftfile /var/lib/ntp/ntp.drift\n");
    SignalWatcher signals;
    const Variant reply = SetTime({{kTimezone, "UTC"}, {kNtpEnable, 1}, {kNtpServer, "192.168.002.007"}});
    EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, 0x10000 + 23}, {kWaitTime, 80}}));
    ASSERT_TRUE(signals.WaitFor(kRestartAllModulesMember, std::chrono::seconds(10)));

    // Order: the server is queried while still validating, then ntpd is stopped, a one-shot sync
    // runs, the hardware clock is written and ntpd is started.
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{"ntpdate -q 192.168.2.7", "S49ntp stop",
                                                        "ntpdate 192.168.2.7", "hwclock --systohc --utc",
                                                        "S49ntp start"}));
    // Both old server lines are dropped, including the commented one. Other lines keep their
    // order, and the new server line plus an empty line is appended.
    EXPECT_EQ(ReadText(kNtpConfPath),
              "driftfile /var/lib/ntp/ntp.drift\nserver 192.168.2.7 iburst prefer maxpoll 7\n\n");
    EXPECT_EQ(TimeRow(), "UTC|192.168.2.7|1");
    // NTP mode leaves no ntpd defaults file behind.
    EXPECT_FALSE(std::filesystem::exists(kNtpDefaultsPath));
}

TEST_F(HelmdTime, NtpModeWithoutAConfFileWritesOne) {
    SignalWatcher signals;
    EXPECT_EQ(ReturnCode(SetTime({{kTimezone, "Asia/Tokyo"}, {kNtpEnable, 1}, {kNtpServer, "10.1.2.3"}})),
              0x10000 + 23);
    ASSERT_TRUE(signals.WaitFor(kRestartAllModulesMember, std::chrono::seconds(10)));
    // With no existing file, ntp.conf holds only the new server line and an empty line.
    EXPECT_EQ(ReadText(kNtpConfPath), "server 10.1.2.3 iburst prefer maxpoll 7\n\n");
    EXPECT_EQ(TimeRow(), "Asia/Tokyo|10.1.2.3|1");
}

TEST_F(HelmdTime, AFailingStepIsReportedAndRestartsNothing) {
    const struct {
        const char* name;
        MapVariant request;
        // Breaks one step, either with a "fail/<tool>" state file or by putting a directory where
        // a file must be written.
        std::function<void()> breakStep;
        std::string logged;  // a part of the error line
    } cases[] = {
        {"init script fails",
         {{kTimezone, "UTC"}, {kNtpEnable, 0}, {kUnixTime, 0}},
         [] { WriteText(StandinState("fail/S49ntp"), "1\n"); },
         "S49ntp stop : "},
        {"date fails",
         {{kTimezone, "UTC"}, {kNtpEnable, 0}, {kUnixTime, 1700000000}},
         [] { WriteText(StandinState("fail/date"), "1\n"); },
         "date --utc --set @1700000000 : "},
        {"hwclock fails",
         {{kTimezone, "UTC"}, {kNtpEnable, 0}, {kUnixTime, 1700000000}},
         [] { WriteText(StandinState("fail/hwclock"), "1\n"); },
         "hwclock --systohc --utc : "},
        {"ntpd defaults cannot be written",
         {{kTimezone, "UTC"}, {kNtpEnable, 0}, {kUnixTime, 0}},
         [] { std::filesystem::create_directories(kNtpDefaultsPath); },
         "/etc/default/ntpd"},
        {"ntp.conf cannot be written",
         {{kTimezone, "UTC"}, {kNtpEnable, 1}, {kNtpServer, "10.1.2.3"}},
         [] { std::filesystem::create_directories(kNtpConfPath + "/x"); },
         "/etc/ntp.conf"},
        {"init script fails on the NTP path",
         {{kTimezone, "UTC"}, {kNtpEnable, 1}, {kNtpServer, "10.1.2.3"}},
         [] { WriteText(StandinState("fail/S49ntp"), "1\n"); },
         "S49ntp stop : "},
    };
    for (const auto& c : cases) {
        // Resets the row and removes the marker files and directories left by the previous case.
        // Because of this, each case sees only its own break.
        SetUp();
        c.breakStep();
        // Taken after the break and before the command, so only lines caused by this case's
        // failure count.
        const std::size_t before = LinesWith(c.logged);
        SignalWatcher signals;
        EXPECT_EQ(ReturnCode(SetTime(c.request)), 0x10000 + 23) << c.name;  // answered before the change
        WaitForQueuedTasks();
        // A failed step stops the change before the restart broadcast and before the row is
        // written. The row is stored only after the tool and file steps succeed.
        EXPECT_EQ(signals.Count(kRestartAllModulesMember, 200), 0) << c.name;
        EXPECT_EQ(TimeRow(), kDefaultTimeRow) << c.name;
        EXPECT_TRUE(LoggedAgain(c.logged, before)) << c.name;
    }
}

// Unlike the manual path, a failing hwclock after the one-shot sync on the NTP path is logged but
// does not stop the change. The row is stored, the restart is sent and ntpd is still started last.
TEST_F(HelmdTime, AFailedOneShotSyncIsLoggedAndTheChangeGoesOn) {
    // The NTP daemon started by the change sets the clock later on.
    WriteText(StandinState("fail/hwclock"), "1\n");
    const std::size_t before = LinesWith("hwclock --systohc --utc : ");
    SignalWatcher signals;
    ASSERT_EQ(ReturnCode(SetTime({{kTimezone, "UTC"}, {kNtpEnable, 1}, {kNtpServer, "10.1.2.4"}})), 0x10000 + 23);
    ASSERT_TRUE(signals.WaitFor(kRestartAllModulesMember, std::chrono::seconds(10)));
    EXPECT_TRUE(LoggedAgain("hwclock --systohc --utc : ", before));
    EXPECT_EQ(TimeRow(), "UTC|10.1.2.4|1");
    EXPECT_EQ(StandinCalls().back(), "S49ntp start");
}

}  // namespace
}  // namespace helmd_test
