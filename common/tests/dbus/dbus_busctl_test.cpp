// The test daemon driven by busctl, as an outside client would drive any of
// the system's daemons.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing/child_process.h"

namespace {

// The bus name the busecho daemon requests; the second-instance test looks for it in the
// RequestName error.
const char* const kName = "com.quorsel.busecho";

// Runs busctl against the bus named in DBUS_SYSTEM_BUS_ADDRESS with a ten-second time-out and the
// given arguments appended. Returns the exit status with the captured output and error text.
Outcome Busctl(std::vector<std::string> arguments) {
    std::vector<std::string> argv{"busctl", std::string("--address=") + std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
                                  "--timeout=10"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Child(argv).Finish();
}

// Calls member on object "/" of the command interface. body is a busctl signature followed by its
// values.
Outcome CallEcho(const std::string& member, std::vector<std::string> body = {}) {
    std::vector<std::string> arguments{"call", kName, "/", "com.quorsel.command_interface", member};
    arguments.insert(arguments.end(), body.begin(), body.end());
    return Busctl(arguments);
}

class BusctlTest : public ::testing::Test {
protected:
    // Waits up to 10000 for the daemon's "ready" line, so that no call is made before it holds its
    // name.
    void SetUp() override { ASSERT_EQ(daemon_.ReadLine(10000), "ready"); }

    Child daemon_{{VORN_BUSECHO}};
};

TEST_F(BusctlTest, DaemonAnswersAnOutsideClient) {
    // Each case gives the busctl arguments and the exact text busctl prints for the reply. An
    // a{sv} dictionary comes back as an empty av. An INT32 argument or no argument gives no
    // printed body.
    const struct {
        const char* name;
        std::string member;
        std::vector<std::string> body;
        std::string expected;
    } cases[] = {
        {"map", "echo", {"v", "a(sv)", "2", "a", "x", "1", "b", "s", "text"}, "v a(sv) 2 \"a\" x 1 \"b\" s \"text\"\n"},
        {"list", "echo", {"v", "av", "2", "d", "2.5", "s", "x"}, "v av 2 d 2.5 s \"x\"\n"},
        {"dictionary", "echo", {"v", "a{sv}", "1", "k", "s", "v"}, "v av 0\n"},
        {"INT32 reads as empty", "echo", {"i", "5"}, ""},
        {"no argument", "echo", {}, ""},
        // busctl prints bytes above ASCII in octal; 357 277 275 is U+FFFD.
        {"repaired reply", "bad_values", {},
         R"(v a(sv) 3 "key\357\277\275" x 1 "list" av 2 s "\357\277\275\357\277\275" a(sv) 0 )"
         R"("text" s "ok\357\277\275\357\277\275")" "\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = CallEcho(c.member, c.body);
        EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
        EXPECT_EQ(outcome.out, c.expected) << c.name;
    }

    const Outcome info = CallEcho("info");
    // rfind at position 0 checks that the reply begins with this prefix, since the rest carries
    // the version.
    EXPECT_EQ(info.out.rfind("v a(sv) 2 \"return_code\" x 32768 \"return_message\" s \"busecho, ver=", 0), 0u)
        << info.out;
}

// Refused by the daemon: a call left unanswered would end in busctl's own
// time-out, with another message.
TEST_F(BusctlTest, UnknownMemberFailsAtOnce) {
    const Outcome outcome = CallEcho("no_such_member");
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("No such method 'no_such_member'"), std::string::npos) << outcome.err;
}

TEST_F(BusctlTest, SecondInstanceCannotTakeTheNameAndExitEndsTheDaemon) {
    // A second instance cannot take the name and exits with status 255, naming RequestName in its
    // error.
    const Outcome second = Child({VORN_BUSECHO}).Finish();
    EXPECT_EQ(second.status, 255);
    EXPECT_NE(second.err.find("RequestName com.quorsel.busecho"), std::string::npos) << second.err;

    // exit answers with return_code alone, after which the daemon ends with status 0.
    EXPECT_EQ(CallEcho("exit").out, "v a(sv) 1 \"return_code\" x 32768\n");
    const Outcome ended = daemon_.Finish();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

}  // namespace
