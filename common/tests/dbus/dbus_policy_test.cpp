// The system-bus policy file, on a private bus that has the default policy of
// a system bus and the file on top: root owns, calls and signals the daemons;
// any other user is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bus_test_support.h"
#include "common/testing/child_process.h"
#include "common/testing/variant_printer.h"

namespace {

const char* const kProbeVariable = "VORN_POLICY_PROBE";
const char* const kProbeInterface = "com.example.policy_probe";

bool HasError(const std::string& text, const char* name) {
    return text.rfind(std::string("Name: ") + name + ". Message: ", 0) == 0;
}

TEST(PolicyTest, OnlyRootOwnsCallsAndSignals) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as root and as another user";
    if (std::getenv(kProbeVariable) != nullptr) GTEST_SKIP() << "the probe's own run";

    Child daemon({VORN_BUSECHO, kHelmdBusName});
    ASSERT_EQ(daemon.ReadLine(10000), "ready");

    BusConnection root;
    ASSERT_EQ(root.AddMatch(kSignalInterface), 0);
    ASSERT_EQ(root.AddMatch(kProbeInterface), 0);
    EXPECT_EQ(ReadVariant(CallMember(root, kHelmdBusName, "echo", "from root")), Variant("from root"));
    BusMessage signal;
    ASSERT_TRUE(signal.NewSignal(kObjectPath, kSignalInterface, "echo"));
    AppendVariant("root signal", signal);
    ASSERT_EQ(root.SendSignal(signal), 0);
    ReplyMessage echoed = AwaitSignal(root, "echo_reply");
    ASSERT_TRUE(echoed.IsValid());
    EXPECT_EQ(ReadVariant(echoed), Variant("root signal"));

    // The same checks as user nobody, by this program run again.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    setenv(kProbeVariable, "1", 1);
    const Outcome probe = Child({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", self,
                                 "--gtest_filter=PolicyProbe.*"})
                              .Finish();
    unsetenv(kProbeVariable);
    EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
    EXPECT_NE(probe.out.find("[  PASSED  ] 1 test"), std::string::npos) << probe.out;

    // One connection's messages are delivered in order: when the probe's
    // last signal is here, its refused one would have come before it.
    std::vector<std::string> members;
    for (int i = 0; i < 100 && (members.empty() || members.back() != "probe_done"); ++i) {
        root.Wait(100);
        for (ReplyMessage message = root.PopMessage(); message.IsValid(); message = root.PopMessage()) {
            if (dbus_message_get_type(message.Raw()) == DBUS_MESSAGE_TYPE_SIGNAL) members.push_back(message.GetMember());
        }
    }
    EXPECT_EQ(members, std::vector<std::string>{"probe_done"});
}

TEST(PolicyProbe, AnotherUserIsRefused) {
    if (std::getenv(kProbeVariable) == nullptr) GTEST_SKIP() << "run by PolicyTest as another user";
    ASSERT_NE(geteuid(), 0u);

    BusConnection other;
    EXPECT_EQ(other.RequestName(kClockdBusName), 1);
    EXPECT_TRUE(HasError(other.GetLastError(), DBUS_ERROR_ACCESS_DENIED));

    EXPECT_FALSE(CallMember(other, kHelmdBusName, "echo", "from nobody").IsValid());
    EXPECT_TRUE(HasError(other.GetLastError(), DBUS_ERROR_ACCESS_DENIED));

    // The bus drops a refused broadcast quietly; PolicyTest checks that only
    // the second of these signals reached its listener.
    BusMessage refused, allowed;
    ASSERT_TRUE(refused.NewSignal(kObjectPath, kSignalInterface, "probe_refused"));
    ASSERT_TRUE(allowed.NewSignal(kObjectPath, kProbeInterface, "probe_done"));
    EXPECT_EQ(other.SendSignal(refused), 0);
    EXPECT_EQ(other.SendSignal(allowed), 0);
}

}  // namespace
