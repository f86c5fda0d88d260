// The factory resets cut short as a power cut would: helmd's process group is
// killed at many moments of a reset. Whatever the moment, the next start comes
// up, config.db is a usable configuration, users.db still holds the built-in
// administrator, and nothing of the interrupted replacement stays behind.
// A start that finds config.db unusable restores the factory copy; one that
// finds it half written by a writer that died, or held by another program,
// keeps every setting.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/config_write_hold.h"
#include "common/testing/killed_writer.h"
#include "common/testing/wait.h"
#include "control/tests/device/device_helpers.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKillsPerReset = 15;
// Longer than helmd's own 60 s for a command, which ends a reset that long
// at the latest: an uninterrupted reset is waited for until it ends.
constexpr auto kWholeReset = std::chrono::seconds(90);

// helmd in a process group of its own, so that a kill reaches the tools it
// runs as well.
class GroupedHelmd {
public:
    GroupedHelmd() : child_(std::vector<std::string>{"setsid", HelmdBinary()}) {}
    ~GroupedHelmd() { Kill(); }
    bool WaitReady(BusClient& client) { return WaitInitialized(client, child_, kHelmdBusName); }
    void Kill() {
        if (child_.Pid() > 0) kill(-child_.Pid(), SIGKILL);
        child_.Finish();
    }
    bool Running() const { return child_.Running(); }
    bool Ends() { return child_.Ends(); }

private:
    Child child_;
};

std::vector<std::string> Leftovers() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(RootPath("/var/lib/vorn"))) {
        const std::string name = entry.path().filename();
        for (const char* database : {"config.db_tmp", "users.db_tmp", "storage_passwd.db_tmp"}) {
            if (name.starts_with(database)) found.push_back(name);
        }
    }
    return found;
}

class ResetKill : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LayOutBoard();
        PrepareStandinDaemons();
        log_ = new LogSocket();
    }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }

    // Starts helmd and checks the board it came up on.
    std::unique_ptr<GroupedHelmd> StartAndCheck(const std::string& moment) {
        auto helmd = std::make_unique<GroupedHelmd>();
        EXPECT_TRUE(helmd->WaitReady(client_)) << "helmd did not start after a kill " << moment;
        EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT count(*) FROM device_configure;"), "1") << moment;
        EXPECT_EQ(Sql(kUsersDatabasePath, "SELECT count(*) FROM users WHERE user_login='admin';"), "1") << moment;
        EXPECT_NE(Sql(kStoragePasswdDatabasePath, "SELECT count(*) FROM storage_password_list;"), "") << moment;
        EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << moment;
        return helmd;
    }

    // Sends the reset and kills helmd's group `delay` later; returns how long
    // the reset took when it finished first.
    Clock::duration ResetAndKill(std::unique_ptr<GroupedHelmd>& helmd, const MapVariant& request,
                                 Clock::duration delay) {
        MapVariant call = request;
        call[kSession] = SessionFor();
        const auto started = Clock::now();
        auto reply = std::async(std::launch::async, [call] {
            BusClient client;
            return client.Call(kHelmdBusName, kCommand, call,
                               static_cast<int>(std::chrono::milliseconds(kWholeReset).count()));
        });
        const bool finished = reply.wait_for(delay) == std::future_status::ready;
        const auto took = Clock::now() - started;
        helmd->Kill();
        reply.wait();
        return finished ? took : Clock::duration::zero();
    }

    static std::string SessionFor() {
        const std::string session = Md5Hex("session of admin");
        Sql(kUsersDatabasePath, "UPDATE users SET session='" + session + "' WHERE user_login='admin';");
        return session;
    }

    // Kills at moments spread over one whole reset, then checks each start.
    void KillThroughout(const MapVariant& request) {
        StandinDaemon mediad(kMediadBusName);
        StandinDaemon replayd(kReplaydBusName);
        auto helmd = StartAndCheck("before the first reset");
        // One uninterrupted run gives the span to spread the kills over.
        const Clock::duration span = ResetAndKill(helmd, request, kWholeReset);
        ASSERT_GT(span, Clock::duration::zero()) << "the reset did not finish";
        helmd = StartAndCheck("after a whole reset");
        for (int kill = 0; kill < kKillsPerReset; ++kill) {
            const auto delay = span * kill / (kKillsPerReset - 1);
            Sql(kConfigDatabasePath, "UPDATE device_configure SET device_description='changed';");
            ResetAndKill(helmd, request, delay);
            const std::string moment =
                "at " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) + " us";
            helmd = StartAndCheck(moment);
            if (HasFailure()) return;
        }
    }

    static long LinesWith(const std::string& text) {
        const auto& lines = log_->Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    static long RestoredLines() { return LinesWith("the factory copy was restored"); }
    static bool WaitForRestoredLines(long count) {
        return WaitUntil([count] { return RestoredLines() >= count; });
    }

    // Settings of the operator's that the factory copy does not have.
    static void ChangeSettings() {
        Sql(kConfigDatabasePath,
            "UPDATE storage_list SET storage_slot_state=0 WHERE storage_slot_id=2;"
            "UPDATE device_configure SET device_description='kept';");
    }
    static void ExpectSettingsKept(const std::string& moment) {
        EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT storage_slot_state FROM storage_list WHERE storage_slot_id=2;"), "0")
            << moment;
        EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT device_description FROM device_configure;"), "kept") << moment;
    }

    BusClient client_;
    static inline LogSocket* log_ = nullptr;
};

TEST_F(ResetKill, DefaultConfig) { KillThroughout({{kAct, "set_default_config"}}); }

TEST_F(ResetKill, AutotestRebuildingUsersAndPasswords) {
    KillThroughout({{kAct, "set_default_autotest"},
                    {kCleanUsers, 1},
                    {kCleanStoragePasswords, 1},
                    {kCleanStorageList, 1},
                    {kCleanLogs, 0}});
}

TEST_F(ResetKill, UnusableConfigurationIsRestoredAtStart) {
    const struct {
        const char* name;
        const char* contents;
    } cases[] = {{"empty", ""},
                 {"not a database", "not a database\n"},
                 {"tables missing", nullptr}};
    long restored = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.contents != nullptr) {
            std::ofstream(kConfigDatabasePath, std::ios::trunc) << test.contents;
        } else {
            Sql(kConfigDatabasePath, "DROP TABLE device_configure;");
        }
        auto helmd = StartAndCheck(test.name);
        ++restored;
        EXPECT_TRUE(WaitForRestoredLines(restored)) << test.name;
    }
}

// A power cut in the middle of a write of config.db leaves the write's hot
// journal: the next start rolls it back and keeps every setting.
TEST_F(ResetKill, AWriteCutShortIsRolledBackAtStartAndEverySettingKept) {
    ChangeSettings();
    const long restored = RestoredLines();
    ASSERT_TRUE(vorn::test::KillWriterInsideATransaction(
        kConfigDatabasePath,
        "UPDATE storage_list SET storage_slot_state=1; "
        "UPDATE device_configure SET device_description='cut short'; DROP TABLE time_config;"));
    auto helmd = StartAndCheck("after a write cut short");
    ExpectSettingsKept("after a write cut short");
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT count(*) FROM time_config;"), "1");
    EXPECT_FALSE(std::filesystem::exists(kConfigDatabasePath + "-journal"));
    EXPECT_EQ(RestoredLines(), restored);
}

// Another program holds config.db as helmd starts, past every wait: the start
// fails as any busy access of a start does, and the next start, once the
// hold has ended, finds every setting.
TEST_F(ResetKill, AConfigurationHeldAtStartIsNeverReplaced) {
    ChangeSettings();
    const long restored = RestoredLines();
    const long busy = LinesWith("database is locked");
    {
        const vorn::test::ConfigWriteHold held(vorn::test::ConfigHold::kReadsAndWrites);
        GroupedHelmd helmd;
        EXPECT_TRUE(helmd.Ends()) << "helmd started on a configuration it could not read";
    }
    EXPECT_TRUE(WaitUntil([busy] { return LinesWith("database is locked") > busy; }))
        << "the start failed on something else";
    auto helmd = StartAndCheck("once the hold ended");
    ExpectSettingsKept("once the hold ended");
    EXPECT_EQ(RestoredLines(), restored);
}

// Leftovers of a replacement cut short are removed at start; files that only
// look alike stay.
TEST_F(ResetKill, LeftoversAreRemovedAtStart) {
    const std::string directory = RootPath("/var/lib/vorn/");
    for (const char* name : {"config.db_tmpAbC123", "users.db_tmpx1y2z3", "users.db_tmpx1y2z3-journal",
                             "storage_passwd.db_tmpQQQQQQ"}) {
        std::ofstream(directory + name) << "half written\n";
    }
    std::ofstream(directory + "notes_tmpAbC123") << "kept\n";
    auto helmd = StartAndCheck("with leftovers");
    EXPECT_TRUE(std::filesystem::exists(directory + "notes_tmpAbC123"));
}

}  // namespace
}  // namespace helmd_test
