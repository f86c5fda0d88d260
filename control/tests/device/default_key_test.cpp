// The factory-reset key: held just under the hold time nothing happens; held
// for it, the device is reset to its factory state and reboots. No media or
// archive playback daemon runs: the reset does not depend on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "common/testing/wait.h"
#include "control/tests/device/device_helpers.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;

const std::string kResetLine = "@Business|32832|OK_DEFAULT_KEY|";

class DefaultKey : public HelmdSuite {
protected:
    static void SetUpTestSuite() {
        HelmdSuite::SetUpTestSuite();
        keys_ = new KeyDevice();
        signals_ = new SignalWatch();
    }
    static void TearDownTestSuite() {
        delete signals_;
        delete keys_;
        signals_ = nullptr;
        keys_ = nullptr;
        HelmdSuite::TearDownTestSuite();
    }
    void SetUp() override {
        ASSERT_TRUE(keys_->IsOpen());
        AddAccount("clerk", "user", 0, 0, 0);
        Sql(kConfigDatabasePath, "UPDATE device_configure SET device_description='changed';");
        Sql(kStoragePasswdDatabasePath,
            "INSERT OR REPLACE INTO storage_password_list (storage_cid, storage_password) VALUES ('cid1', 'secret');");
        signals_->Clear();
        ClearToolCalls();
    }

    static std::string Logins() { return Sql(kUsersDatabasePath, "SELECT group_concat(user_login) FROM users;"); }
    static long ResetLines() {
        const auto& lines = log_->Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find(kResetLine) != std::string::npos; });
    }

    static inline KeyDevice* keys_ = nullptr;
    static inline SignalWatch* signals_ = nullptr;
};

TEST_F(DefaultKey, ReleasedJustBeforeTheHoldTimeNothingHappens) {
    const long resetsBefore = ResetLines();
    ASSERT_TRUE(keys_->Send(kKeyDefCode, 1));
    ASSERT_EQ(signals_->Take(kKeyDefMember), Variant(MapVariant{{kState, 1}}));
    // A second under the hold time: on a busy machine the press signal
    // reaches the test late, and the release reaches helmd late.
    std::this_thread::sleep_for(4000ms);
    ASSERT_TRUE(keys_->Send(kKeyDefCode, 0));
    EXPECT_EQ(signals_->Take(kKeyDefMember), Variant(MapVariant{{kState, 0}}));

    EXPECT_TRUE(HoldsThroughout([&] { return ResetLines() == resetsBefore; }, 1500ms)) << "the device was reset";
    EXPECT_EQ(Logins(), "admin,clerk");
    EXPECT_EQ(ToolCalls(), "");
}

TEST_F(DefaultKey, HeldForTheHoldTimeResetsTheDeviceAndReboots) {
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(keys_->Send(kKeyDefCode, 1));
    ASSERT_EQ(signals_->Take(kKeyDefMember), Variant(MapVariant{{kState, 1}}));

    // The reset starts while the key is still down. Its line comes once the
    // databases are rebuilt, which takes a while on a busy machine.
    ASSERT_TRUE(log_->WaitFor(kResetLine, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, 5s);
    EXPECT_EQ(Logins(), "admin");
    EXPECT_EQ(Sql(kUsersDatabasePath, "SELECT user_password FROM users;"), Md5Hex("bexor"));
    EXPECT_EQ(Sql(kStoragePasswdDatabasePath, "SELECT count(*) FROM storage_password_list;"), "0");
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT device_description FROM device_configure;"), "");
    const std::string calls = ToolCalls();
    EXPECT_TRUE(CalledInOrder(calls, {"ifdown eth0", "ifup eth0"})) << calls;

    // Releasing the key afterwards changes nothing.
    ASSERT_TRUE(keys_->Send(kKeyDefCode, 0));
    EXPECT_EQ(signals_->Take(kKeyDefMember), Variant(MapVariant{{kState, 0}}));

    if (!signals_->Take(kRebootMember).has_value()) {
        // The reboot task belongs to the reboot command's group.
        const Variant probe = client_->Command({{kAct, "reboot"}, {kSession, SessionFor("admin")}});
        if (ReturnCode(probe) == NO_FUNCTION) GTEST_SKIP() << "this build has no reboot task";
        FAIL() << "no \"reboot\" signal after the factory reset";
    }
    EXPECT_EQ(ResetLines(), 1);
}

}  // namespace
}  // namespace helmd_test
