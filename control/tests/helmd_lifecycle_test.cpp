#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/testing/wait.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

// A fresh board for every test, laid out before the logger socket is bound.
struct FreshBoard {
    FreshBoard() { LayOutBoard(); }
};

class HelmdLifecycle : public ::testing::Test, private FreshBoard {
protected:
    LogSocket log;
    BusClient client;
};

TEST_F(HelmdLifecycle, SigtermAndExitEndWithStatusZero) {
    {
        HelmdProcess helmd;
        ASSERT_TRUE(helmd.WaitReady(client));
        helmd.Process().Signal(SIGTERM);
        EXPECT_EQ(helmd.Finish().status, 0);
        EXPECT_TRUE(log.WaitFor("@Business|32769|OS_SIGNAL|15: Terminated"));
    }
    {
        HelmdProcess helmd;
        ASSERT_TRUE(helmd.WaitReady(client));
        EXPECT_EQ(ReturnCode(client.Call(kHelmdBusName, kExitMember)), OK);
        EXPECT_EQ(helmd.Finish().status, 0);
    }
}

// The voluntary context switches of helmd's thread named `name`; -1 when
// there is no such thread.
long long ThreadWakeUps(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

// Idle, the "key" thread wakes about once a second, and a stop still ends
// helmd promptly.
TEST_F(HelmdLifecycle, IdleKeyThreadWakesRarelyAndStopsPromptly) {
    HelmdProcess helmd;
    ASSERT_TRUE(helmd.WaitReady(client));
    const pid_t pid = helmd.Process().Pid();
    // The thread may start a little after helmd first answers.
    ASSERT_TRUE(WaitUntil([&] { return ThreadWakeUps(pid, "key") >= 0; }));
    const auto from = std::chrono::steady_clock::now();
    const long long before = ThreadWakeUps(pid, "key");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long long during = ThreadWakeUps(pid, "key") - before;
    // Counted against the time that passed: a busy machine may sleep longer.
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from).count();
    EXPECT_LE(during, 2 * seconds + 2) << "wake-ups of the key thread in " << seconds << " s";
    helmd.Process().Signal(SIGTERM);
    ASSERT_TRUE(helmd.Process().Ends()) << "not left in a long wait";
    EXPECT_EQ(helmd.Finish().status, 0);
}

// Sends a method call to helmd without waiting for its reply.
void SendCall(BusClient& client, const std::string& member, const Variant& body) {
    BusMessage call;
    ASSERT_TRUE(call.NewMethodCall(kHelmdBusName, kObjectPath, kCommandInterface, member));
    AppendVariant(body, call);
    ASSERT_TRUE(dbus_connection_send(client.Connection().Raw(), call.Raw(), nullptr));
}

// A command queued behind "exit" finds no one to run it; helmd still ends at
// once instead of waiting out the command's time-out (60 s, twice the margin
// it is given here).
TEST_F(HelmdLifecycle, CommandBehindExitDoesNotHoldUpTheEnd) {
    HelmdProcess helmd;
    ASSERT_TRUE(helmd.WaitReady(client));
    const MapVariant help{{kAct, "help"}};
    SendCall(client, kCommand, help);
    SendCall(client, kExitMember, MapVariant{});
    SendCall(client, kCommand, help);
    dbus_connection_flush(client.Connection().Raw());
    ASSERT_TRUE(helmd.Process().Ends());
    EXPECT_EQ(helmd.Finish().status, 0);
}

TEST_F(HelmdLifecycle, SecondInstanceCannotOwnTheNameAndExitsNonZero) {
    HelmdProcess first;
    ASSERT_TRUE(first.WaitReady(client));
    HelmdProcess second;
    const Outcome outcome = second.Finish();
    EXPECT_EQ(outcome.status, 255);
    EXPECT_TRUE(log.WaitFor("|DBUS_INIT|"));
    EXPECT_EQ(ReturnCode(client.Call(kHelmdBusName, kInfoMember)), OK);  // the first keeps serving
}

TEST_F(HelmdLifecycle, StartUpRepairsTriggerStatesAndRoutes) {
    const std::string config = kConfigDatabasePath;
    Sql(config, "UPDATE record_channel_list SET record_timer_state=2, record_channel_timers_enable=1, "
                "record_audio_activity_detector_state=2, record_video_activity_detector_state=2;");
    Sql(config, "UPDATE audio_source_list SET audio_activity_detector_enable=0;");
    Sql(config, "UPDATE video_source_list SET video_activity_detector_enable=1;");
    Sql(config, "INSERT INTO network_route_list (network_name, network_ip, network_mask, network_gateway, "
                "network_metric) VALUES ('eth0', '10.9.0.0', '255.255.0.0', '192.168.2.1', 7);");
    // A channel whose audio source row is missing is skipped, not fatal.
    Sql(config, "INSERT INTO record_channel_list (record_channel_id, video_source_id, audio_source_id, "
                "record_timer_state) VALUES (9, 0, 77, 2);");
    // The system has one route of its own on eth0.
    std::filesystem::create_directories(RootPath("/var/lib/standin"));
    std::ofstream(RootPath("/var/lib/standin/ip-routes")) << "10.1.0.0/16 via 192.168.2.1 dev eth0  metric 5\n";

    HelmdProcess helmd;
    ASSERT_TRUE(helmd.WaitReady(client));
    EXPECT_EQ(Sql(config, "SELECT DISTINCT record_timer_state || ',' || record_audio_activity_detector_state || ',' || "
                          "record_video_activity_detector_state FROM record_channel_list WHERE record_channel_id < 9;"),
              "1,0,1");
    EXPECT_EQ(Sql(config, "SELECT record_timer_state FROM record_channel_list WHERE record_channel_id = 9;"), "2");
    EXPECT_EQ(Sql(config, "SELECT network_ip || '/' || network_mask || ' ' || network_metric FROM network_route_list;"),
              "10.1.0.0/255.255.0.0 5");
    EXPECT_EQ(Sql(config, "SELECT device_indication FROM device_configure;"), "1");
    helmd.Process().Signal(SIGTERM);
    EXPECT_EQ(helmd.Finish().status, 0);
}

}  // namespace
}  // namespace helmd_test
