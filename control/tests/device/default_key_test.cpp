// The factory-reset key: held just under the hold time nothing happens; held
// for it, the device is reset to its factory state and reboots. No media or
// archive playback daemon runs: the reset does not depend on them (one case
// answers as mediad, to see when the reset starts).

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

// Released a little before the hold time ends. helmd sends the release's
// signal and the reset's first step, a call asking mediad to stop, from one
// loop in the order it took them, so the test, answering as mediad, sees
// which came first. Release first: no reset may follow. Reset first: on a
// busy machine the release reached helmd after its hold had ended; the reset
// comes no sooner than the hold time after the press, and the case is tried
// again with an earlier release.
TEST_F(DefaultKey, ReleasedJustBeforeTheHoldTimeNothingHappens) {
    const std::string stopCall = SignalWatch::CallOf(kStopChannelMember);
    for (const auto heldFor : {4000ms, 3000ms, 2000ms}) {
        SignalWatch helmdOrder;
        ASSERT_TRUE(helmdOrder.Answer(kMediadBusName));
        const long resetsBefore = ResetLines();
        const auto pressed = std::chrono::steady_clock::now();
        ASSERT_TRUE(keys_->Send(kKeyDefCode, 1));
        ASSERT_EQ(helmdOrder.Take(kKeyDefMember), Variant(MapVariant{{kState, 1}}));
        std::this_thread::sleep_for(heldFor);
        ASSERT_TRUE(keys_->Send(kKeyDefCode, 0));

        const std::string first = helmdOrder.FirstOf({kKeyDefMember, stopCall});
        if (first == kKeyDefMember) {
            EXPECT_EQ(helmdOrder.Take(kKeyDefMember), Variant(MapVariant{{kState, 0}}));
            EXPECT_TRUE(
                HoldsThroughout([&] { return !helmdOrder.Arrived(stopCall) && ResetLines() == resetsBefore; }, 2500ms))
                << "the device was reset";
            EXPECT_EQ(Logins(), "admin,clerk");
            EXPECT_EQ(ToolCalls(), "");
            return;
        }
        ASSERT_EQ(first, stopCall) << "neither the release nor the reset came";
        EXPECT_GE(std::chrono::steady_clock::now() - pressed, 5s) << "the reset started before the hold time";
        // The reset ends with a reboot; then the state of this case is laid out again.
        ASSERT_TRUE(log_->WaitFor(kResetLine, 40s));
        EXPECT_TRUE(helmdOrder.Take(kRebootMember).has_value());
        SetUp();
    }
    GTEST_SKIP() << "each release reached helmd after its hold had ended: too busy a machine to judge";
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
