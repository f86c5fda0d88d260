// The enterprise groups whose commands helmd does not serve yet, against the
// helmd stand-in: what each read and write sends, and what it answers.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "snmp/tests/agentd_fixture.h"

namespace agentd_test {
namespace {

// Drives a running agent over SNMP through station_ while standin_ answers its helmd commands from
// the JSON fixture, then checks both the SNMP replies and the requests standin_ recorded. The
// board and standin_ are started once per suite. Each test gets a fresh agent that has logged in
// and whose login traffic has already been cleared, so recorded requests come only from the test's
// own SNMP calls. Acts, Changes, KeysOf and Sent turn the recorded requests into command names,
// non-read commands, payload keys or whole requests, and Sent also checks the session. Oid appends
// a suffix to kEnterprise to make a full OID.
std::string Oid(const std::string& suffix) { return kEnterprise + suffix; }

// Reads and parses the file again on every call, so a test can edit its own copy before handing it
// to standin_ without touching other tests.
Variant GroupsFixture() {
    // The path is built from VORN_SOURCE_DIR rather than relative to the working directory the
    // test runs in.
    std::ifstream file(std::string(VORN_SOURCE_DIR) + "/snmp/tests/groups_fixture.json");
    std::stringstream text;
    // Copies the whole stream buffer at once, so the JSON text reaches ParseJson unsplit.
    text << file.rdbuf();
    return ParseJson(text.str());
}

// The keys of a request other than "act" and "session".
std::vector<std::string> KeysOf(const MapVariant& request) {
    // Keys come out in the map's own iteration order, and the vectors callers compare against are
    // written in that order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : request) {
        if (key != kAct && key != kSession) keys.push_back(key);
    }
    return keys;
}

// The acts of the requests since the last ClearRequests, in order.
std::vector<std::string> Acts(const HelmdStandin& standin) {
    std::vector<std::string> acts;
    // A request without a string act fails through GetStringField, not by being skipped.
    for (const auto& request : standin.Requests()) acts.push_back(GetStringField(kAct, request, WHERE));
    return acts;
}

// The same without the reads ("get_..."): the changes sent.
std::vector<std::string> Changes(const HelmdStandin& standin) {
    std::vector<std::string> changes;
    for (auto& act : Acts(standin)) {
        // rfind with position 0 is a prefix test: "get_info" is dropped and "set_info" is kept.
        // Moving is fine because acts is a local copy.
        if (act.rfind("get_", 0) != 0) changes.push_back(std::move(act));
    }
    return changes;
}

// Every test has an agent of its own, so that no cache or open edit of
// another test is left.
class AgentdGroupsTest : public AgentdSuite {
protected:
    // These members are static, so the board and standin_ are shared by every test in the suite
    // and are started only once.
    static void SetUpTestSuite() {
        StartBoard();
        StartStandin();
    }
    // Runs once, after the last test of the suite.
    static void TearDownTestSuite() { StopAll(); }
    // The fixture is set before the agent starts, so anything the agent asks at start or login
    // already gets fixture replies. The ASSERT stops the test if login fails. Clearing afterwards
    // keeps login traffic out of counts such as the five acts at the end of
    // ChannelCellsCheckAccessAndType.
    void SetUp() override {
        standin_->SetFixture(GroupsFixture());
        StartAgent();
        ASSERT_EQ(Login(*station_).error, "");
        standin_->ClearRequests();
    }
    // Stopping the agent after each test is what lets the next SetUp start one with an empty
    // cache.
    void TearDown() override { StopAgent(); }
    // The requests of one command, each checked to carry the agent's session.
    static std::vector<MapVariant> Sent(const std::string& act) {
        // A missing session field compares as an empty Variant() and fails the check rather than
        // throwing. The requests are returned even when the check fails, so the caller's own
        // checks still run.
        auto sent = standin_->Sent(act);
        for (const auto& request : sent) EXPECT_EQ(GetFieldOr(kSession, request, Variant()), Variant("s-admin"));
        return sent;
    }
};

TEST_F(AgentdGroupsTest, AFullWalkListsEveryGroup) {
    // A bulk walk from the enterprise root. Each subtree count below must match what the fixture
    // lists; these counts add up to 220.
    const SnmpAnswer walk = station_->BulkWalk(kEnterprise);
    ASSERT_EQ(walk.error, "");
    const std::pair<std::string, size_t> expected[] = {
        {".1.1", 6}, {".1.2", 7}, {".2.1", 42}, {".3.2", 8}, {".4", 3}, {".5", 4}, {".6.1", 5}, {".6.3", 40},
        {".7.1", 8}, {".7.3", 20}, {".8.1", 34}, {".8.2", 28}, {".9", 15},
    };
    // Streaming subtree labels which count failed.
    for (const auto& [subtree, count] : expected) EXPECT_EQ(walk.CountUnder(Oid(subtree)), count) << subtree;
}

// An object has one type whatever its value: an integer beyond the 32-bit
// range is still an INTEGER, at the bound it passed, so that an SNMPv1 get
// reads every object a SNMPv2c walk shows, with the same type and value.
TEST_F(AgentdGroupsTest, EveryObjectKeepsOneTypeThatSnmpV1ReadsToo) {
    // The third entry (index 2) of the storage list reply gets a blocked space of -3000000000,
    // below the 32-bit minimum of -2147483648. This way the walk holds a value that must be
    // clamped at the low end, and the Get below expects .2.1.3.10 to read exactly -2147483648.
    Variant fixture = GroupsFixture();
    MapVariant& emptySlot = fixture.get<MapVariant>()["replies"]
                                .get<MapVariant>()["get_storage_list"]
                                .get<MapVariant>()[kStorageList]
                                .get<VectorVariant>()[2]
                                .get<MapVariant>();
    emptySlot[kStorageBlockedSpace] = -3000000000LL;
    standin_->SetFixture(fixture);

    const SnmpAnswer walk = station_->Walk(kEnterprise);
    ASSERT_EQ(walk.error, "");
    // Set well below the 220 cells of the full-walk test, so a walk that stops early fails here
    // rather than passing with a few objects.
    ASSERT_GT(walk.vars.size(), 200u) << walk.out;
    for (const VarBind& var : walk.vars) {
        // An empty type is how an empty string prints, as in the " = \"\"" replies elsewhere in
        // this file. A v1 get must reproduce whichever form the walk showed.
        EXPECT_TRUE(var.type == "INTEGER" || var.type == "STRING" || var.type == "Hex-STRING" || var.type.empty())
            << var.oid << " = " << var.type << ": " << var.value;
    }
    EXPECT_EQ(station_->Get({Oid(".2.1.2.8"), Oid(".2.1.3.10"), Oid(".8.2.2.3")}).out,
              Oid(".2.1.2.8") + " = INTEGER: 2147483647\n" + Oid(".2.1.3.10") + " = INTEGER: -2147483648\n" +
                  Oid(".8.2.2.3") + " = INTEGER: 2147483647\n");

    // A second station whose last argument is "1", used as the SNMPv1 reader. It shares port_ with
    // station_ and so talks to the same agent.
    const Station v1(port_, "quaxle", 10, "1");
    // Batches of 16: with 220 objects the batches start at 0, 16, … 208, and the last one ends at
    // min(220, 224) = 220 with 12 OIDs.
    constexpr size_t kPerRequest = 16;
    for (size_t first = 0; first < walk.vars.size(); first += kPerRequest) {
        const size_t end = std::min(walk.vars.size(), first + kPerRequest);
        std::vector<std::string> oids;
        for (size_t i = first; i < end; ++i) oids.push_back(walk.vars[i].oid);
        const SnmpAnswer got = v1.Get(oids);
        // In SNMPv1 one unreadable varbind fails the whole request, so an empty error proves every
        // OID in the batch reads under v1.
        ASSERT_EQ(got.error, "") << got.err;
        ASSERT_EQ(got.vars.size(), oids.size()) << got.out << got.err;
        for (size_t i = first; i < end; ++i) {
            // i - first maps the walk index back to the position within this batch's answer.
            const VarBind& read = got.vars[i - first];
            EXPECT_EQ(read.oid, walk.vars[i].oid);
            EXPECT_EQ(read.type, walk.vars[i].type) << read.oid;
            EXPECT_EQ(read.value, walk.vars[i].value) << read.oid;
        }
    }
}

TEST_F(AgentdGroupsTest, ChannelsShowTheirListStateAndLevels) {
    // The walk over the channels table is what causes the requests listed next.
    const SnmpAnswer walk = station_->Walk(Oid(".8.1"));
    ASSERT_EQ(walk.CountUnder(Oid(".8.1")), 34u) << walk.out;
    // 1 + 2n commands for n channels (then the timers table, which the walk's
    // last step reaches).
    std::vector<std::string> acts = Acts(*standin_);
    // With two channels, 1 + 2·2 = 5. Keeping the first five drops whatever the walk's last step
    // sent for the table after it.
    acts.resize(5);
    EXPECT_EQ(acts, (std::vector<std::string>{"get_record_channel_list", "get_record_channel_levels",
                                                          "get_record_channel_state", "get_record_channel_levels",
                                                          "get_record_channel_state"}));
    EXPECT_EQ(station_->Value(Oid(".8.1.1.9")), "2");    // record_enable as the state reports it
    // Each level is followed by two spaces, so the two levels 5 and -3 print as "5  -3  ".
    EXPECT_EQ(station_->Value(Oid(".8.1.1.12")), "5  -3  ");
    // An empty string prints without a type, which is why the whole line is compared rather than
    // Value.
    EXPECT_EQ(station_->Get(Oid(".8.1.1.10")).out, Oid(".8.1.1.10") + " = \"\"\n");
    EXPECT_EQ(station_->Get(Oid(".8.1.2.6")).out, Oid(".8.1.2.6") + " = \"\"\n");  // no video source
    EXPECT_EQ(station_->Value(Oid(".8.1.2.11")), "70  ");
    EXPECT_EQ(station_->Value(Oid(".8.1.1.17")), "4");
}

TEST_F(AgentdGroupsTest, ChannelWritesSendTheirCommands) {
    // One integer write: the cell suffix, the value, the SNMP error expected, the single command
    // expected, and the payload expected once act and session are removed.
    struct Case {
        std::string cell;
        std::string value;
        std::string error;
        std::string act;  // "" when nothing may be sent
        MapVariant keys;
    };
    // Row 1 is channel 0 and row 2 is channel 1. In column 9, 1 starts and 0 stops; in column 5, 1
    // enables and 0 disables. Columns 4 and 8 send the full configuration, filling in the field
    // not written from its current value (600 or 3). The 100-second case is answered badValue yet
    // still sends its command, so that refusal comes from helmd's answer.
    const Case cases[] = {
        {".8.1.2.9", "1", "", "start_record_channel", {{kRecordChannelId, 1LL}}},
        {".8.1.1.9", "0", "", "stop_record_channel", {{kRecordChannelId, 0LL}}},
        {".8.1.2.9", "2", "badValue", "", {}},
        {".8.1.1.4", "900", "", "set_record_channel_configuration",
         {{kRecordChannelId, 0LL}, {kMaxDuration, 900LL}, {kRecordImportance, 3LL}}},
        {".8.1.1.8", "1", "", "set_record_channel_configuration",
         {{kRecordChannelId, 0LL}, {kMaxDuration, 600LL}, {kRecordImportance, 1LL}}},
        {".8.1.1.4", "100", "badValue", "set_record_channel_configuration",
         {{kRecordChannelId, 0LL}, {kMaxDuration, 100LL}, {kRecordImportance, 3LL}}},
        {".8.1.1.2", "0", "", "set_timers_enable", {{kRecordChannelId, 0LL}, {kRecordChannelTimersEnable, 0LL}}},
        {".8.1.2.2", "2", "badValue", "", {}},
        {".8.1.2.5", "1", "", "enable_record_channel", {{kRecordChannelId, 1LL}}},
        {".8.1.1.5", "0", "", "disable_record_channel", {{kRecordChannelId, 0LL}}},
        {".8.1.1.5", "7", "badValue", "", {}},
    };
    for (const Case& c : cases) {
        // Cleared for every case, so Changes sees only this Set's requests.
        standin_->ClearRequests();
        EXPECT_EQ(station_->Set(Oid(c.cell), 'i', c.value).error, c.error) << c.cell << " := " << c.value;
        // Changes leaves out the reads the agent makes to refresh the table before a write.
        const std::vector<std::string> commands = Changes(*standin_);
        if (c.act.empty()) {
            EXPECT_TRUE(commands.empty()) << c.cell;
            continue;
        }
        ASSERT_EQ(commands, std::vector<std::string>{c.act}) << c.cell;
        // front() has an entry because commands holds exactly c.act. Sent also checks the session
        // on it.
        MapVariant request = Sent(c.act).front();
        request.erase(kAct);
        request.erase(kSession);
        EXPECT_EQ(request, c.keys) << c.cell;
    }
}

TEST_F(AgentdGroupsTest, ChannelCellsCheckAccessAndType) {
    // Columns 1 and 12 are read-only. A string written to an integer column fails on type, and row
    // 3 does not exist because there are only two channels.
    EXPECT_EQ(station_->Set(Oid(".8.1.1.1"), 'i', "9").error, "notWritable");
    EXPECT_EQ(station_->Set(Oid(".8.1.1.12"), 's', "1 2").error, "notWritable");
    EXPECT_EQ(station_->Set(Oid(".8.1.1.9"), 's', "1").error, "wrongType");
    EXPECT_EQ(station_->Set(Oid(".8.1.3.9"), 'i', "1").error, "noCreation");
    // The refused writes sent nothing: the only requests are the 1 + 2·2 from reading the channels
    // once.
    EXPECT_EQ(Acts(*standin_).size(), 5u);  // only the channels' refresh
}

TEST_F(AgentdGroupsTest, TimersOfAllChannelsAreListedWithWideTimes) {
    const SnmpAnswer walk = station_->Walk(Oid(".8.2"));
    ASSERT_EQ(walk.CountUnder(Oid(".8.2")), 28u) << walk.out;
    // Row 1 holds timer id 10, which is the id DeletingATimerSendsItsIdAndEndsANewOne expects. The
    // value 1800000000 still fits below 2147483647, so it reads unclamped.
    EXPECT_EQ(station_->Get({Oid(".8.2.1.1"), Oid(".8.2.1.2"), Oid(".8.2.1.6"), Oid(".8.2.1.7"), Oid(".8.2.1.14")}).out,
              Oid(".8.2.1.1") + " = INTEGER: 10\n" + Oid(".8.2.1.2") + " = INTEGER: 0\n" + Oid(".8.2.1.6") +
                  " = INTEGER: 1800000000\n" + Oid(".8.2.1.7") + " = INTEGER: 1\n" + Oid(".8.2.1.14") +
                  " = INTEGER: 0\n");
    // A one-shot timer past 2038: the start stays an INTEGER, at its upper bound.
    EXPECT_EQ(station_->Get(Oid(".8.2.2.3")).out, Oid(".8.2.2.3") + " = INTEGER: 2147483647\n");
    EXPECT_EQ(station_->Get({Oid(".8.2.2.2"), Oid(".8.2.2.6"), Oid(".8.2.2.7")}).out,
              Oid(".8.2.2.2") + " = INTEGER: 1\n" + Oid(".8.2.2.6") + " = INTEGER: 0\n" + Oid(".8.2.2.7") + " = \"\"\n");
    // Column 14 on an existing row refuses 2 and 5. The value 3, which deletes, is exercised in
    // the deletion test.
    EXPECT_EQ(station_->Set(Oid(".8.2.1.3"), 'i', "5").error, "notWritable");
    EXPECT_EQ(station_->Set(Oid(".8.2.1.14"), 'i', "2").error, "badValue");
    EXPECT_EQ(station_->Set(Oid(".8.2.1.14"), 'i', "5").error, "badValue");
    // Neither refusal reached helmd as an add or a delete.
    EXPECT_TRUE(standin_->Sent("add_timer").empty());
    EXPECT_TRUE(standin_->Sent("delete_timer").empty());
}

TEST_F(AgentdGroupsTest, ATimerIsAddedThroughTheNewColumn) {
    // Writing 1 to the new column opens row 3 of the timers table. The column itself reads back 0
    // afterwards, and the row starts with id -1 and column 14 at 1.
    ASSERT_EQ(station_->Set(Oid(".8.3.0"), 'i', "1").error, "");
    EXPECT_EQ(station_->Value(Oid(".8.3.0")), "0");
    EXPECT_EQ(station_->Get({Oid(".8.2.3.1"), Oid(".8.2.3.2"), Oid(".8.2.3.13"), Oid(".8.2.3.14")}).out,
              Oid(".8.2.3.1") + " = INTEGER: -1\n" + Oid(".8.2.3.2") + " = INTEGER: 0\n" + Oid(".8.2.3.13") +
                  " = INTEGER: 0\n" + Oid(".8.2.3.14") + " = INTEGER: 1\n");
    // A one-shot timer: neither the weekdays nor the stop time are sent.
    ASSERT_EQ(station_->Set({{Oid(".8.2.3.2"), 'i', "1"},
                             {Oid(".8.2.3.3"), 'i', "1900000000"},
                             {Oid(".8.2.3.4"), 'i', "1"},
                             {Oid(".8.2.3.8"), 'i', "1"}})
                  .error,
              "");
    // Column 14 = 2 sends add_timer, and helmd refuses it. The row's values stay for another try,
    // as the next line shows.
    EXPECT_EQ(station_->Set(Oid(".8.2.3.14"), 'i', "2").error, "badValue");  // refused: too short
    EXPECT_EQ(station_->Value(Oid(".8.2.3.3")), "1900000000");              // the column stays
    // Raising column 4 and writing column 14 = 2 in one request sends the second add_timer, so
    // exactly two are recorded.
    ASSERT_EQ(station_->Set({{Oid(".8.2.3.4"), 'i', "600"}, {Oid(".8.2.3.14"), 'i', "2"}}).error, "");
    const auto added = Sent("add_timer");
    ASSERT_EQ(added.size(), 2u);
    // Only four keys besides act and session: the one-shot timer sends no weekday and no stop.
    EXPECT_EQ(KeysOf(added.back()),
              (std::vector<std::string>{kRecordChannelId, kStartTimestamp, kTimerDuration, kTimerRepeat}));
    EXPECT_EQ(added.back().at(kStartTimestamp), Variant(1900000000LL));
    EXPECT_EQ(added.back().at(kTimerDuration), Variant(600LL));

    // A weekly one sends both.
    ASSERT_EQ(station_->Set(Oid(".8.3.0"), 'i', "1").error, "");
    ASSERT_EQ(station_->Set({{Oid(".8.2.3.2"), 'i', "0"},
                             {Oid(".8.2.3.3"), 'i', "1700000000"},
                             {Oid(".8.2.3.4"), 'i', "300"},
                             {Oid(".8.2.3.5"), 'i', "1"},
                             {Oid(".8.2.3.6"), 'i', "1750000000"},
                             {Oid(".8.2.3.7"), 'i', "1"},
                             {Oid(".8.2.3.14"), 'i', "2"}})
                  .error,
              "");
    const MapVariant weekly = Sent("add_timer").back();
    // The stop written to column 6 and the weekday flags are sent this time; unset days go out as
    // 0.
    EXPECT_EQ(weekly.at(kStopTimestamp), Variant(1750000000LL));
    EXPECT_EQ(weekly.at(kMonday), Variant(1LL));
    EXPECT_EQ(weekly.at(kSunday), Variant(0LL));
}

TEST_F(AgentdGroupsTest, DeletingATimerSendsItsIdAndEndsANewOne) {
    // A new row is open while row 1, id 10, is deleted with column 14 = 3.
    ASSERT_EQ(station_->Set(Oid(".8.3.0"), 'i', "1").error, "");
    ASSERT_EQ(station_->Set(Oid(".8.2.1.14"), 'i', "3").error, "");
    const auto deleted = Sent("delete_timer");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted.front().at(kTimerId), Variant(10LL));
    // The new column went with it: cancelling it now is a write to a plain column.
    size_t cells = 0;
    // The timers table is polled until it shows 28 cells again, as before the new row was opened.
    // The row is gone, and the table is read again from the unchanged fixture.
    EXPECT_TRUE(WaitUntil([&] { return (cells = station_->Walk(Oid(".8.2")).CountUnder(Oid(".8.2"))) == 28u; }))
        << cells << " cells";
}

TEST_F(AgentdGroupsTest, FiveInformationReadsSendOneCommand) {
    // Five leaves in one Get are served by a single get_info request.
    const SnmpAnswer info = station_->Get({Oid(".9.1.0"), Oid(".9.2.0"), Oid(".9.3.0"), Oid(".9.4.0"), Oid(".9.5.0")});
    EXPECT_EQ(info.out, Oid(".9.1.0") + " = STRING: \"Hall\"\n" + Oid(".9.2.0") + " = STRING: \"5.2.557.3\"\n" +
                            Oid(".9.3.0") + " = STRING: \"KRS-R340.2\"\n" + Oid(".9.4.0") +
                            " = STRING: \"Quenvar Box\"\n" + Oid(".9.5.0") + " = STRING: \"SN42\"\n");
    // These reads are answered from the agent's cache, so no further get_info is sent.
    for (const char* suffix : {".9.1.0", ".9.3.0", ".9.5.0"}) station_->Get(Oid(suffix));
    EXPECT_EQ(standin_->Sent("get_info").size(), 1u);
    // Non-ASCII text is passed to set_info unchanged.
    ASSERT_EQ(station_->Set(Oid(".9.1.0"), 's', "Склад 2").error, "");
    EXPECT_EQ(Sent("set_info").front().at(kDeviceDescription), Variant("Склад 2"));
    station_->Get(Oid(".9.1.0"));
    EXPECT_EQ(standin_->Sent("get_info").size(), 2u);  // the change expired the cache
}

TEST_F(AgentdGroupsTest, DeviceActionsRunOnlyOnOne) {
    // Only 1 triggers an action; 0 and 2 are accepted and send nothing.
    for (const char* value : {"0", "2"}) {
        EXPECT_EQ(station_->Set(Oid(".9.11.0"), 'i', value).error, "");
        EXPECT_EQ(station_->Set(Oid(".9.12.0"), 'i', value).error, "");
    }
    EXPECT_EQ(Changes(*standin_), std::vector<std::string>{});
    EXPECT_EQ(station_->Set(Oid(".9.11.0"), 'i', "1").error, "");
    EXPECT_EQ(station_->Set(Oid(".9.12.0"), 'i', "1").error, "");
    // Each value of 1 sends its command once, in the order written, and the leaf reads 0 again
    // afterwards.
    EXPECT_EQ(Changes(*standin_), (std::vector<std::string>{"set_default_config", "reboot"}));
    EXPECT_EQ(station_->Value(Oid(".9.11.0")), "0");
    EXPECT_EQ(station_->Set(Oid(".9.6.0"), 'i', "3").error, "badValue");  // refused by helmd
}

TEST_F(AgentdGroupsTest, TheTemperaturePeriodIsOneQuery) {
    // A start that is not a number is accepted but reads back 0.
    ASSERT_EQ(station_->Set(Oid(".9.10.2.0"), 's', "12a").error, "");
    EXPECT_EQ(station_->Value(Oid(".9.10.2.0")), "0");
    // The slot, start and stop are written together, and reading the result leaf then sends one
    // query carrying all three.
    ASSERT_EQ(station_->Set({{Oid(".9.10.1.0"), 'i', "1"},
                             {Oid(".9.10.2.0"), 's', "1700000000"},
                             {Oid(".9.10.3.0"), 's', "1700000600"}})
                  .error,
              "");
    // Each point prints as "time: value, ", including after the last one.
    EXPECT_EQ(station_->Value(Oid(".9.10.4.0")), "[100: 35, 160: 36, ]");
    const MapVariant query = Sent("get_temperature_period").front();
    EXPECT_EQ(query.at(kStorageSlotId), Variant(1LL));
    EXPECT_EQ(query.at(kStartTimestamp), Variant(1700000000LL));
    EXPECT_EQ(query.at(kStopTimestamp), Variant(1700000600LL));
    EXPECT_EQ(station_->Value(Oid(".9.9.0")), "41");
}

TEST_F(AgentdGroupsTest, ATimeWriteSendsAllFourValuesOnce) {
    // The write's duration is measured to bound the time value the agent sends.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(station_->Set(Oid(".5.3.0"), 'i', "1").error, "");
    const auto answered = std::chrono::steady_clock::now();
    // Changing only NTP makes the agent read the current time and the time info first, so it can
    // send every field of set_time again.
    EXPECT_EQ(Acts(*standin_), (std::vector<std::string>{"get_time", "get_time_info", "get_time_info", "set_time"}));
    const MapVariant sent = Sent("set_time").front();
    EXPECT_EQ(sent.at(kNtpEnable), Variant(1LL));
    EXPECT_EQ(sent.at(kTimezone), Variant("Europe/Moscow"));
    EXPECT_EQ(sent.at(kNtpServer), Variant("pool.example"));
    // The time read, plus what passed since (the part of a second begun
    // counts whole): never behind it, and never ahead of it by more than the
    // write took.
    const long long took = std::chrono::duration_cast<std::chrono::seconds>(answered - asked).count();
    EXPECT_GE(sent.at(kUnixTime).get<long long>(), 1750000000LL);
    EXPECT_LE(sent.at(kUnixTime).get<long long>(), 1750000000LL + took + 1);

    standin_->ClearRequests();
    // Writing the time itself needs no get_time: the written value is sent as is, along with three
    // time-info reads.
    ASSERT_EQ(station_->Set(Oid(".5.1.0"), 'i', "1760000000").error, "");
    EXPECT_EQ(Acts(*standin_),
              (std::vector<std::string>{"get_time_info", "get_time_info", "get_time_info", "set_time"}));
    EXPECT_EQ(Sent("set_time").front().at(kUnixTime), Variant(1760000000LL));
}

TEST_F(AgentdGroupsTest, ATimeReplyWithoutTheTimeReadsZeroAndStopsAWrite) {
    Variant fixture = GroupsFixture();
    // An empty get_time reply, so the agent has no time to read.
    fixture.get<MapVariant>()["replies"].get<MapVariant>()["get_time"] = MapVariant{};
    standin_->SetFixture(fixture);
    EXPECT_EQ(station_->Value(Oid(".5.1.0")), "0");
    EXPECT_TRUE(log_->WaitFor("unix_time No time in answer."));
    // Without a time read, set_time cannot be filled, so the write is refused and nothing is sent.
    EXPECT_EQ(station_->Set(Oid(".5.2.0"), 's', "Europe/Berlin").error, "badValue");
    EXPECT_TRUE(standin_->Sent("set_time").empty());
}

TEST_F(AgentdGroupsTest, SeveralInterfaceColumnsInOneRequestSendOneChange) {
    // The walk must show the six interface cells before the write.
    ASSERT_EQ(station_->Walk(Oid(".1")).CountUnder(Oid(".1.1")), 6u);
    // Two columns in one request send one set_network_interface.
    ASSERT_EQ(station_->Set({{Oid(".1.1.1.2"), 's', "10.0.0.9"}, {Oid(".1.1.1.3"), 's', "255.255.0.0"}}).error, "");
    const auto changes = Sent("set_network_interface");
    ASSERT_EQ(changes.size(), 1u);
    // The columns not written carry their current values from the fixture, because the whole
    // interface record is sent.
    const MapVariant expected{{kNetworkName, "eth0"},         {kNetworkIp, "10.0.0.9"},
                              {kNetworkMask, "255.255.0.0"},  {kNetworkMac, "00:11:22:33:44:55"},
                              {kNetworkGateway, "10.0.0.1"},  {kNetworkDhcp, 0LL}};
    MapVariant change = changes.front();
    change.erase(kAct);
    change.erase(kSession);
    EXPECT_EQ(change, expected);
    // Column 1, the name, is the key of the row and cannot be written.
    EXPECT_EQ(station_->Set(Oid(".1.1.1.1"), 's', "eth1").error, "notWritable");
}

TEST_F(AgentdGroupsTest, RoutesAreAddedAndDeleted) {
    // Row 1 is route id 4, and column 7 reads 0 on an existing route.
    EXPECT_EQ(station_->Get({Oid(".1.2.1.1"), Oid(".1.2.1.2"), Oid(".1.2.1.6"), Oid(".1.2.1.7")}).out,
              Oid(".1.2.1.1") + " = INTEGER: 4\n" + Oid(".1.2.1.2") + " = STRING: \"eth0\"\n" + Oid(".1.2.1.6") +
                  " = INTEGER: 1\n" + Oid(".1.2.1.7") + " = INTEGER: 0\n");
    // On an existing route, column 7 refuses 2; the value 3, which deletes, comes last in this
    // test.
    EXPECT_EQ(station_->Set(Oid(".1.2.1.7"), 'i', "2").error, "badValue");
    // Opens row 2. The request that follows fills it, and column 7 = 2 in that request sends the
    // add.
    ASSERT_EQ(station_->Set(Oid(".1.3.0"), 'i', "1").error, "");
    ASSERT_EQ(station_->Set({{Oid(".1.2.2.2"), 's', "eth0"},
                             {Oid(".1.2.2.3"), 's', "192.168.7.0"},
                             {Oid(".1.2.2.4"), 's', "255.255.255.0"},
                             {Oid(".1.2.2.5"), 's', "10.0.0.2"},
                             {Oid(".1.2.2.6"), 'i', "3"},
                             {Oid(".1.2.2.7"), 'i', "2"}})
                  .error,
              "");
    const auto added = Sent("add_network_route");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added.front().at(kNetworkIp), Variant("192.168.7.0"));
    EXPECT_EQ(added.front().at(kNetworkMetric), Variant(3LL));
    // Exactly five payload keys: neither column 7 nor a route id is sent with the add.
    EXPECT_EQ(KeysOf(added.front()),
              (std::vector<std::string>{kNetworkGateway, kNetworkIp, kNetworkMask, kNetworkMetric, kNetworkName}));
    ASSERT_EQ(station_->Set(Oid(".1.2.1.7"), 'i', "3").error, "");
    EXPECT_EQ(Sent("delete_network_route").front().at(kNetworkRouteId), Variant(4LL));
}

TEST_F(AgentdGroupsTest, VideoSourcesSendTheirHalfWithTheThresholdsFraction) {
    // Each codec is followed by ";  " in the list.
    EXPECT_EQ(station_->Value(Oid(".6.2.0")), "h264;  h264-intra;  mjpeg;  ");
    EXPECT_EQ(station_->Get({Oid(".6.1.1.1"), Oid(".6.1.1.2"), Oid(".6.1.1.5")}).out,
              Oid(".6.1.1.1") + " = INTEGER: 0\n" + Oid(".6.1.1.2") + " = STRING: \"PAL\"\n" + Oid(".6.1.1.5") +
                  " = INTEGER: 25\n");
    // Column 3 of the source table is read-only.
    EXPECT_EQ(station_->Set(Oid(".6.1.1.3"), 'i', "640").error, "notWritable");
    EXPECT_EQ(station_->Value(Oid(".6.3.2.7")), "4000");  // the second source's bit rate
    // The threshold fraction prints with six decimals.
    EXPECT_EQ(station_->Value(Oid(".6.3.1.13")), "12.500000");

    // Changing the codec sends only the static half, with the values not written taken from the
    // current configuration.
    ASSERT_EQ(station_->Set(Oid(".6.3.1.6"), 's', "mjpeg").error, "");
    const MapVariant staticHalf = Sent("set_static_video_configuration").front();
    EXPECT_EQ(KeysOf(staticHalf).size(), 9u);
    EXPECT_EQ(staticHalf.at(kVideoCodec), Variant("mjpeg"));
    EXPECT_EQ(staticHalf.at(kVideoTextOverlay), Variant("Gate"));

    // Changing brightness sends only the dynamic half. The threshold in it stays the double 12.5
    // and is not rounded to an integer.
    ASSERT_EQ(station_->Set(Oid(".6.3.1.8"), 'i', "60").error, "");
    const MapVariant dynamicHalf = Sent("set_dynamic_video_configuration").front();
    EXPECT_EQ(KeysOf(dynamicHalf).size(), 11u);
    EXPECT_EQ(dynamicHalf.at(kVideoBrightness), Variant(60LL));
    EXPECT_EQ(dynamicHalf.at(kVideoActivityDetectorThreshold), Variant(12.5));

    // A threshold that is no number is refused and sends nothing.
    standin_->ClearRequests();
    // A value that does not parse as a number is refused by the agent before anything is sent.
    EXPECT_EQ(station_->Set(Oid(".6.3.1.13"), 's', "high").error, "wrongValue");
    EXPECT_EQ(Changes(*standin_), std::vector<std::string>{});
    // This refusal comes from helmd, answering the set that was sent.
    EXPECT_EQ(station_->Set(Oid(".6.3.2.7"), 'i', "1").error, "badValue");  // refused bit rate
}

TEST_F(AgentdGroupsTest, AudioSourcesKeepGainAndThresholdFractions) {
    // Each formatted value is followed by "; ".
    EXPECT_EQ(station_->Value(Oid(".7.2.0")), "0; 5; 12; 60; ");
    EXPECT_EQ(station_->Value(Oid(".7.1.2.2")), "pcm16");
    EXPECT_EQ(station_->Value(Oid(".7.3.2.9")), "12");
    // A gain written as the string "3.5" is sent as the double 3.5, and the threshold goes with it
    // unchanged as -42.5.
    ASSERT_EQ(station_->Set(Oid(".7.3.1.5"), 's', "3.5").error, "");
    const MapVariant dynamicHalf = Sent("set_dynamic_audio_configuration").front();
    EXPECT_EQ(KeysOf(dynamicHalf).size(), 6u);
    EXPECT_EQ(dynamicHalf.at(kAudioGain), Variant(3.5));
    EXPECT_EQ(dynamicHalf.at(kAudioActivityDetectorThreshold), Variant(-42.5));
    ASSERT_EQ(station_->Set(Oid(".7.3.1.9"), 'i', "12").error, "");
    const MapVariant staticHalf = Sent("set_static_audio_configuration").front();
    // The static half has exactly these four keys.
    EXPECT_EQ(KeysOf(staticHalf),
              (std::vector<std::string>{kAudioEnable, kAudioFormatId, kAudioSourceId, kAudioVoltage}));
    EXPECT_EQ(station_->Set(Oid(".7.3.1.6"), 's', "loud").error, "wrongValue");
}

TEST_F(AgentdGroupsTest, StorageSlotsShowWideSpacesAndNoPasswords) {
    // Walking the slots must never print the password held in the fixture.
    const SnmpAnswer walk = station_->Walk(Oid(".2.1"));
    ASSERT_EQ(walk.CountUnder(Oid(".2.1")), 42u) << walk.out;
    EXPECT_EQ(walk.out.find("sd-secret"), std::string::npos);
    // The password column of row 2 always reads as an empty string.
    EXPECT_EQ(station_->Get(Oid(".2.1.2.12")).out, Oid(".2.1.2.12") + " = \"\"\n");
    // Spaces beyond the 32-bit range read as its upper bound, never wrapped round.
    EXPECT_EQ(station_->Get({Oid(".2.1.2.8"), Oid(".2.1.2.9")}).out,
              Oid(".2.1.2.8") + " = INTEGER: 2147483647\n" + Oid(".2.1.2.9") + " = INTEGER: 2147483647\n");
    // The temperature of each slot; a slot whose sensor cannot be read shows 0.
    EXPECT_EQ(station_->Get({Oid(".2.1.1.13"), Oid(".2.1.2.13"), Oid(".2.1.3.13")}).out,
              Oid(".2.1.1.13") + " = INTEGER: 0\n" + Oid(".2.1.2.13") + " = INTEGER: 33\n" + Oid(".2.1.3.13") +
                  " = INTEGER: 38\n");
}

TEST_F(AgentdGroupsTest, StorageWritesSendTheSlotCommands) {
    // Row 2 is slot id 1. Writing 255 to column 11 sends storage_mount.
    ASSERT_EQ(station_->Set(Oid(".2.1.2.11"), 'i', "255").error, "");
    EXPECT_EQ(Sent("storage_mount").front().at(kStorageSlotId), Variant(1LL));
    // 7 is refused, and the agent logs "Wrong state".
    EXPECT_EQ(station_->Set(Oid(".2.1.2.11"), 'i', "7").error, "badValue");
    EXPECT_TRUE(log_->WaitFor("Wrong state"));
    // A priority write sends the slot's whole parameter set, with state and first filled in from
    // current values.
    ASSERT_EQ(station_->Set(Oid(".2.1.1.3"), 'i', "2").error, "");
    const MapVariant parameters = Sent("set_storage_slot_parameters").front();
    EXPECT_EQ(parameters.at(kStorageSlotState), Variant(1LL));
    EXPECT_EQ(parameters.at(kStorageSlotPriority), Variant(2LL));
    EXPECT_EQ(parameters.at(kStorageSlotFirst), Variant(1LL));
    EXPECT_EQ(station_->Set(Oid(".2.1.1.8"), 'i', "1").error, "notWritable");
}

TEST_F(AgentdGroupsTest, CardPasswordsAreStoredAndRemovedButNeverLogged) {
    // Adding a password sends the card's id, description and total space with it. A total of
    // 5000000000 goes as a 64-bit value, even though the SNMP cell clamps it.
    ASSERT_EQ(station_->Set(Oid(".2.1.2.12"), 's', "new secret").error, "");
    const MapVariant added = Sent("add_storage_password").front();
    EXPECT_EQ(added.at(kStorageCid), Variant("CID1"));
    EXPECT_EQ(added.at(kStorageDescription), Variant("Card1"));
    EXPECT_EQ(added.at(kStoragePassword), Variant("new secret"));
    EXPECT_EQ(added.at(kStorageTotalSpace), Variant(5000000000LL));  // not cut to 32 bits
    EXPECT_EQ(station_->Value(Oid(".2.1.2.12")), "");

    // helmd answers "bad secret" with badValue.
    EXPECT_EQ(station_->Set(Oid(".2.1.2.12"), 's', "bad secret").error, "badValue");
    // An empty string asks for deletion. The delete is sent, but helmd refuses it.
    EXPECT_EQ(station_->Set(Oid(".2.1.2.12"), 's', "").error, "badValue");  // the card is in its slot
    EXPECT_EQ(Sent("delete_storage_password").front().at(kStorageCid), Variant("CID1"));
    // No log line contains "secret", which rules out "new secret", "bad secret" and the fixture's
    // "sd-secret".
    for (const auto& line : log_->Lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(AgentdGroupsTest, FormattingTakesTheThreeParameterLeaves) {
    // Writing the three parameter leaves sends nothing by itself; they are only stored for the
    // format.
    ASSERT_EQ(station_->Set({{Oid(".2.2.0"), 'i', "1"}, {Oid(".2.3.0"), 's', "Card_new"}, {Oid(".2.4.0"), 'i', "0"}})
                  .error,
              "");
    // 2 does not start a format, and no storage_format is sent.
    ASSERT_EQ(station_->Set(Oid(".2.5.0"), 'i', "2").error, "");
    EXPECT_TRUE(standin_->Sent("storage_format").empty());
    // Only 1 formats. It sends the three stored parameters in a single request, and the leaf reads
    // 0 afterwards.
    ASSERT_EQ(station_->Set(Oid(".2.5.0"), 'i', "1").error, "");
    const auto formats = Sent("storage_format");
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats.front().at(kStorageSlotId), Variant(1LL));
    EXPECT_EQ(formats.front().at(kStorageDescription), Variant("Card_new"));
    EXPECT_EQ(formats.front().at(kStoragePasswordEnable), Variant(0LL));
    EXPECT_EQ(station_->Value(Oid(".2.5.0")), "0");
}

}  // namespace
}  // namespace agentd_test
