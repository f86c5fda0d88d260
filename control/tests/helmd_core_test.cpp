/*
 * Runs the helmd daemon that HelmdSuite starts once per suite and talks to it through client_ over
 * the test bus. The tests cover the info and initialization replies, the help listing, requests
 * rejected before dispatch, admission by user type and rights, unknown bus members, the heartbeat
 * pace and a SIGUSR2 dump. All tests share one helmd process, one log socket and one users.db, so
 * accounts and sessions set by one test remain for later ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>

#include "common/testing/heartbeat_watch.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

class HelmdCore : public HelmdSuite {};

TEST_F(HelmdCore, InfoAndInitialization) {
    const Variant info = client_->Call(kHelmdBusName, kInfoMember);
    EXPECT_EQ(info, Variant(MapVariant{{kReturnCode, OK}, {kReturnMessage, "helmd, ver=5.2.557"}}));
    const Variant ready = client_->Call(kHelmdBusName, kInitializationMember);
    EXPECT_EQ(ready, Variant(MapVariant{{kReturnCode, OK}, {kReturnMessage, "com.quorsel.helmd"}}));
}

TEST_F(HelmdCore, HelpListsEveryCommandWithoutASession) {
    const Variant reply = client_->Command({{kAct, "help"}});
    EXPECT_EQ(ReturnCode(reply), 0x10000 + 3);
    // The help reply carries its listing under kActList as a vector of maps, which is reachable
    // without any session.
    const auto& list = reply.get<MapVariant>().at(kActList).get<VectorVariant>();
    std::set<std::string> names;
    for (const auto& entry : list) {
        // Each entry must be a one-field map holding only the act name.
        ASSERT_EQ(entry.get<MapVariant>().size(), 1u);
        names.insert(entry.get<MapVariant>().at(kAct).get<std::string>());
    }
    // The set removes repeats, so 88 distinct names alongside 88 entries means no command is
    // listed twice.
    EXPECT_EQ(names.size(), 88u);
    EXPECT_EQ(list.size(), 88u);
}

TEST_F(HelmdCore, RequestsThatCannotBeDispatched) {
    struct Case {
        const char* name;
        Variant request;
        long long code;
        std::string messageStart;
    };
    const std::string admin = SessionFor("admin");
    // Rejected requests never reach a handler, so each case checks only the return code and the
    // start of the message.
    const Case cases[] = {
        {"unknown act", MapVariant{{kAct, "make_coffee"}}, NO_FUNCTION, "make_coffee"},
        {"no act", MapVariant{{"x", 1}}, UNKNOWN, "act "},
        {"act not a text", MapVariant{{kAct, 5}}, UNKNOWN, "act "},
        {"not a map", VectorVariant{"help"}, UNKNOWN, "act "},
        {"missing session", MapVariant{{kAct, "get_time"}}, UNKNOWN, "session "},
        {"session of nobody", MapVariant{{kAct, "get_time"}, {kSession, Md5Hex("nobody")}}, LOGIN, "act=get_time "},
        {"empty session", MapVariant{{kAct, "get_time"}, {kSession, ""}}, LOGIN, "act=get_time "},
        {"injected session", MapVariant{{kAct, "get_time"}, {kSession, "x' OR '1'='1"}}, LOGIN, "act=get_time "},
        {"session not a text", MapVariant{{kAct, "get_time"}, {kSession, 7}}, UNKNOWN, "session "},
    };
    // These are sent with Call rather than Command, because some requests are not maps at all.
    for (const auto& c : cases) {
        const Variant reply = client_->Call(kHelmdBusName, kCommand, c.request);
        EXPECT_EQ(ReturnCode(reply), c.code) << c.name;
        const std::string message = GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>();
        // rfind(prefix, 0) returns 0 only when the message begins with the prefix, so this is a
        // prefix test.
        EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << c.name << ": " << message;
        // Exactly two fields means the reply holds nothing beyond the code and the message.
        EXPECT_EQ(reply.get<MapVariant>().size(), 2u) << c.name;
    }
    EXPECT_TRUE(log_->WaitFor("@Business|32795|NO_FUNCTION|"));
}

TEST_F(HelmdCore, UserTypesAndRightsDecideWhoRunsACommand) {
    // Both accounts are plain users, and only "exporter" has the export right (1); neither may
    // delete or record.
    AddAccount("clerk", "user", 0, 0, 0);
    AddAccount("exporter", "user", 1, 0, 0);
    const std::string admin = SessionFor("admin");
    const std::string clerk = SessionFor("clerk");
    const std::string exporter = SessionFor("exporter");
    // Commands whose handlers this build does not serve answer NO_FUNCTION
    // once admitted, so admission shows as anything but LOGIN.
    const struct {
        const char* act;
        std::string session;
        bool admitted;
    } cases[] = {
        {"get_log", admin, true},           {"get_log", clerk, false},
        {"get_chunk", exporter, true},      {"get_chunk", clerk, false},
        {"get_oscillogram", exporter, true}, {"get_oscillogram", clerk, false},
        {"set_chunk_parameters", exporter, false}, {"reboot", clerk, false},
        {"set_default_config", clerk, false}, {"upgrade_firmware", exporter, false},
        {"delete_chunk", exporter, false},  {"add_timer", exporter, false},
    };
    for (const auto& c : cases) {
        const Variant reply = client_->Command({{kAct, c.act}, {kSession, c.session}});
        // Only LOGIN counts as refusal, so OK and NO_FUNCTION both count as admitted.
        EXPECT_EQ(ReturnCode(reply) == LOGIN, !c.admitted) << c.act << " " << VariantToText(reply);
    }
}

TEST_F(HelmdCore, UnknownMemberIsAnsweredWithAnError) {
    const Variant reply = client_->Call(kHelmdBusName, "no_such_member");
    // A call to a member helmd does not have yields an invalid Variant, and the bus error name
    // appears in LastError.
    EXPECT_FALSE(reply.valid());
    EXPECT_NE(client_->LastError().find("UnknownMethod"), std::string::npos) << client_->LastError();
}

// helmd beats again and again on its own, in its name, and no faster than
// once a second.
TEST_F(HelmdCore, HeartbeatAboutOnceASecond) {
    const HeartbeatWatch watch(kHelmdModule);
    const auto from = std::chrono::steady_clock::now();
    // The beat count is printed so that a slow or failing run shows how many beats it saw.
    EXPECT_TRUE(watch.WaitForBeats(3, from));
    const auto to = std::chrono::steady_clock::now();
    std::cout << watch.CountBetween(from, to) << " beats in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count() << " ms\n";
    EXPECT_TRUE(watch.NoFasterThanOnceASecond(from, to)) << watch.CountBetween(from, to) << " beats";
}

TEST_F(HelmdCore, Sigusr2WritesADumpAndHelmdGoesOn) {
    // After the signal, the dump's log line and a non-empty breakpad directory under the board
    // root are both required.
    helmd_->Process().Signal(SIGUSR2);
    EXPECT_TRUE(log_->WaitFor("|BREAKPAD_DUMP|"));
    EXPECT_FALSE(std::filesystem::is_empty(RootPath("/var/log/breakpad")));
    // An OK answer to info shows that helmd is still serving after writing the dump.
    EXPECT_EQ(ReturnCode(client_->Call(kHelmdBusName, kInfoMember)), OK);
}

}  // namespace
}  // namespace helmd_test
