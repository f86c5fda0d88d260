// Device information, indication, serial number, temperature and keys,
// through helmd's "command" method on a simulated board.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "control/tests/device/device_helpers.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;

// Falls back to an empty text when the reply carries no return message, so a reply without one is
// compared as "" instead of failing to read.
std::string ReturnMessage(const Variant& reply) { return GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>(); }

// A board with helmd, the media and timers daemons played by stand-ins (the
// archive playback daemon is absent), a signal listener and the key device.
class DeviceCommands : public HelmdSuite {
protected:
    static void SetUpTestSuite() {
        HelmdSuite::SetUpTestSuite();
        PrepareStandinDaemons();
        mediad_ = new StandinDaemon(kMediadBusName);
        clockd_ = new StandinDaemon(kClockdBusName);
        signals_ = new SignalWatch();
        keys_ = new KeyDevice();
        AddAccount("clerk", "user", 0, 0, 0);
    }
    // Frees the shared objects in the reverse order of their creation and clears each pointer, and
    // only then lets the base suite end its own part.
    static void TearDownTestSuite() {
        delete keys_;
        delete signals_;
        delete clockd_;
        delete mediad_;
        keys_ = nullptr;
        signals_ = nullptr;
        clockd_ = nullptr;
        mediad_ = nullptr;
        HelmdSuite::TearDownTestSuite();
    }
    // A key device that failed to open means helmd did not hold the FIFO's reading end when the
    // suite began. Sessions are taken afresh for each test, and the listener is emptied so that
    // signals left by an earlier test cannot satisfy a Take here.
    void SetUp() override {
        ASSERT_TRUE(mediad_->Ready() && clockd_->Ready());
        ASSERT_TRUE(keys_->IsOpen());
        admin_ = SessionFor("admin");
        clerk_ = SessionFor("clerk");
        signals_->Clear();
    }

    // The request is taken by value, so the session is written into a copy and the caller's map is
    // left as it was; any session already in it is replaced.
    Variant Run(const std::string& session, MapVariant request) {
        request[kSession] = session;
        return client_->Command(request);
    }
    // Reads the stored device information back as the administrator, which lets a test check what
    // a command changed.
    Variant Board() { return Run(admin_, {{kAct, "get_info"}}); }
    static std::string Environment() { return ReadFile(RootPath("/var/lib/standin/fw_env")); }

    static inline StandinDaemon* mediad_ = nullptr;
    static inline StandinDaemon* clockd_ = nullptr;
    static inline SignalWatch* signals_ = nullptr;
    static inline KeyDevice* keys_ = nullptr;
    std::string admin_;
    std::string clerk_;
};

// A clerk may read the information, and a serial number that has not been set is reported as "0".
TEST_F(DeviceCommands, GetInfoDescribesTheBoard) {
    const Variant reply = Run(clerk_, {{kAct, "get_info"}});
    EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, 0x10000 + 5},
                                        {kDeviceVersion, "5.2.557.3"},
                                        {kDeviceSerial, "0"},
                                        {kDeviceDescription, ""},
                                        {kDeviceTitle, "KRS-R340.2"},
                                        {kDeviceName, "Quenvar Box"}}));
}

// The length limit counts characters, not bytes: 50 repetitions of two Cyrillic letters make 100
// characters and 200 bytes and are accepted, while 101 characters of either kind are refused.
// Plain punctuation passes, but a dash, a slash or either quote mark is refused.
TEST_F(DeviceCommands, SetInfoAcceptsOnlyShortPlainDescriptions) {
    std::string cyrillic;
    for (int i = 0; i < 50; ++i) cyrillic += "ёЯ";
    const struct {
        std::string description;
        bool accepted;
    } cases[] = {
        {std::string(100, 'a'), true},
        {cyrillic, true},  // 100 characters, 200 bytes
        {"", true},
        {"Room 5 (left); door: closed, ok? yes!_.", true},
        {std::string(101, 'a'), false},
        {cyrillic + "a", false},
        {"a-b", false},
        {"a/b", false},
        {"a\"b", false},
        {"a'b", false},
    };
    // Each case first resets the stored text to "before", so a refused case can be seen to leave
    // it untouched.
    for (const auto& c : cases) {
        Sql(kConfigDatabasePath, "UPDATE device_configure SET device_description='before';");
        const Variant reply = Run(clerk_, {{kAct, "set_info"}, {kDeviceDescription, c.description}});
        const std::string stored = GetFieldOr(kDeviceDescription, Board(), Variant("")).get<std::string>();
        if (c.accepted) {
            EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, 0x10000 + 28}})) << c.description;
            EXPECT_EQ(stored, c.description);
        } else {
            EXPECT_EQ(reply, ErrorDetails(ARGUMENT, "device_description")) << c.description;
            EXPECT_EQ(stored, "before") << c.description;
        }
    }
    // A request with no description field at all is answered UNKNOWN rather than as a bad
    // argument.
    EXPECT_EQ(ReturnCode(Run(clerk_, {{kAct, "set_info"}})), UNKNOWN);
}

TEST_F(DeviceCommands, GetAllInfoGathersTheDaemonsEvenWithOneAbsent) {
    const Variant reply = Run(clerk_, {{kAct, "get_all_info"}});
    EXPECT_EQ(ReturnCode(reply), 0x10000 + 6);
    const auto& map = reply.get<MapVariant>();
    EXPECT_EQ(map.at("helmd"), Variant("helmd, ver=5.2.557"));
    EXPECT_EQ(map.at("mediad"), ErrorDetails(OK));
    EXPECT_EQ(map.at("clockd"), ErrorDetails(OK));
    EXPECT_EQ(ReturnCode(map.at("replayd")), DBUS_GET_METHOD);
    // rfind with a start position of 0 only matches at the very beginning, so this is a prefix
    // test on the error's message.
    EXPECT_EQ(ReturnMessage(map.at("replayd")).rfind("com.quorsel.replayd info ", 0), 0u);
}

// The board starts with an empty "serialnr": that means "not set", so the
// number can be given, once.
TEST_F(DeviceCommands, SetSerialWorksOnceThenIsRefused) {
    // Every call goes through Run, so the session decides the rights and the serial text is sent
    // exactly as given.
    const auto setSerial = [&](const std::string& session, const std::string& serial) {
        return Run(session, {{kAct, "set_serial"}, {kDeviceSerial, serial}});
    };
    // Seventeen characters are too many and a dash is not allowed; both are rejected as arguments
    // even for the administrator.
    EXPECT_EQ(setSerial(admin_, std::string(17, 'A')), ErrorDetails(ARGUMENT, "device_serial"));
    EXPECT_EQ(setSerial(admin_, "AB-12"), ErrorDetails(ARGUMENT, "device_serial"));
    // A valid serial sent by the clerk is refused for rights.
    EXPECT_EQ(ReturnCode(setSerial(clerk_, "AB12")), LOGIN);

    // When the boot-loader tool fails the command fails, and no serial file is left behind, so the
    // number is still unset for the steps that follow.
    FailTool("fw_setenv");
    EXPECT_EQ(ReturnCode(setSerial(admin_, "AB12")), EXEC_COMMAND);
    RestoreTool("fw_setenv");
    EXPECT_FALSE(std::filesystem::exists(kSerialFilePath));

    // An empty serial passes and leaves the number unset.
    EXPECT_EQ(ReturnCode(setSerial(admin_, "")), 0x10000 + 29);
    // The empty serial used up nothing: the number is still unset and reads as "0".
    EXPECT_EQ(GetStringField(kDeviceSerial, Board(), WHERE), "0");

    // Sixteen characters is the longest accepted serial; it goes both into the serial file and
    // into the boot environment.
    EXPECT_EQ(ReturnCode(setSerial(admin_, "ABCDEFGH12345678")), 0x10000 + 29);
    EXPECT_EQ(ReadFile(kSerialFilePath), "ABCDEFGH12345678");
    EXPECT_NE(Environment().find("serialnr=ABCDEFGH12345678\n"), std::string::npos) << Environment();
    EXPECT_EQ(GetStringField(kDeviceSerial, Board(), WHERE), "ABCDEFGH12345678");

    // Once a number is set, any later one is refused with this message, and the file keeps the
    // first number.
    EXPECT_EQ(setSerial(admin_, "XYZ9"), ErrorDetails(ARGUMENT, "Serial number already set"));
    EXPECT_EQ(ReadFile(kSerialFilePath), "ABCDEFGH12345678");
}

// The indication value is kept in three places: the GPIO line, the boot environment and the
// database.
TEST_F(DeviceCommands, SetIndicationKeepsLineLoaderAndDatabaseInStep) {
    const std::string value = RootPath("/sys/class/gpio/gpio52/value");
    const auto stored = [] { return Sql(kConfigDatabasePath, "SELECT device_indication FROM device_configure;"); };
    const auto setIndication = [&](const Variant& indication) {
        return Run(admin_, {{kAct, "set_indication"}, {kDeviceIndication, indication}});
    };

    // An out-of-range number or a text value is answered UNKNOWN.
    for (const Variant& bad : {Variant(2), Variant(-1), Variant("off")}) {
        EXPECT_EQ(ReturnCode(setIndication(bad)), UNKNOWN);
    }
    // The clerk is refused; the database still holds 1 and the environment mask 0, which is the
    // board's starting state.
    EXPECT_EQ(ReturnCode(Run(clerk_, {{kAct, "set_indication"}, {kDeviceIndication, 0}})), LOGIN);
    EXPECT_EQ(stored(), "1");
    EXPECT_NE(Environment().find("indication_mask=0\n"), std::string::npos);

    // The environment mask is the inverse of the indication: setting 0 writes indication_mask=1
    // and setting 1 writes indication_mask=0. Each change also broadcasts a signal with an empty
    // body, and any user can read the new value back. The loop ends on 1, the starting value.
    for (const int indication : {0, 1}) {
        EXPECT_EQ(setIndication(indication), Variant(MapVariant{{kReturnCode, 0x10000 + 78}}));
        EXPECT_EQ(ReadFile(value), std::to_string(indication));
        EXPECT_NE(Environment().find("indication_mask=" + std::to_string(1 - indication) + "\n"), std::string::npos);
        EXPECT_EQ(stored(), std::to_string(indication));
        const auto signal = signals_->Take(kIndicationChangeMember);
        ASSERT_TRUE(signal.has_value());
        EXPECT_TRUE(signal->IsEmpty());
        EXPECT_EQ(Run(clerk_, {{kAct, "get_indication"}}),
                  Variant(MapVariant{{kReturnCode, 0x10000 + 77}, {kDeviceIndication, indication}}));
    }

    // A boot loader that refuses the change stops the command before the
    // line and the database.
    FailTool("fw_setenv");
    // With the boot-loader tool failing, the command stops before it touches the line or the
    // database, both stay at 1, and no signal is sent within 300 ms.
    EXPECT_EQ(ReturnCode(setIndication(0)), EXEC_COMMAND);
    RestoreTool("fw_setenv");
    EXPECT_EQ(ReadFile(value), "1");
    EXPECT_EQ(stored(), "1");
    EXPECT_FALSE(signals_->Take(kIndicationChangeMember, 300ms).has_value());
}

// The sensor file holds millidegrees, and the whole-degree part is kept with the fraction dropped
// toward zero: 65999 gives 65, 66000 gives 66, -500 gives 0 and -1500 gives -1. Unreadable text
// and a missing file both give 0. Slot -1 is the board, whose limit is 65.
TEST_F(DeviceCommands, BoardTemperatureComesFromTheSensorFile) {
    const std::string sensor = RootPath("/sys/class/hwmon/hwmon0/temp1_input");
    const struct {
        const char* content;  // nullptr: no sensor file
        long long degrees;
    } cases[] = {{"65999\n", 65}, {"66000", 66}, {"-500", 0}, {"-1500", -1}, {"hot", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        std::filesystem::remove(sensor);
        if (c.content != nullptr) std::ofstream(sensor) << c.content;
        EXPECT_EQ(Run(clerk_, {{kAct, "get_temperature_instantly"}, {kStorageSlotId, -1}}),
                  Variant(MapVariant{{kReturnCode, 0x10000 + 60}, {kTemperature, c.degrees}, {kMaxTemperature, 65}}))
            << (c.content != nullptr ? c.content : "no file");
    }
    // Leaves a readable sensor file behind for the tests that follow.
    std::ofstream(sensor) << "40000\n";
}

TEST_F(DeviceCommands, DiskTemperatureIsAskedOfTheMediaDaemon) {
    const std::string reply = StandinDirectory() + "/temperature.reply";
    std::ofstream(reply) << "return_code=32768 temperature=41";
    ClearStandinCalls();
    EXPECT_EQ(Run(clerk_, {{kAct, "get_temperature_instantly"}, {kStorageSlotId, 2}}),
              Variant(MapVariant{{kReturnCode, 0x10000 + 60}, {kTemperature, 41}, {kMaxTemperature, 80}}));
    EXPECT_EQ(StandinCalls(), "temperature storage_slot_id=2 \n");

    // A disk that cannot be read: no temperature, the limit all the same.
    std::filesystem::remove(reply);
    EXPECT_EQ(Run(clerk_, {{kAct, "get_temperature_instantly"}, {kStorageSlotId, 2}}),
              Variant(MapVariant{{kReturnCode, 0x10000 + 60}, {kMaxTemperature, 80}}));

    // A refusal of the media daemon is the command's failure, not a success
    // without a temperature.
    std::ofstream(reply) << "return_code=32784 return_message=storage_slot_id";
    // The daemon's refusal becomes an UNKNOWN error that carries the daemon's own return message.
    EXPECT_EQ(Run(clerk_, {{kAct, "get_temperature_instantly"}, {kStorageSlotId, 2}}),
              ErrorDetails(UNKNOWN, "storage_slot_id"));
    // The reply file is removed so that no later test finds this canned refusal.
    std::filesystem::remove(reply);

    // Slots 0, 1 and 3 are refused as arguments, while -2 and 4 below are answered UNKNOWN.
    for (const long long slot : {0, 1, 3}) {
        EXPECT_EQ(Run(clerk_, {{kAct, "get_temperature_instantly"}, {kStorageSlotId, slot}}),
                  ErrorDetails(ARGUMENT, "storage_slot_id"));
    }
    for (const long long slot : {-2, 4}) {
        EXPECT_EQ(ReturnCode(Run(clerk_, {{kAct, "get_temperature_instantly"}, {kStorageSlotId, slot}})), UNKNOWN);
    }
}

// Each test starts from an empty logs database that has only the system_log table, so every
// reading it sees was inserted by that test.
class TemperaturePeriod : public DeviceCommands {
protected:
    void SetUp() override {
        DeviceCommands::SetUp();
        std::filesystem::remove(kLogsDatabasePath);
        Sql(kLogsDatabasePath, "CREATE TABLE system_log (timestamp INTEGER NOT NULL, severity INTEGER NOT NULL, "
                               "source TEXT NOT NULL, code INTEGER NOT NULL, details TEXT NOT NULL);");
    }
    // Writes a row shaped like the board's own temperature log line, with severity 5 and the
    // details text "temperature=D unix_time=T " including its trailing space; the timestamp column
    // and unix_time are given the same value.
    static void Logged(long long timestamp, int code, long long degrees) {
        Sql(kLogsDatabasePath, "INSERT INTO system_log VALUES (" + std::to_string(timestamp) + ", 5, '@Temperature', " +
                                   std::to_string(code) + ", 'temperature=" + std::to_string(degrees) +
                                   " unix_time=" + std::to_string(timestamp) + " ');");
    }
    // Asks for the readings of one slot between two times as the clerk.
    Variant Period(long long slot, long long start, long long stop) {
        return Run(clerk_, {{kAct, "get_temperature_period"},
                            {kStorageSlotId, slot},
                            {kStartTimestamp, start},
                            {kStopTimestamp, stop}});
    }
    // One reading as it appears in the reply's list.
    static Variant Reading(long long time, long long degrees) {
        return MapVariant{{kTemperature, degrees}, {kUnixTime, time}};
    }
};

// Only board-code readings answer slot -1. A gap longer than 36000 s adds a marker that carries
// only a time, the earlier reading plus 36000: 37000 + 36000 = 73000, placed before the reading at
// 73001.
TEST_F(TemperaturePeriod, ReadingsBetweenTwoTimesWithGapMarkers) {
    Logged(1000, OK_TEMPERATURE_SYSTEM, 40);
    Logged(37000, OK_TEMPERATURE_SYSTEM, 41);  // 36000 s later: no marker
    Logged(73001, OK_TEMPERATURE_SYSTEM, 42);  // 36001 s later: a marker
    Logged(2000, OK_TEMPERATURE_HDD, 50);
    Logged(3000, OK_TEMPERATURE_HDD, 51);

    const Variant board = Period(-1, 999, 73002);
    EXPECT_EQ(board, Variant(MapVariant{{kReturnCode, 0x10000 + 61},
                                        {kMaxTemperature, 65},
                                        {kTemperatureList,
                                         VectorVariant{Reading(1000, 40), Reading(37000, 41),
                                                       MapVariant{{kUnixTime, 73000}}, Reading(73001, 42)}}}));
    // Both bounds are exclusive.
    EXPECT_EQ(Period(-1, 1000, 73001).get<MapVariant>().at(kTemperatureList), Variant(VectorVariant{Reading(37000, 41)}));
    // Equal bounds are not an error; they only give an empty list.
    EXPECT_EQ(Period(-1, 5000, 5000).get<MapVariant>().at(kTemperatureList), Variant(VectorVariant{}));
    // Slot 2 gets only the disk-code readings and the disk limit of 80.
    EXPECT_EQ(Period(2, 0, 100000),
              Variant(MapVariant{{kReturnCode, 0x10000 + 61},
                                 {kMaxTemperature, 80},
                                 {kTemperatureList, VectorVariant{Reading(2000, 50), Reading(3000, 51)}}}));
}

TEST_F(TemperaturePeriod, RefusedRequests) {
    // The order of the times is checked before the slot.
    EXPECT_EQ(Period(0, 10, 9), ErrorDetails(ARGUMENT, "stop_timestamp"));
    // With the times in order, slot 0 is what gets refused; a start of -1 is answered UNKNOWN.
    EXPECT_EQ(Period(0, 9, 10), ErrorDetails(ARGUMENT, "storage_slot_id"));
    EXPECT_EQ(ReturnCode(Period(-1, -1, 10)), UNKNOWN);
    // A logged text without "unix_time" fails the command.
    Sql(kLogsDatabasePath, "INSERT INTO system_log VALUES (20, 5, '@Temperature', 32814, 'temperature=1 ');");
    // One logged text without a unix_time fails the whole command, not only that reading.
    EXPECT_EQ(ReturnCode(Period(-1, 0, 100)), UNKNOWN);
}

TEST_F(TemperaturePeriod, AtMostTheOldestThousandReadings) {
    // The recursive query inserts 1005 readings, one a second from 100000 to 101004.
    Sql(kLogsDatabasePath, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1004) "
                           "INSERT INTO system_log SELECT 100000 + i, 5, '@Temperature', 32814, "
                           "'temperature=30 unix_time=' || (100000 + i) || ' ' FROM n;");
    const Variant reply = Period(-1, 0, 200000);
    const auto& list = reply.get<MapVariant>().at(kTemperatureList).get<VectorVariant>();
    // The list is cut at 1000 entries and keeps the oldest, so it ends at 100999 and the last five
    // readings are dropped.
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.front(), Reading(100000, 30));
    EXPECT_EQ(list.back(), Reading(100999, 30));
}

TEST_F(DeviceCommands, KeyPressAndReleaseAreSignalled) {
    ASSERT_TRUE(keys_->Send(kKeyCsCode, 1));
    // A value of 2 is an autorepeat and sends no signal, so three events give only two signals.
    ASSERT_TRUE(keys_->Send(kKeyCsCode, 2));  // autorepeat: no change
    ASSERT_TRUE(keys_->Send(kKeyCsCode, 0));
    EXPECT_EQ(signals_->Take(kKeyCsMember), Variant(MapVariant{{kState, 1}}));
    EXPECT_EQ(signals_->Take(kKeyCsMember), Variant(MapVariant{{kState, 0}}));
    // After the press and the release nothing else arrives within 300 ms.
    EXPECT_FALSE(signals_->Take(kKeyCsMember, 300ms).has_value());
}

// The door switch is down while the housing is closed.
TEST_F(DeviceCommands, DoorEventsAreCountedAndLogged) {
    const auto sensor = [&] { return Run(clerk_, {{kAct, "get_sensor_state"}}); };
    const auto expected = [](long long state, long long count) {
        return Variant(MapVariant{{kReturnCode, 0x10000 + 4}, {kSensorState, state}, {kSensorCount, count}});
    };
    // The count goes up on every change in either direction: 0, then 1 after closing, then 2 after
    // opening.
    EXPECT_EQ(sensor(), expected(0, 0));

    ASSERT_TRUE(keys_->Send(kKeyDoorCode, 1));
    EXPECT_EQ(signals_->Take(kKeyDoorMember), Variant(MapVariant{{kState, 1}}));
    // Each change is also written to the log as a Business line naming the new state.
    EXPECT_TRUE(log_->WaitFor("@Business|32845|INTRUSION_SENSOR|closed"));
    EXPECT_EQ(sensor(), expected(1, 1));

    ASSERT_TRUE(keys_->Send(kKeyDoorCode, 0));
    EXPECT_EQ(signals_->Take(kKeyDoorMember), Variant(MapVariant{{kState, 0}}));
    EXPECT_TRUE(log_->WaitFor("@Business|32845|INTRUSION_SENSOR|opened"));
    EXPECT_EQ(sensor(), expected(0, 2));
}

// "get_key_state" reads the keys and switches their reporting off for the
// rest of the daemon's run.
class KeyStateQuery : public DeviceCommands {};

// KeyStateQuery is a suite of its own, so its setup and teardown run apart from the DeviceCommands
// tests.
TEST_F(KeyStateQuery, ReadsTheKeysAndSilencesThem) {
    ASSERT_TRUE(keys_->Send(kKeyCsCode, 1));
    ASSERT_TRUE(keys_->Send(kKeyDoorCode, 1));
    // Both presses are reported while reporting is still on.
    ASSERT_TRUE(signals_->Take(kKeyCsMember).has_value());
    ASSERT_TRUE(signals_->Take(kKeyDoorMember).has_value());

    // Only the administrator may read the key states.
    EXPECT_EQ(ReturnCode(Run(clerk_, {{kAct, "get_key_state"}})), LOGIN);
    const auto keyState = [&] { return Run(admin_, {{kAct, "get_key_state"}}); };
    // The keys come back as a list of one-entry maps, always in the order "59", "60", "61", which
    // the expected values take as the def, cs and door keys.
    const auto expected = [](long long def, long long cs, long long door) {
        return Variant(MapVariant{
            {kReturnCode, 0x10000 + 82},
            {kKeysState, VectorVariant{MapVariant{{"59", def}}, MapVariant{{"60", cs}}, MapVariant{{"61", door}}}}});
    };
    EXPECT_EQ(keyState(), expected(0, 1, 1));

    ASSERT_TRUE(keys_->Send(kKeyCsCode, 0));
    ASSERT_TRUE(keys_->Send(kKeyDoorCode, 0));
    ASSERT_TRUE(keys_->Send(kKeyDefCode, 1));
    // After the query none of the three changes is signalled within 500 ms.
    EXPECT_EQ(signals_->Members(500ms), std::vector<std::string>{});
    // The door count stays at 1, so the release sent after the query was not counted.
    EXPECT_EQ(Run(clerk_, {{kAct, "get_sensor_state"}}),
              Variant(MapVariant{{kReturnCode, 0x10000 + 4}, {kSensorState, 0}, {kSensorCount, 1}}));
    // The query still reads the keys as they are now, although they are no longer reported.
    EXPECT_EQ(keyState(), expected(1, 0, 0));
}

// The "key" and "temperature" threads end on the stop at once: the key
// thread is not left in a long poll, the temperature thread not in its
// five-minute wait. The margin of an event leaves room for a busy machine
// (the whole process has to end, sanitizer reports included) and is still a
// small fraction of that wait.
TEST(DeviceThreads, EndPromptlyOnStop) {
    // This test lays out its own board and starts its own helmd instead of using the suite's, so
    // asking it to exit touches no other test.
    LayOutBoard();
    BusClient client;
    HelmdProcess helmd;
    ASSERT_TRUE(helmd.WaitReady(client));
    ASSERT_EQ(ReturnCode(client.Call(kHelmdBusName, kExitMember)), OK);
    // Ends waits only a bounded time for the process, so a thread stuck in a long wait fails the
    // test here instead of letting it hang.
    ASSERT_TRUE(helmd.Process().Ends());
    EXPECT_EQ(helmd.Finish().status, 0);
}

}  // namespace
}  // namespace helmd_test
