// Every group of the enterprise MIB on the simulated board: the real helmd
// and mediad on the board's media images, agentd in front of them. For each
// group a walk, a read and (where the group is writable) a write that must
// land in the board's databases and read back both through the agent and
// through helmd's own command.
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "common/testing/board_slots.h"
#include "media/tests/media_pipeline_fixture.h"
#include "media/tests/mediad_process_fixture.h"
#include "snmp/tests/agentd_fixture.h"

namespace agentd_test {
namespace {

using namespace std::chrono_literals;
using vorn::test::SlotMounted;
using vorn::test::WaitUntil;

std::string Oid(const std::string& suffix) { return kEnterprise + suffix; }

std::string ConfigDb(const std::string& query) { return helmd_test::Sql(kConfigDatabasePath, query); }

// One field of the index-th element of a list in a reply (invalid when absent).
Variant ListField(const Variant& reply, const std::string& list, size_t index, const std::string& key) {
    const Variant items = GetFieldOr(list, reply, Variant());
    if (!items.is<VectorVariant>() || items.get<VectorVariant>().size() <= index) return Variant();
    return GetFieldOr(key, items.get<VectorVariant>()[index], Variant());
}

class AgentdBoardTest : public AgentdSuite {
protected:
    static void SetUpTestSuite() {
        setenv("MIBS", "", 1);  // the tools need no MIB files
        LayOutBoardWithMedia();
        vorn::test::EnableFactoryChannels();
        client_ = new BusClient();
        logger_ = new Child({std::string(VORN_BINARY_DIR) + "/bin/vorn-syslogd"});
        ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists(RootPath("/dev/log")); }));
        // The board's I2C devices (the video decoders helmd probes among
        // them) answer the daemons through the preloaded stand-in.
        vorn::PrepareDaemonEnvironment();
        StartHelmd();
        mediad_ = new vorn::Mediad();
        unsetenv("LD_PRELOAD");
        ASSERT_TRUE(mediad_->WaitReady(*client_)) << "mediad did not start";
        StartAgent();
    }
    static void TearDownTestSuite() {
        StopAgent();
        if (mediad_ != nullptr) {
            mediad_->Process().Signal(SIGTERM);
            EXPECT_EQ(mediad_->Finish(), 0);
        }
        delete mediad_;
        mediad_ = nullptr;
        StopAll();
        delete logger_;
        logger_ = nullptr;
        ReleaseBoardMedia();
    }
    void SetUp() override {
        for (const char* table : kLogTables) {
            logged_[table] = std::max(0LL, std::atoll(LogRows(table, "max(rowid)").c_str()));
        }
        ASSERT_EQ(Login(*station_).error, "");
    }
    // What the daemons logged during a failed test: their failures are in
    // error_log, the state changes in system_log.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const char* table : kLogTables) {
            std::cerr << table << ":\n"
                      << LogRows(table, "source, code, details", "rowid > " + std::to_string(logged_[table]))
                      << std::endl;
        }
    }
    static std::string LogRows(const std::string& table, const std::string& columns,
                               const std::string& condition = "1") {
        return helmd_test::Sql(RootPath("/var/log/sqlite3/logs.db"),
                               "SELECT " + columns + " FROM " + table + " WHERE " + condition + ";");
    }

    // helmd's own answer to a command, asked with the agent's session.
    static Variant Ask(const std::string& act, MapVariant request = {}) {
        request[kAct] = act;
        request[kSession] = helmd_test::Sql(kUsersDatabasePath, "SELECT session FROM users WHERE user_login='admin'");
        return client_->Command(request);
    }
    // Waits until the agent reads `expected` at `oid` (tables refresh at most
    // every 5 s, and mediad reports some changes later).
    static bool ReadsAs(const std::string& oid, const std::string& expected, std::chrono::seconds limit = 30s) {
        return WaitUntil([&] { return station_->Value(oid) == expected; }, limit);
    }

    static inline Child* logger_ = nullptr;
    static inline vorn::Mediad* mediad_ = nullptr;
    static constexpr const char* kLogTables[] = {"error_log", "system_log"};
    std::map<std::string, long long> logged_;  // the last row of each table before the test
};

// What a walk of each group answers on this board: two channels, two
// sources of each kind, three storage slots, one interface, one user.
TEST_F(AgentdBoardTest, EveryGroupWalks) {
    ASSERT_TRUE(WaitUntil([] { return SlotMounted(vorn::STORAGE_SLOT_SD1) && SlotMounted(vorn::STORAGE_SLOT_SD2); }, 60s));
    const std::pair<std::string, size_t> expected[] = {
        {".1.1", 6}, {".1.3", 1},  {".2.1", 42}, {".2.5", 1},  {".3.2", 8},  {".4", 3},   {".5", 4},
        {".6.2", 1}, {".6.3", 40}, {".7.2", 1},  {".7.3", 20}, {".8.1", 34}, {".8.3", 1}, {".9", 15},
    };
    for (const auto& [group, count] : expected) {
        const SnmpAnswer walk = station_->Walk(Oid(group));
        EXPECT_EQ(walk.CountUnder(Oid(group)), count) << group << "\n" << walk.out;
    }
    for (const char* formats : {".6.1", ".7.1"}) EXPECT_GT(station_->Walk(Oid(formats)).CountUnder(Oid(formats)), 0u);
    EXPECT_EQ(station_->Walk(Oid(".8.2")).CountUnder(Oid(".8.2")), 0u);  // no timers yet
}

// Before the writes below: an interface write has helmd stop recording and
// ask for a restart of every daemon, which nobody carries out on this board.
TEST_F(AgentdBoardTest, ACardIsUnmountedAndMountedAgainThroughMediad) {
    ASSERT_TRUE(WaitUntil([] { return SlotMounted(vorn::STORAGE_SLOT_SD2); }, 60s));
    const std::string mountedState = station_->Value(Oid(".2.1.2.11"));
    ASSERT_EQ(station_->Set(Oid(".2.1.2.11"), 'i', "0").error, "");
    EXPECT_TRUE(WaitUntil([] { return !SlotMounted(vorn::STORAGE_SLOT_SD2); }, 60s));
    EXPECT_TRUE(ReadsAs(Oid(".2.1.2.11"), "0", 60s));
    EXPECT_EQ(ConfigDb("SELECT storage_state FROM storage_list WHERE storage_slot_id=1"), "0");
    ASSERT_EQ(station_->Set(Oid(".2.1.2.11"), 'i', "255").error, "");
    EXPECT_TRUE(WaitUntil([] { return SlotMounted(vorn::STORAGE_SLOT_SD2); }, 60s));
    EXPECT_TRUE(ReadsAs(Oid(".2.1.2.11"), mountedState, 60s));
    EXPECT_EQ(ListField(Ask("get_storage_list"), kStorageList, 1, kStorageState), Variant(std::stoll(mountedState)));
}

// One read of each group, as helmd answers it.
TEST_F(AgentdBoardTest, EveryGroupReads) {
    const std::pair<std::string, std::string> expected[] = {
        {".1.1.1.1", "eth0"}, {".2.1.2.1", "1"},           {".3.2.1.1", "admin"},
        {".4.3.0", "1"},      {".5.2.0", "Europe/Moscow"}, {".6.3.1.6", "h264"},
        {".7.3.1.4", "11"},   {".8.1.2.1", "1"},           {".9.3.0", "KRS-R340.2"},
    };
    for (const auto& [leaf, value] : expected) EXPECT_EQ(station_->Value(Oid(leaf)), value) << leaf;
    // helmd has no temperature of an SD card to give: the slot reads 0.
    EXPECT_EQ(station_->Get(Oid(".2.1.1.13")).out, Oid(".2.1.1.13") + " = INTEGER: 0\n");
    const long long now = std::time(nullptr);
    EXPECT_LE(std::abs(std::stoll(station_->Value(Oid(".5.1.0"))) - now), 60);
    EXPECT_EQ(Variant(station_->Value(Oid(".2.1.2.6"))),
              ListField(Ask("get_storage_list"), kStorageList, 1, kStorageCid))
        << station_->Walk(Oid(".2.1.2")).out;
}

// A write of each writable group: it lands in config.db, and helmd and the
// agent read it back.
TEST_F(AgentdBoardTest, EveryGroupWrites) {
    struct Case {
        std::string leaf;
        char type;
        std::string value;
        std::string query;  // on config.db, answering `stored`
        std::string stored;
        std::string act;    // helmd's list command,
        std::string list;   // its list,
        size_t index;       // the item written
        std::string key;    // and the key
        Variant sent;       // with the value that reached helmd
        std::string shown;  // what the agent then reads
    };
    const Case cases[] = {
        {".1.1.1.2", 's', "192.168.2.77", "SELECT network_ip FROM network_interface_list", "192.168.2.77",
         "get_network_interface_list", kNetworkInterfaceList, 0, kNetworkIp, Variant("192.168.2.77"), "192.168.2.77"},
        {".2.1.2.3", 'i', "0",
         "SELECT storage_slot_state, storage_slot_priority, storage_slot_first FROM storage_list "
         "WHERE storage_slot_id=1",
         "1|0|0", "get_storage_list", kStorageList, 1, kStorageSlotPriority, Variant(0LL), "0"},
        {".6.3.1.13", 's', "12.5",
         "SELECT video_activity_detector_threshold FROM video_source_list WHERE video_source_id=0", "12.5",
         "get_video_source_list", kVideoSourceList, 0, kVideoActivityDetectorThreshold, Variant(12.5), "12.500000"},
        {".6.3.2.20", 's', "Gate", "SELECT video_text_overlay FROM video_source_list WHERE video_source_id=1", "Gate",
         "get_video_source_list", kVideoSourceList, 1, kVideoTextOverlay, Variant("Gate"), "Gate"},
        {".7.3.1.5", 's', "3.5", "SELECT audio_gain FROM audio_source_list WHERE audio_source_id=0", "3.5",
         "get_audio_source_list", kAudioSourceList, 0, kAudioGain, Variant(3.5), "3.500000"},
        {".8.1.2.4", 'i', "900", "SELECT max_duration FROM record_channel_list WHERE record_channel_id=1", "900",
         "get_record_channel_list", kRecordChannelList, 1, kMaxDuration, Variant(900LL), "900"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf + " := " + c.value);
        ASSERT_EQ(station_->Set(Oid(c.leaf), c.type, c.value).error, "");
        EXPECT_EQ(ConfigDb(c.query), c.stored);
        EXPECT_EQ(ListField(Ask(c.act), c.list, c.index, c.key), c.sent);
        EXPECT_TRUE(ReadsAs(Oid(c.leaf), c.shown));
    }
    // The device's leaves are helmd's single values.
    ASSERT_EQ(station_->Set(Oid(".9.1.0"), 's', "Board hall").error, "");
    EXPECT_EQ(ConfigDb("SELECT device_description FROM device_configure"), "Board hall");
    EXPECT_EQ(GetFieldOr(kDeviceDescription, Ask("get_info"), Variant()), Variant("Board hall"));
    EXPECT_EQ(station_->Value(Oid(".9.1.0")), "Board hall");
    ASSERT_EQ(station_->Set(Oid(".9.6.0"), 'i', "0").error, "");
    EXPECT_EQ(ConfigDb("SELECT device_indication FROM device_configure"), "0");
    EXPECT_EQ(GetFieldOr(kDeviceIndication, Ask("get_indication"), Variant()), Variant(0LL));
    EXPECT_EQ(station_->Value(Oid(".9.6.0")), "0");
    // A chunk length helmd refuses is answered so, and nothing changes.
    EXPECT_EQ(station_->Set(Oid(".8.1.2.4"), 'i', "100").error, "badValue");
    EXPECT_EQ(ConfigDb("SELECT max_duration FROM record_channel_list WHERE record_channel_id=1"), "900");
}

TEST_F(AgentdBoardTest, ARouteIsAddedAndDeleted) {
    ASSERT_EQ(station_->Set(Oid(".1.3.0"), 'i', "1").error, "");
    ASSERT_EQ(station_
                  ->Set({{Oid(".1.2.1.2"), 's', "eth0"},
                         {Oid(".1.2.1.3"), 's', "10.20.0.0"},
                         {Oid(".1.2.1.4"), 's', "255.255.0.0"},
                         {Oid(".1.2.1.5"), 's', "192.168.2.1"},
                         {Oid(".1.2.1.6"), 'i', "5"},
                         {Oid(".1.2.1.7"), 'i', "2"}})
                  .error,
              "");
    EXPECT_EQ(ConfigDb("SELECT network_name, network_ip, network_mask, network_gateway, network_metric "
                       "FROM network_route_list"),
              "eth0|10.20.0.0|255.255.0.0|192.168.2.1|5");
    const Variant routes = Ask("get_network_route_list", {{kNetworkName, "eth0"}});
    EXPECT_EQ(ListField(routes, kNetworkRouteList, 0, kNetworkIp), Variant("10.20.0.0"));
    EXPECT_TRUE(ReadsAs(Oid(".1.2.1.3"), "10.20.0.0"));
    EXPECT_EQ(station_->Value(Oid(".1.2.1.6")), "5");

    ASSERT_EQ(station_->Set(Oid(".1.2.1.7"), 'i', "3").error, "");
    EXPECT_EQ(ConfigDb("SELECT count(*) FROM network_route_list"), "0");
    EXPECT_EQ(ListField(Ask("get_network_route_list", {{kNetworkName, "eth0"}}), kNetworkRouteList, 0, kNetworkIp),
              Variant());
    EXPECT_TRUE(WaitUntil([] { return station_->Walk(Oid(".1.2")).CountUnder(Oid(".1.2")) == 0; }, 30s));
}

TEST_F(AgentdBoardTest, TheCardsPasswordsAreNeverShown) {
    ASSERT_TRUE(WaitUntil([] { return SlotMounted(vorn::STORAGE_SLOT_SD1) && SlotMounted(vorn::STORAGE_SLOT_SD2); }, 60s));
    const SnmpAnswer walk = station_->Walk(Oid(".2"));
    for (const char* slot : {"sd1", "sd2"}) {
        std::string password;
        std::ifstream(RootPath(std::string("/var/lib/standin/media/") + slot + ".password")) >> password;
        ASSERT_FALSE(password.empty());
        EXPECT_EQ(walk.out.find(password), std::string::npos) << slot;
    }
    EXPECT_EQ(station_->Get(Oid(".2.1.1.12")).out, Oid(".2.1.1.12") + " = \"\"\n");
}

TEST_F(AgentdBoardTest, UsersAndTheLoginAreHelmds) {
    EXPECT_FALSE(helmd_test::Sql(kUsersDatabasePath, "SELECT session FROM users WHERE user_login='admin'").empty());

    ASSERT_EQ(station_->Set(Oid(".3.2.1.4"), 's', "Board keeper").error, "");
    ASSERT_EQ(station_->Set(Oid(".3.2.1.8"), 'i', "2").error, "");
    EXPECT_EQ(helmd_test::Sql(kUsersDatabasePath, "SELECT user_name FROM users WHERE user_login='admin'"),
              "Board keeper");
    EXPECT_EQ(ListField(Ask("get_user_list"), kUserList, 0, kUserName), Variant("Board keeper"));
    EXPECT_TRUE(ReadsAs(Oid(".3.2.1.4"), "Board keeper"));
}

TEST_F(AgentdBoardTest, AChannelRecordsThroughMediad) {
    ASSERT_TRUE(WaitUntil([] { return SlotMounted(vorn::STORAGE_SLOT_SD1); }, 60s));
    ASSERT_EQ(station_->Set(Oid(".8.1.1.9"), 'i', "1").error, "");
    EXPECT_EQ(ConfigDb("SELECT record_enable FROM record_channel_list WHERE record_channel_id=0"), "1");
    EXPECT_TRUE(ReadsAs(Oid(".8.1.1.9"), "2"));
    EXPECT_EQ(GetFieldOr(kRecordEnable, Ask("get_record_channel_state", {{kRecordChannelId, 0LL}}), Variant()),
              Variant(2LL));
    ASSERT_EQ(station_->Set(Oid(".8.1.1.9"), 'i', "0").error, "");
    EXPECT_EQ(ConfigDb("SELECT record_enable FROM record_channel_list WHERE record_channel_id=0"), "0");
    EXPECT_TRUE(ReadsAs(Oid(".8.1.1.9"), "0"));
}

TEST_F(AgentdBoardTest, ATimerIsAddedAndDeleted) {
    const long long start = static_cast<long long>(std::time(nullptr)) + 86400;
    ASSERT_EQ(station_->Set(Oid(".8.3.0"), 'i', "1").error, "");
    ASSERT_EQ(station_
                  ->Set({{Oid(".8.2.1.2"), 'i', "0"},
                         {Oid(".8.2.1.3"), 'i', std::to_string(start)},
                         {Oid(".8.2.1.4"), 'i', "600"},
                         {Oid(".8.2.1.14"), 'i', "2"}})
                  .error,
              "");
    EXPECT_EQ(ConfigDb("SELECT record_channel_id, start_timestamp, timer_duration, timer_repeat FROM timer_list"),
              "0|" + std::to_string(start) + "|600|0");
    const Variant timers = Ask("get_timer_list", {{kRecordChannelId, 0LL}});
    EXPECT_EQ(ListField(timers, kTimerList, 0, kTimerDuration), Variant(600LL));
    EXPECT_TRUE(ReadsAs(Oid(".8.2.1.4"), "600"));
    EXPECT_EQ(station_->Value(Oid(".8.2.1.3")), std::to_string(start));

    ASSERT_EQ(station_->Set(Oid(".8.2.1.14"), 'i', "3").error, "");
    EXPECT_EQ(ConfigDb("SELECT count(*) FROM timer_list"), "0");
    EXPECT_EQ(ListField(Ask("get_timer_list", {{kRecordChannelId, 0LL}}), kTimerList, 0, kTimerDuration), Variant());
    EXPECT_TRUE(WaitUntil([] { return station_->Walk(Oid(".8.2")).CountUnder(Oid(".8.2")) == 0; }, 30s));
}

// Last: helmd has mediad stop its channels before it changes the time.
TEST_F(AgentdBoardTest, DateAndTimeTakeATimeZone) {
    ASSERT_EQ(station_->Set(Oid(".5.2.0"), 's', "Europe/Berlin").error, "");
    EXPECT_TRUE(WaitUntil([] { return ConfigDb("SELECT timezone FROM time_config") == "Europe/Berlin"; }, 30s));
    EXPECT_EQ(GetFieldOr(kTimezone, Ask("get_time_info"), Variant()), Variant("Europe/Berlin"));
    EXPECT_EQ(station_->Value(Oid(".5.2.0")), "Europe/Berlin");
    EXPECT_EQ(station_->Value(Oid(".5.3.0")), "0");
}

TEST_F(AgentdBoardTest, AFullWalkListsEveryGroup) {
    const SnmpAnswer walk = station_->BulkWalk(kEnterprise);
    ASSERT_EQ(walk.error, "");
    for (const char* group : {".1.1", ".2.1", ".3.2", ".4", ".5", ".6.1", ".6.3", ".7.1", ".7.3", ".8.1", ".9"}) {
        EXPECT_GT(walk.CountUnder(Oid(group)), 0u) << group;
    }
}

}  // namespace
}  // namespace agentd_test
