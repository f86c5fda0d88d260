// "set_default_config" and "set_default_autotest" on a simulated board, with
// the media and archive playback daemons played by stand-ins.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "control/tests/device/device_helpers.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;

class Defaults : public HelmdSuite {
protected:
    static void SetUpTestSuite() {
        HelmdSuite::SetUpTestSuite();
        PrepareStandinDaemons();
    }
    void SetUp() override {
        admin_ = SessionFor("admin");
        // The watch is created before any request is sent, so a signal left over from an earlier
        // test cannot satisfy a Take here.
        signals_ = std::make_unique<SignalWatch>();
        ClearStandinCalls();
        ClearToolCalls();
        // What a reset must undo or keep.
        Sql(kConfigDatabasePath, "UPDATE device_configure SET device_description='changed';");
        // Slot 0 gets a custom description so a test can tell whether the slot list was rebuilt
        // (it reads "SD_0") or kept (it still reads "my card").
        Sql(kConfigDatabasePath, "UPDATE storage_list SET storage_description='my card' WHERE storage_slot_id=0;");
        // With "clerk" added, Logins reads "admin,clerk" until accounts are rebuilt, and
        // OnlyAdministratorsReset has a non-admin session to use.
        AddAccount("clerk", "user", 0, 0, 0);
        Sql(kStoragePasswdDatabasePath, "INSERT OR REPLACE INTO storage_password_list (storage_cid, storage_password) "
                                        "VALUES ('cid1', 'secret');");
    }

    // The map is taken by value and its kSession entry is overwritten with the admin session, so
    // callers never set it and any session they put in is replaced.
    Variant Run(MapVariant request) {
        request[kSession] = admin_;
        return client_->Command(request);
    }
    // Static and returning a Variant, so it can fill the case table and the request list of
    // OnlyAdministratorsReset as well as RunAutotest.
    static Variant Autotest(long long users, long long passwords, long long slots, long long logs) {
        return MapVariant{{kAct, "set_default_autotest"},
                          {kCleanUsers, users},
                          {kCleanStoragePasswords, passwords},
                          {kCleanStorageList, slots},
                          {kCleanLogs, logs}};
    }
    Variant RunAutotest(long long users, long long passwords, long long slots, long long logs) {
        // The map is unwrapped because Run has to add the session entry to it.
        return Run(Autotest(users, passwords, slots, logs).get<MapVariant>());
    }

    static std::string Description() { return Sql(kConfigDatabasePath, "SELECT device_description FROM device_configure;"); }
    static std::string SlotDescription() {
        return Sql(kConfigDatabasePath, "SELECT storage_description FROM storage_list WHERE storage_slot_id=0;");
    }
    static std::string Logins() { return Sql(kUsersDatabasePath, "SELECT group_concat(user_login) FROM users;"); }
    static std::string StoragePasswords() {
        return Sql(kStoragePasswdDatabasePath, "SELECT count(*) FROM storage_password_list;");
    }
    static std::string InterfaceFile() { return ReadFile(RootPath("/etc/network/interfaces.d/eth0")); }

    // After a failure the media daemon is told to take up every channel again.
    void ExpectRecordingHandedBack() {
        // The first Take expects channel 0's update and the second channel 1's, one signal each.
        EXPECT_EQ(signals_->Take(kUpdateChannelMember), Variant(MapVariant{{kRecordChannelId, 0}}));
        EXPECT_EQ(signals_->Take(kUpdateChannelMember), Variant(MapVariant{{kRecordChannelId, 1}}));
    }

    std::string admin_;
    std::unique_ptr<SignalWatch> signals_;
};

TEST_F(Defaults, AutotestWithoutAFlagStopsNothing) {
    StandinDaemon mediad(kMediadBusName);
    MapVariant request = Autotest(0, 0, 0, 0).get<MapVariant>();
    request.erase(kCleanLogs);
    EXPECT_EQ(ReturnCode(Run(request)), UNKNOWN);
    EXPECT_EQ(StandinCalls(), "");
    EXPECT_EQ(Description(), "changed");
}

TEST_F(Defaults, DefaultConfigIsRefusedWhenPlaybackCannotBeStopped) {
    StandinDaemon mediad(kMediadBusName);  // no archive playback daemon
    const Variant reply = Run({{kAct, "set_default_config"}});
    EXPECT_EQ(ReturnCode(reply), DBUS_GET_METHOD);
    EXPECT_EQ(reply.get<MapVariant>().size(), 2u);
    EXPECT_EQ(StandinCalls(), "stop_channel \n");
    EXPECT_EQ(Description(), "changed");
    ExpectRecordingHandedBack();
    // The missing restart can only be checked by waiting a short while for it.
    EXPECT_FALSE(signals_->Take(kRestartAllModulesMember, 200ms).has_value());
}

// A reset that cannot take place is reported, and config.db stays as it was.
TEST_F(Defaults, ResetWithoutAUsableFactoryDatabaseIsReported) {
    StandinDaemon mediad(kMediadBusName);
    StandinDaemon replayd(kReplaydBusName);
    const std::string factory = kDefaultConfigDatabasePath;
    // The real factory copy is moved aside and put back at the end; the loop uses EXPECT only, so
    // a failing case cannot skip the rename back.
    std::filesystem::rename(factory, factory + ".kept");
    const struct {
        const char* name;
        const char* content;  // nullptr: no factory file
        Variant request;
    } cases[] = {
        {"missing, set_default_config", nullptr, MapVariant{{kAct, "set_default_config"}}},
        {"missing, set_default_autotest", nullptr, Autotest(0, 0, 0, 0)},
        {"not a database, set_default_config", "not a database\n", MapVariant{{kAct, "set_default_config"}}},
        {"empty database, set_default_autotest", "", Autotest(1, 1, 1, 1)},
    };
    for (const auto& c : cases) {
        // Removing first gives the nullptr cases no file at all, while an empty content string
        // still creates an empty file for the "empty database" case.
        std::filesystem::remove(factory);
        if (c.content != nullptr) std::ofstream(factory) << c.content;
        // Cleared for each case, so each case's signals and tool calls are judged alone.
        signals_->Clear();
        ClearToolCalls();
        const Variant reply = Run(c.request.get<MapVariant>());
        EXPECT_EQ(ReturnCode(reply), UNKNOWN) << c.name;
        EXPECT_NE(GetStringField(kReturnMessage, reply, WHERE).find("default_config.db"), std::string::npos)
            << c.name << ": " << VariantToText(reply);
        EXPECT_EQ(Description(), "changed") << c.name;
        EXPECT_EQ(Logins(), "admin,clerk") << c.name;
        EXPECT_EQ(ToolCalls(), "") << c.name;
        // Every refused case must still hand both channels back to mediad.
        ExpectRecordingHandedBack();
        EXPECT_FALSE(signals_->Take(kRestartAllModulesMember, 200ms).has_value()) << c.name;
    }
    std::filesystem::remove(factory);
    std::filesystem::rename(factory + ".kept", factory);
}

TEST_F(Defaults, DefaultConfigRestoresTheFactoryConfigurationAndRestartsAll) {
    StandinDaemon mediad(kMediadBusName);
    StandinDaemon replayd(kReplaydBusName);
    // The file has a different address and an extra pre-up line; the reset must replace the whole
    // file, not edit it.
    std::ofstream(RootPath("/etc/network/interfaces.d/eth0"))
        << "iface eth0 inet static\n\taddress 10.0.0.5\n\tpre-up ip link set dev eth0 address 02:00:00:00:00:01\n";

    EXPECT_EQ(Run({{kAct, "set_default_config"}}), Variant(MapVariant{{kReturnCode, 0x10000 + 79}}));
    // StandinCalls is compared whole, so the channel stop has to come before the archive stop.
    EXPECT_EQ(StandinCalls(), "stop_channel \narchive_stop \n");
    EXPECT_EQ(Description(), "");
    EXPECT_EQ(SlotDescription(), "SD_0");
    EXPECT_EQ(InterfaceFile(), "iface eth0 inet static\n\taddress 192.168.2.59\n\tnetmask 255.255.248.0\n"
                               "\tgateway 192.168.2.4\n");
    // The ifplugd stop and start have to bracket the ifdown and ifup calls.
    EXPECT_TRUE(CalledInOrder(ToolCalls(), {"S45ifplugd stop", "ifdown eth0", "ifup eth0", "S45ifplugd start"}))
        << ToolCalls();
    EXPECT_TRUE(signals_->Take(kRestartAllModulesMember).has_value());
    // Accounts, storage passwords and logs are not part of this reset.
    EXPECT_EQ(Logins(), "admin,clerk");
    EXPECT_EQ(StoragePasswords(), "1");
}

// Once config.db is the factory copy the daemons are restarted on it, even
// when applying the network fails; the failure is still reported.
TEST_F(Defaults, DefaultConfigWithAFailingNetworkStillRestartsOnTheNewConfiguration) {
    StandinDaemon mediad(kMediadBusName);
    StandinDaemon replayd(kReplaydBusName);
    // The failing tool is restored right after the call so later tests get a working ifup.
    FailTool("ifup");
    const Variant reply = Run({{kAct, "set_default_config"}});
    RestoreTool("ifup");
    // The reply reports the failed tool run even though config.db was already replaced and the
    // restart signal is sent.
    EXPECT_EQ(ReturnCode(reply), EXEC_COMMAND);
    EXPECT_EQ(Description(), "");
    EXPECT_TRUE(signals_->Take(kRestartAllModulesMember).has_value());
}

TEST_F(Defaults, AutotestWithAllFlagsOffKeepsTheSlotsAndTouchesNothingElse) {
    StandinDaemon mediad(kMediadBusName);
    StandinDaemon replayd(kReplaydBusName);
    // Even with every flag off the device description is reset, while the slot list, accounts and
    // storage passwords stay.
    EXPECT_EQ(RunAutotest(0, 0, 0, 0), Variant(MapVariant{{kReturnCode, 0x10000 + 80}}));
    EXPECT_EQ(StandinCalls(), "stop_channel \narchive_stop \n");
    EXPECT_EQ(Description(), "");
    EXPECT_EQ(SlotDescription(), "my card");
    EXPECT_EQ(Logins(), "admin,clerk");
    EXPECT_EQ(StoragePasswords(), "1");
    EXPECT_EQ(ToolCalls(), "");
    // Members gathers every signal seen for 300ms; an empty list means neither a restart nor a
    // channel hand-back follows a successful autotest.
    EXPECT_EQ(signals_->Members(300ms), std::vector<std::string>{});
}

// Files left at the rebuild's old fixed names, or beside the databases, do
// not get in the way of the next rebuild.
TEST_F(Defaults, AutotestRebuildsUsersPasswordsAndLogsDespiteLeftoverFiles) {
    StandinDaemon mediad(kMediadBusName);
    StandinDaemon replayd(kReplaydBusName);
    // The leftovers sit both under /tmp and beside the databases with a "_tmp" suffix.
    const std::vector<std::string> leftovers = {RootPath("/tmp/users.db_tmp"), RootPath("/tmp/storage_passwd.db_tmp"),
                                                kUsersDatabasePath + "_tmp", kStoragePasswdDatabasePath + "_tmp"};
    for (const auto& path : leftovers) std::ofstream(path) << "left over from an interrupted rebuild\n";

    EXPECT_EQ(RunAutotest(1, 1, 1, 1), Variant(MapVariant{{kReturnCode, 0x10000 + 80}}));
    EXPECT_EQ(Logins(), "admin");
    // Password and type are joined in one query, so a single row check covers both columns.
    EXPECT_EQ(Sql(kUsersDatabasePath, "SELECT user_password || ' ' || user_type FROM users;"), Md5Hex("bexor") + " admin");
    EXPECT_EQ(StoragePasswords(), "0");
    EXPECT_EQ(SlotDescription(), "SD_0");
    // Only the log cleanup runs; autotest calls none of the network tools.
    EXPECT_EQ(ToolCalls(), "logdbrotate.sh clean_all\n");
    EXPECT_EQ(signals_->Members(300ms), std::vector<std::string>{});

    // Nothing of the rebuild stays behind.
    for (const auto& entry : std::filesystem::directory_iterator(RootPath("/var/lib/vorn"))) {
        const std::string name = entry.path().filename();
        // "_tmp" is allowed only as a suffix: "users.db_tmp" passes (found at 8, 8 + 4 = 12, its
        // length) while "users.db_tmpX" fails (12 is not 13). Only the first occurrence is
        // checked.
        EXPECT_TRUE(name.find("_tmp") == std::string::npos || name.find("_tmp") + 4 == name.size()) << name;
    }
    // The leftovers are removed so later tests start without them.
    for (const auto& path : leftovers) std::filesystem::remove(path);
}

TEST_F(Defaults, AutotestWithAFailingStepIsReportedAndHandsRecordingBack) {
    StandinDaemon mediad(kMediadBusName);
    StandinDaemon replayd(kReplaydBusName);
    // Only kCleanLogs is set, so the log cleanup is the one step that runs and fails.
    FailTool("logdbrotate.sh");
    const Variant reply = RunAutotest(0, 0, 0, 1);
    RestoreTool("logdbrotate.sh");
    EXPECT_EQ(ReturnCode(reply), EXEC_COMMAND);
    ExpectRecordingHandedBack();
}

TEST_F(Defaults, OnlyAdministratorsReset) {
    const std::string clerk = SessionFor("clerk");
    // Requests go straight through client_ because Run would replace the clerk's session with the
    // admin's.
    for (const Variant& request : {Variant(MapVariant{{kAct, "set_default_config"}}), Autotest(0, 0, 0, 0)}) {
        MapVariant map = request.get<MapVariant>();
        map[kSession] = clerk;
        EXPECT_EQ(ReturnCode(client_->Command(map)), LOGIN);
    }
    // Neither refused request changed the configuration.
    EXPECT_EQ(Description(), "changed");
}

}  // namespace
}  // namespace helmd_test
