// The device and date and time groups against the real helmd, and how the
// groups answer the commands this helmd does not serve yet (NO_FUNCTION).
#include <ctime>
#include <fstream>
#include <thread>

#include "common/testing/wait.h"
#include "snmp/tests/agentd_fixture.h"

namespace agentd_test {
namespace {

std::string Oid(const std::string& suffix) { return kEnterprise + suffix; }

std::string ConfigDb(const std::string& query) {
    const std::string output = helmd_test::Sql(kConfigDatabasePath, "PRAGMA busy_timeout=10000; " + query);
    const auto firstLine = output.find('\n');  // the pragma's own answer
    return firstLine == std::string::npos ? std::string() : output.substr(firstLine + 1);
}

// The time of the last clock setting the "date" stand-in recorded, -1 when none.
long long ClockSetting() {
    const std::string marker = "date --utc --set @";
    long long last = -1;
    WaitUntil([&] {
        std::ifstream calls(RootPath("/var/log/standin-calls.log"));
        for (std::string line; std::getline(calls, line);) {
            if (line.rfind(marker, 0) == 0) last = std::stoll(line.substr(marker.size()));
        }
        return last >= 0;
    });
    return last;
}

class AgentdDeviceTest : public AgentdSuite {
protected:
    static void SetUpTestSuite() {
        StartBoard();
        // The daemons helmd stops before a reset or a time change (not built here).
        mediad_ = new helmd_test::StandinDaemon(kMediadBusName);
        replayd_ = new helmd_test::StandinDaemon(kReplaydBusName);
        ASSERT_TRUE(mediad_->Ready() && replayd_->Ready());
        StartHelmd();
        StartAgent();
    }
    static void TearDownTestSuite() {
        StopAll();
        delete mediad_;
        delete replayd_;
    }
    static inline helmd_test::StandinDaemon* mediad_ = nullptr;
    static inline helmd_test::StandinDaemon* replayd_ = nullptr;
    void SetUp() override { ASSERT_EQ(Login(*station_).error, ""); }
};

TEST_F(AgentdDeviceTest, ReadsTheDeviceFromHelmd) {
    const SnmpAnswer info = station_->Get({Oid(".9.3.0"), Oid(".9.4.0"), Oid(".9.6.0")});
    EXPECT_EQ(info.out, Oid(".9.3.0") + " = STRING: \"KRS-R340.2\"\n" + Oid(".9.4.0") + " = STRING: \"Quenvar Box\"\n" +
                            Oid(".9.6.0") + " = INTEGER: 1\n");
    EXPECT_EQ(station_->Value(Oid(".9.2.0")).rfind("5.2.557", 0), 0u);
    EXPECT_GT(std::stoll(station_->Value(Oid(".9.9.0"))), 0);  // the board sensor
}

TEST_F(AgentdDeviceTest, TheDescriptionReachesHelmdAsItsOwnBytes) {
    ASSERT_EQ(station_->Set(Oid(".9.1.0"), 's', "Склад 1").error, "");
    EXPECT_EQ(ConfigDb("SELECT device_description FROM device_configure"), "Склад 1");
    EXPECT_EQ(station_->Set(Oid(".9.1.0"), 's', "<b>").error, "badValue");  // refused by helmd
    EXPECT_EQ(ConfigDb("SELECT device_description FROM device_configure"), "Склад 1");
    // The bus would carry them cut at the NUL byte: refused as well, not stored cut.
    for (const char* bytes : {"41004200", "00FF00"}) {
        EXPECT_EQ(station_->Set(Oid(".9.1.0"), 'x', bytes).error, "badValue") << bytes;
        EXPECT_EQ(ConfigDb("SELECT device_description FROM device_configure"), "Склад 1") << bytes;
    }
}

TEST_F(AgentdDeviceTest, TheSerialNumberIsSetOnce) {
    ASSERT_EQ(station_->Set(Oid(".9.5.0"), 's', "SN123").error, "");
    EXPECT_EQ(station_->Value(Oid(".9.5.0")), "SN123");
    EXPECT_EQ(station_->Set(Oid(".9.5.0"), 's', "SN456").error, "badValue");
}

TEST_F(AgentdDeviceTest, TheIndicationIsZeroOrOne) {
    EXPECT_EQ(station_->Set(Oid(".9.6.0"), 'i', "3").error, "badValue");
    ASSERT_EQ(station_->Set(Oid(".9.6.0"), 'i', "0").error, "");
    EXPECT_EQ(station_->Value(Oid(".9.6.0")), "0");
    ASSERT_EQ(station_->Set(Oid(".9.6.0"), 'i', "1").error, "");
}

TEST_F(AgentdDeviceTest, ATimeZoneWriteDoesNotSetTheClockBack) {
    const long long before = std::time(nullptr);
    ASSERT_EQ(station_->Set(Oid(".5.2.0"), 's', "Europe/Berlin").error, "");
    const long long set = ClockSetting();
    ASSERT_NE(set, -1);
    EXPECT_GE(set, before);
    EXPECT_LE(set, static_cast<long long>(std::time(nullptr)) + 2);
    WaitUntil([] { return ConfigDb("SELECT timezone FROM time_config") == "Europe/Berlin"; });
    EXPECT_EQ(station_->Value(Oid(".5.2.0")), "Europe/Berlin");
    EXPECT_EQ(station_->Set(Oid(".5.2.0"), 's', "Mars/Olympus").error, "badValue");
}

TEST_F(AgentdDeviceTest, TheDefaultConfigurationComesOnlyWithOne) {
    ASSERT_EQ(station_->Set(Oid(".9.1.0"), 's', "Before defaults").error, "");
    ASSERT_EQ(station_->Set(Oid(".9.11.0"), 'i', "2").error, "");
    EXPECT_EQ(ConfigDb("SELECT device_description FROM device_configure"), "Before defaults");
    ASSERT_EQ(station_->Set(Oid(".9.11.0"), 'i', "1").error, "");
    EXPECT_EQ(ConfigDb("SELECT device_description FROM device_configure"), "");
    EXPECT_EQ(station_->Set(Oid(".9.12.0"), 'i', "1").error, "");  // helmd answers and has keeperd reboot
}

TEST_F(AgentdDeviceTest, ServedTablesFillAndWritesTheMediaDaemonMustDoAreRefused) {
    const SnmpAnswer walk = station_->BulkWalk(kEnterprise);
    // helmd serves the channel, network, video and audio commands: their tables fill.
    for (const char* table : {".1.1", ".2.1", ".6.1", ".6.3", ".7.1", ".7.3"}) {
        EXPECT_GT(walk.CountUnder(Oid(table)), 0u) << table;
    }
    EXPECT_EQ(walk.CountUnder(Oid(".3.2")), 8u);  // the users are helmd's
    EXPECT_EQ(station_->Value(Oid(".6.2.0")), "h264;  h264-intra;  mjpeg;  ");
    // No media daemon runs here: what helmd must ask of it fails, and the
    // station is told so rather than seeing a success.
    for (const char* leaf : {".8.3.0", ".2.5.0"}) {
        EXPECT_EQ(station_->Set(Oid(leaf), 'i', "1").error, "badValue") << leaf;
    }
}

}  // namespace
}  // namespace agentd_test
