// The agent's process frame and protocol engine: its D-Bus methods, the
// communities, the snmp group, coldStart, the port and the stop.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/testing/wait.h"
#include "snmp/tests/agentd_fixture.h"

namespace agentd_test {
namespace {

// The snmp-group counters and the login leaf read back below. Each OID ends in the .0 scalar
// instance, so a plain Get answers it.
const std::string kSnmpInPkts = ".1.3.6.1.2.1.11.1.0";
const std::string kSnmpInBadCommunityNames = ".1.3.6.1.2.1.11.4.0";
const std::string kSnmpInAsnParseErrs = ".1.3.6.1.2.1.11.6.0";
// The same leaf that Login() sets first. The tests write to it to see whether a community may
// write at all.
const std::string kLoginName = kEnterprise + ".4.1.0";

// One agent serves the whole suite, and no helmd runs behind it. Every test here shares its
// counters, which is why the counters are checked with EXPECT_GE and not with equality.
class AgentdDaemonTest : public AgentdSuite {
protected:
    // StartBoard must run first: it creates the bus client and the log socket that StartAgent's
    // readiness wait relies on.
    static void SetUpTestSuite() {
        StartBoard();
        StartAgent();
    }
    static void TearDownTestSuite() { StopAll(); }
};

TEST_F(AgentdDaemonTest, AnswersInfoAndInitializationOverDBus) {
    const Variant info = client_->Call(kAgentdBusName, kInfoMember);
    EXPECT_EQ(ReturnCode(info), OK);
    EXPECT_EQ(GetStringField(kReturnMessage, info, WHERE), "agentd, ver=5.2.557");
    const Variant initialization = client_->Call(kAgentdBusName, kInitializationMember);
    EXPECT_EQ(ReturnCode(initialization), OK);
    EXPECT_EQ(GetStringField(kReturnMessage, initialization, WHERE), "com.quorsel.agentd");
}

TEST_F(AgentdDaemonTest, ServesTheSnmpGroupButNoSystemGroup) {
    // Both OIDs go in one request. The pair is still answered, with the second marked "No Such
    // Object" instead of failing the whole Get. The ASSERT prints the tool's output when the count
    // is off.
    const SnmpAnswer answer = station_->Get({kSnmpInPkts, ".1.3.6.1.2.1.1.1.0"});
    ASSERT_EQ(answer.vars.size(), 2u) << answer.out << answer.err;
    EXPECT_EQ(answer.vars[0].type, "Counter32");
    EXPECT_NE(answer.vars[1].value.find("No Such Object"), std::string::npos);
}

TEST_F(AgentdDaemonTest, WalksTheEnterpriseGroupsInOidOrder) {
    const SnmpAnswer walk = station_->Walk(kEnterprise);
    ASSERT_EQ(walk.error, "");
    std::vector<int> groups;
    for (const auto& var : walk.vars) {
        // The group is the first arc after the enterprise prefix. For a suffix ".3.2.1", substr
        // gives "3.2.1" and stoi stops at the dot, giving 3. Only consecutive repeats collapse, so
        // a group seen again after another would appear twice and break the expected list.
        const int group = std::stoi(var.oid.substr(kEnterprise.size() + 1));
        if (groups.empty() || groups.back() != group) groups.push_back(group);
    }
    EXPECT_EQ(groups, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(AgentdDaemonTest, AnotherCommunityGetsNoAnswerAndIsCounted) {
    // A one-second timeout, because an unknown community gets no answer at all: the tool reports a
    // timeout rather than an error status.
    const Station stranger(port_, "public", 1);
    EXPECT_EQ(stranger.Get(kSnmpInPkts).error, "timeout");
    EXPECT_EQ(stranger.Set(kLoginName, 's', "intruder").error, "timeout");
    // Both the refused Get and the refused Set are counted. Earlier tests on the shared agent may
    // already have raised the counter, hence at least two.
    EXPECT_GE(std::stoll(station_->Value(kSnmpInBadCommunityNames)), 2);
    // The refused Set stored nothing under the login leaf.
    EXPECT_EQ(station_->Value(kLoginName), "");
}

TEST_F(AgentdDaemonTest, JunkDatagramsLeaveTheAgentAnswering) {
    // A raw socket sends the bytes exactly as given, including an empty datagram, which the tools
    // would never produce.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(static_cast<uint16_t>(port_));
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Five datagrams of different shapes: text, one byte, six bytes, 1400 bytes and none at all.
    const std::string junk[] = {"junk", std::string(1, '\x30'), std::string("\x30\x82\xff\xff\x02\x01", 6),
                                std::string(1400, '\xff'), std::string()};
    for (const auto& datagram : junk) {
        // Send results are not checked; a datagram that is lost only lowers the count read below.
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&agent), sizeof(agent));
    }
    close(fd);
    const SnmpAnswer answer = station_->Get(kSnmpInAsnParseErrs);
    ASSERT_EQ(answer.error, "");
    // Only three of the five must be counted as parse errors. The Get answering at all shows the
    // agent kept serving after them.
    EXPECT_GE(std::stoll(answer.Value()), 3);
}

// An answer at all is one that did not wait for a call to helmd to time out:
// the station gives up long before that.
TEST_F(AgentdDaemonTest, WithoutHelmdALoginFailsAtOnceAndTheGroupsStayEmpty) {
    EXPECT_EQ(Login(*station_).error, "badValue");
    // The refusal is also logged; WaitFor polls because the line reaches the log socket on its
    // own.
    EXPECT_TRUE(log_->WaitFor("session Wrong login."));
    EXPECT_EQ(station_->Value(kEnterprise + ".4.3.0"), "0");
    // CountUnder counts only OIDs strictly below the prefix, so the "No Such Object" line a walk
    // of an empty subtree returns is not counted.
    EXPECT_EQ(station_->Walk(kEnterprise + ".3.2").CountUnder(kEnterprise + ".3.2"), 0u);
    EXPECT_EQ(station_->Value(kEnterprise + ".9.1.0"), "");
}

TEST_F(AgentdDaemonTest, ASecondAgentOnTheSameBusAndPortEndsWithAFailure) {
    // The same port_ and the same bus name as the suite's running agent; Finish waits for this
    // second process to exit.
    AgentdProcess second(port_);
    const Outcome outcome = second.Process().Finish();
    EXPECT_NE(outcome.status, 0);
    // The log names DBUS_INIT as the step that failed.
    EXPECT_TRUE(log_->WaitFor("DBUS_INIT"));
    EXPECT_EQ(station_->Get(kSnmpInPkts).error, "");  // the first one still serves
    // The bus name still belongs to the first agent.
    EXPECT_EQ(ReturnCode(client_->Call(kAgentdBusName, kInfoMember)), OK);
}

// Agents of their own, started and stopped by the test.
class AgentdLifecycleTest : public AgentdSuite {
protected:
    // There is no suite-wide agent; each test starts its own on a free port and ends it.
    static void SetUpTestSuite() { StartBoard(); }
    static void TearDownTestSuite() { StopAll(); }

    // The log lines from the `first` on, once one of them holds `fragment`
    // (all of them when none does within the limit).
    static std::vector<std::string> LinesUpTo(size_t first, const std::string& fragment) {
        std::vector<std::string> lines;
        WaitUntil([&] {
            const std::vector<std::string> all = log_->Lines();
            // min clamps `first`, so a log shorter than `first` gives an empty range instead of an
            // iterator past the end.
            lines.assign(all.begin() + static_cast<long>(std::min(first, all.size())), all.end());
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
        });
        return lines;
    }
};

// The TCP sockets a process holds, in any state, as lsof lists them ("" for none).
std::string TcpSocketsOf(pid_t pid) {
    // -a joins -p and -iTCP, so only this process's TCP sockets are listed; -nP skips name and
    // port lookups.
    Child lsof({"lsof", "-nP", "-a", "-p", std::to_string(pid), "-iTCP"});
    return lsof.Finish().out;
}

TEST_F(AgentdLifecycleTest, APortInUseEndsTheAgentWithAFailure) {
    const int port = FreeUdpPort();
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The test binds the free port itself, so the agent finds it already taken.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    AgentdProcess agent(port);
    const Outcome outcome = agent.Process().Finish();
    // The holder stays bound until the agent has exited, so the agent can never win the port.
    close(holder);
    EXPECT_NE(outcome.status, 0);
    EXPECT_TRUE(log_->WaitFor("Can't create Snmpx object! Probably, port is locked?"));
}

// As on the board, where nobody sets MIBS: a start writes the agent's own
// line and nothing of the SNMP library, which looks for no MIB module and
// opens no SMUX listener; the agent's only port is its SNMP port.
TEST_F(AgentdLifecycleTest, AStartWritesOnlyTheAgentsOwnLineAndOpensNoTcpPort) {
    // Counting the lines beforehand limits the check to what this start writes.
    const size_t before = log_->Lines().size();
    // MIBS is unset only while the constructor spawns the agent, then set back to empty for the
    // tools that StartBoard configured.
    unsetenv("MIBS");
    AgentdProcess agent(FreeUdpPort());
    setenv("MIBS", "", 1);
    ASSERT_TRUE(agent.WaitReady(*client_));
    const std::string started = "agentd, ver=5.2.557";
    const std::vector<std::string> lines = LinesUpTo(before, started);
    // LinesUpTo returns everything logged from `before` up to when the start line appears, so a
    // size of one means nothing else was written.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines.front().find(started), std::string::npos) << lines.front();
    EXPECT_EQ(TcpSocketsOf(agent.Process().Pid()), "");
    EXPECT_EQ(agent.Stop().status, 0);
}

TEST_F(AgentdLifecycleTest, SigtermEndsTheAgentPromptly) {
    AgentdProcess agent(FreeUdpPort());
    ASSERT_TRUE(agent.WaitReady(*client_));
    agent.Process().Signal(SIGTERM);
    agent.Process().Signal(SIGTERM);  // a second one changes nothing
    EXPECT_TRUE(agent.Process().Ends());
    const Outcome outcome = agent.Process().Finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

TEST_F(AgentdLifecycleTest, TheExitMethodEndsTheAgent) {
    AgentdProcess agent(FreeUdpPort());
    ASSERT_TRUE(agent.WaitReady(*client_));
    EXPECT_EQ(ReturnCode(client_->Call(kAgentdBusName, kExitMember)), OK);
    const Outcome outcome = agent.Process().Finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

TEST_F(AgentdLifecycleTest, WritesNeedTheWriteCommunity) {
    const int port = FreeUdpPort();
    // Only separate read and write communities are given, so the default "quaxle" the fixture's
    // stations use is no longer accepted (see the last Get).
    AgentdProcess agent(port, {{"VORN_SNMP_READ_COMMUNITY", "looker"}, {"VORN_SNMP_WRITE_COMMUNITY", "keeper"}});
    ASSERT_TRUE(agent.WaitReady(*client_));
    const Station reader(port, "looker");
    const Station writer(port, "keeper");
    EXPECT_EQ(reader.Get(kSnmpInPkts).error, "");
    // The read community gets an answer (noAccess), unlike an unknown community, which gets none.
    EXPECT_EQ(reader.Set(kLoginName, 's', "someone").error, "noAccess");
    EXPECT_EQ(writer.Set(kLoginName, 's', "someone").error, "");
    // Reading back through the reader shows the writer's Set took effect.
    EXPECT_EQ(reader.Value(kLoginName), "someone");
    EXPECT_EQ(Station(port, "quaxle", 1).Get(kSnmpInPkts).error, "timeout");
    // The communities never reach the log.
    for (const auto& line : log_->Lines()) {
        EXPECT_EQ(line.find("looker"), std::string::npos) << line;
        EXPECT_EQ(line.find("keeper"), std::string::npos) << line;
    }
    agent.Stop();
}

TEST_F(AgentdLifecycleTest, ColdStartReachesTheNotificationReceiver) {
    const int trapPort = FreeUdpPort();
    const std::string config = RootPath("/tmp/snmptrapd.conf");
    // disableAuthorization makes the receiver log notifications under any community.
    std::ofstream(config) << "disableAuthorization yes\n";
    const std::string traps = RootPath("/tmp/snmptrapd.log");
    std::filesystem::remove(traps);
    // The flags are -f foreground, -Lf log to file, -On numeric OIDs, -C skip default config
    // files, -c use this config, and -M/-m load no MIBs, so lines stay numeric.
    Child receiver({"snmptrapd", "-f", "-Lf", traps, "-On", "-C", "-c", config, "-M", "/dev/null", "-m", "",
                    "udp:127.0.0.1:" + std::to_string(trapPort)});
    // The wait also ends if the receiver dies; the following Running() then fails the assertion
    // instead of timing out.
    ASSERT_TRUE(WaitUntil([&] { return UdpPortTaken(trapPort) || !receiver.Running(); }) && receiver.Running())
        << "the receiver does not listen";
    AgentdProcess agent(FreeUdpPort(), {{"VORN_SNMP_TRAP_SINK", "udp:127.0.0.1:" + std::to_string(trapPort)}});
    ASSERT_TRUE(agent.WaitReady(*client_));
    // The coldStart notification as snmptrapd writes it with -On: the trap OID varbind and its
    // value.
    const std::string coldStart = ".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.6.3.1.1.5.1";
    const auto received = [&] {
        // The file is read again on every poll because the receiver appends to it.
        std::ifstream file(traps);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(WaitUntil([&] { return received().find(coldStart) != std::string::npos; })) << received();
    agent.Stop();
    receiver.Signal(SIGTERM);
    receiver.Finish();
}

}  // namespace
}  // namespace agentd_test
