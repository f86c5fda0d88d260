// The deferred network apply, run directly on the module in this process,
// and the board temperature reading of the "temperature" thread.

#include <gtest/gtest.h>

#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/testing/log_capture.h"
#include "control/control_temperature.h"
#include "control/command_parts.h"
#include "control/helmd.h"
#include "control/tests/device/device_helpers.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;

// The network module is driven in this process through Helmd::Instance, which is taken once for
// the suite. Each test gets a new listener and empty tool and daemon logs, so it sees only its own
// signals and calls.
class NetworkApply : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LayOutBoard();
        PrepareStandinDaemons();
        module_ = Helmd::Instance();
    }
    void SetUp() override {
        signals_ = std::make_unique<SignalWatch>();
        ClearToolCalls();
        ClearStandinCalls();
    }
    // Calls the network handler directly with only the interface name; whatever it throws reaches
    // the test.
    static void Apply(const std::string& name) { module_->Parts().network.InternalNetworkHandler(MapVariant{{kNetworkName, name}}); }
    // Recording is handed back with two channel updates, for channel 0 and then channel 1, and no
    // restart of all modules follows within 200 ms.
    void ExpectRecordingHandedBack() {
        EXPECT_EQ(signals_->Take(kUpdateChannelMember), Variant(MapVariant{{kRecordChannelId, 0}}));
        EXPECT_EQ(signals_->Take(kUpdateChannelMember), Variant(MapVariant{{kRecordChannelId, 1}}));
        EXPECT_FALSE(signals_->Take(kRestartAllModulesMember, 200ms).has_value());
    }

    static inline Helmd* module_ = nullptr;
    std::unique_ptr<SignalWatch> signals_;
};

TEST_F(NetworkApply, WritesTheStoredInterfaceWithItsMacAndRestartsAll) {
    StandinDaemon mediad(kMediadBusName);
    StandinDaemon replayd(kReplaydBusName);
    Sql(kConfigDatabasePath, "UPDATE network_interface_list SET network_dhcp=0, network_ip='10.0.0.5', "
                             "network_mask='255.255.255.0', network_gateway='10.0.0.1', "
                             "network_mac='02:11:22:33:44:55';");
    Sql(kConfigDatabasePath, "DELETE FROM network_route_list; INSERT INTO network_route_list (network_name, "
                             "network_ip, network_mask, network_gateway, network_metric) VALUES "
                             "('eth0', '10.9.0.0', '255.255.0.0', '10.0.0.1', 7);");

    // The file gets a static stanza, sets the stored MAC before the link comes up and adds the
    // stored route, with its metric, after it is up.
    Apply("eth0");
    EXPECT_EQ(ReadFile(RootPath("/etc/network/interfaces.d/eth0")),
              "iface eth0 inet static\n\taddress 10.0.0.5\n\tnetmask 255.255.255.0\n\tgateway 10.0.0.1\n"
              "\tpre-up ip link set dev eth0 address 02:11:22:33:44:55\n"
              "\tpost-up ip route add 10.9.0.0/255.255.0.0 dev eth0 via 10.0.0.1 metric 7\n");
    const std::string calls = ToolCalls();
    // CalledInOrder only checks that these lines appear in this order, so other tool calls may
    // come between them; ifplugd is stopped before ifdown and started again after the MAC is set.
    EXPECT_TRUE(CalledInOrder(calls, {"S45ifplugd stop", "ifdown eth0", "ifup eth0",
                                      "ip link set dev eth0 address 02:11:22:33:44:55", "S45ifplugd start"}))
        << calls;
    EXPECT_EQ(StandinCalls(), "stop_channel \narchive_stop \n");
    // A successful apply restarts every module and does not hand recording back.
    EXPECT_TRUE(signals_->Take(kRestartAllModulesMember).has_value());
    EXPECT_FALSE(signals_->Take(kUpdateChannelMember, 200ms).has_value());
}

// A failed apply restarts nothing, so recording is handed back to the media
// daemon instead of staying stopped; the failure leaves the task.
TEST_F(NetworkApply, FailedApplyHandsRecordingBack) {
    // The tool is restored before anything is checked, so a failed expectation cannot leave ifup
    // failing for later tests.
    FailTool("ifup");
    EXPECT_THROW(Apply("eth0"), ThrowType);
    RestoreTool("ifup");
    ExpectRecordingHandedBack();
}

TEST_F(NetworkApply, UnknownInterfaceIsRefusedBeforeAnyFileChanges) {
    const std::string before = ReadFile(RootPath("/etc/network/interfaces.d/eth0"));
    // The unknown name is refused before any tool runs or the file is touched, yet recording is
    // still handed back.
    EXPECT_THROW(Apply("eth9"), ThrowType);
    EXPECT_EQ(ToolCalls(), "");
    EXPECT_EQ(ReadFile(RootPath("/etc/network/interfaces.d/eth0")), before);
    ExpectRecordingHandedBack();
}

// Runs the logger once per case and captures its log lines. Every reading gives one NOTICE line,
// and 66 degrees or more adds an ERR line. Lines are compared by prefix because the time differs
// on each run.
TEST(BoardTemperatureLog, EveryReadingIsLoggedAndAHighOneRaisesTheAlarm) {
    const std::string sensor = RootPath("/sys/class/hwmon/hwmon0/temp1_input");
    std::filesystem::create_directories(std::filesystem::path(sensor).parent_path());
    const struct {
        const char* content;  // nullptr: no sensor file
        std::string degrees;
        bool alarm;
    } cases[] = {{"65999", "65", false}, {"66000", "66", true}, {"-500", "0", false}, {nullptr, "0", false}};
    for (const auto& c : cases) {
        std::filesystem::remove(sensor);
        if (c.content != nullptr) std::ofstream(sensor) << c.content << "\n";
        LogCapture capture;
        LogBoardTemperature();
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), c.alarm ? 2u : 1u) << c.degrees;
        const std::string text = "temperature=" + c.degrees + " unix_time=";
        EXPECT_EQ(lines[0].first, LOG_NOTICE);
        EXPECT_EQ(lines[0].second.rfind("@Temperature|32814|OK_TEMPERATURE_SYSTEM|" + text, 0), 0u) << lines[0].second;
        if (c.alarm) {
            EXPECT_EQ(lines[1].first, LOG_ERR);
            EXPECT_EQ(lines[1].second.rfind("@Temperature|32835|HIGHT_TEMPERATURE_SYSTEM|" + text, 0), 0u)
                << lines[1].second;
        }
    }
}

}  // namespace
}  // namespace helmd_test
