#pragma once
// Test fixture of the agent: agentd on a free loopback port of the test's
// private bus, helmd (the real one, or the stand-in for commands helmd does
// not serve yet) behind it, and net-snmp's own snmpget, snmpset and
// snmpwalk as the management station.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/daemon_ready.h"
#include "common/testing/wait.h"
#include "control/tests/helmd_fixture.h"
#include "snmp/tests/free_udp_port.h"
#include "snmp/tests/json_variant.h"

namespace agentd_test {

using helmd_test::BusClient;
using helmd_test::ReturnCode;

inline const std::string kEnterprise = ".1.3.6.1.4.1.32473.7";

inline std::string AgentdBinary() { return std::string(VORN_BINARY_DIR) + "/bin/agentd"; }
inline std::string StandinBinary() { return std::string(VORN_BINARY_DIR) + "/bin/agentd_helmd_standin"; }

// One variable of a tool's answer: ".1.3.6.1..." = TYPE: value.
struct VarBind {
    std::string oid;
    std::string type;   // "INTEGER", "STRING", "Counter64"...; "" for an empty string
    std::string value;  // without the quotes of a string
};

struct SnmpAnswer {
    int status = -1;
    std::vector<VarBind> vars;
    std::string error;  // the SNMP error status named by the tool ("badValue"...), "timeout", or ""
    std::string out;
    std::string err;

    // The value of the one variable answered (empty when there is none).
    std::string Value() const { return vars.empty() ? std::string() : vars.front().value; }
    // How many instances below `prefix` were answered (a walk of an empty
    // subtree answers the subtree itself with "No Such Object").
    size_t CountUnder(const std::string& prefix) const {
        size_t count = 0;
        for (const auto& var : vars) count += var.oid.rfind(prefix + ".", 0) == 0 ? 1 : 0;
        return count;
    }
};

inline SnmpAnswer ParseAnswer(Outcome outcome) {
    SnmpAnswer answer;
    answer.status = outcome.status;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        const auto separator = line.find(" = ");
        if (separator == std::string::npos) {
            if (!answer.vars.empty()) answer.vars.back().value += "\n" + line;
            continue;
        }
        VarBind var{line.substr(0, separator), "", line.substr(separator + 3)};
        const auto colon = var.value.find(": ");
        if (colon != std::string::npos && var.value.front() != '"') {
            var.type = var.value.substr(0, colon);
            var.value = var.value.substr(colon + 2);
        }
        if (var.value.size() >= 2 && var.value.front() == '"' && var.value.back() == '"') {
            var.value = var.value.substr(1, var.value.size() - 2);
        }
        answer.vars.push_back(var);
    }
    const auto reason = outcome.err.find("Reason: ");
    if (reason != std::string::npos) {
        // "Reason: (badValue) The value given ..."
        const auto start = outcome.err.find_first_not_of("(", reason + 8);
        answer.error = outcome.err.substr(start, outcome.err.find_first_of(") \n", start) - start);
    }
    if (outcome.err.find("Timeout") != std::string::npos) answer.error = "timeout";
    answer.out = std::move(outcome.out);
    answer.err = std::move(outcome.err);
    return answer;
}

// net-snmp's command line tools against the agent, with SNMPv2c unless
// another version ("1") is named.
class Station {
public:
    explicit Station(int port, std::string community = "quaxle",
                     int timeoutSeconds = static_cast<int>(kEventMargin.count()), std::string version = "2c")
        : address_("127.0.0.1:" + std::to_string(port)),
          community_(std::move(community)),
          timeout_(std::to_string(timeoutSeconds)),
          version_("-v" + std::move(version)) {}

    SnmpAnswer Get(const std::vector<std::string>& oids) const { return Run("snmpget", oids); }
    SnmpAnswer Get(const std::string& oid) const { return Run("snmpget", {oid}); }
    SnmpAnswer Walk(const std::string& oid) const { return Run("snmpwalk", {oid}); }
    SnmpAnswer BulkWalk(const std::string& oid) const { return Run("snmpbulkwalk", {oid}); }
    // Assignments of (OID, snmpset type letter, value).
    SnmpAnswer Set(const std::vector<std::tuple<std::string, char, std::string>>& assignments) const {
        std::vector<std::string> arguments;
        for (const auto& [oid, type, value] : assignments) {
            arguments.push_back(oid);
            arguments.push_back(std::string(1, type));
            arguments.push_back(value);
        }
        return Run("snmpset", arguments);
    }
    SnmpAnswer Set(const std::string& oid, char type, const std::string& value) const {
        return Set({{oid, type, value}});
    }
    std::string Value(const std::string& oid) const { return Get(oid).Value(); }

private:
    SnmpAnswer Run(const std::string& tool, const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{tool, version_, "-c", community_, "-On", "-t", timeout_, "-r", "0", address_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Child child(argv);
        return ParseAnswer(child.Finish());
    }

    std::string address_;
    std::string community_;
    std::string timeout_;
    std::string version_;
};

// agentd as a child process, with the settings given as its environment.
class AgentdProcess {
public:
    AgentdProcess(int port, const std::map<std::string, std::string>& settings = {}) {
        for (const char* name : {"VORN_SNMP_LISTEN", "VORN_SNMP_COMMUNITY", "VORN_SNMP_READ_COMMUNITY",
                                 "VORN_SNMP_WRITE_COMMUNITY", "VORN_SNMP_TRAP_SINK", "VORN_SNMP_SESSION_IDLE",
                                 "VORN_SNMP_EDIT_TIMEOUT"}) {
            unsetenv(name);
        }
        setenv("VORN_SNMP_LISTEN", ("udp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
        for (const auto& [name, value] : settings) setenv(name.c_str(), value.c_str(), 1);
        child_ = std::make_unique<Child>(std::vector<std::string>{AgentdBinary()});
    }

    // Until "initialization" answers OK.
    bool WaitReady(BusClient& client, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return WaitInitialized(client, *child_, kAgentdBusName, limit);
    }
    Child& Process() { return *child_; }
    Outcome Stop() {
        child_->Signal(SIGTERM);
        return child_->Finish();
    }

private:
    std::unique_ptr<Child> child_;
};

// The helmd stand-in with its fixture and request log under the board root.
class HelmdStandin {
public:
    HelmdStandin()
        : fixture_(RootPath("/tmp/helmd_fixture.json")), log_(RootPath("/tmp/helmd_requests.jsonl")) {
        std::filesystem::remove(log_);
        SetFixture(MapVariant{{"users", MapVariant{{"admin", "bexor"}}}});
        child_ = std::make_unique<Child>(std::vector<std::string>{StandinBinary(), fixture_, log_});
        ready_ = child_->ReadLine(10000) == "ready";
    }
    ~HelmdStandin() {
        child_->Signal(SIGTERM);
        child_->Finish();
    }
    bool Ready() const { return ready_; }

    void SetFixture(const Variant& fixture) { std::ofstream(fixture_) << JsonLine(fixture); }
    // Every request received so far, in order.
    std::vector<MapVariant> Requests() const {
        std::vector<MapVariant> requests;
        std::ifstream file(log_);
        for (std::string line; std::getline(file, line);) {
            const Variant request = ParseJson(line);
            if (request.is<MapVariant>()) requests.push_back(request.get<MapVariant>());
        }
        return requests;
    }
    // The requests of one command.
    std::vector<MapVariant> Sent(const std::string& act) const {
        std::vector<MapVariant> sent;
        for (auto& request : Requests()) {
            if (GetFieldOr(kAct, request, Variant()) == Variant(act)) sent.push_back(std::move(request));
        }
        return sent;
    }
    void ClearRequests() { std::filesystem::remove(log_); }

private:
    std::string fixture_;
    std::string log_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

// Logs the agent in through the authorization group in one request.
inline SnmpAnswer Login(const Station& station, const std::string& login = "admin",
                        const std::string& password = "bexor") {
    return station.Set({{kEnterprise + ".4.1.0", 's', login},
                        {kEnterprise + ".4.2.0", 's', password},
                        {kEnterprise + ".4.3.0", 'i', "1"}});
}

// A board, the system logger socket, a bus client and agentd, for the whole
// suite; the derived suite starts helmd or its stand-in first.
class AgentdSuite : public ::testing::Test {
protected:
    static void StartBoard() {
        setenv("MIBS", "", 1);  // the tools need no MIB files
        helmd_test::LayOutBoard();
        log_ = new LogSocket();
        client_ = new BusClient();
    }
    // The real helmd of the board.
    static void StartHelmd() {
        helmd_ = new helmd_test::HelmdProcess();
        ASSERT_TRUE(helmd_->WaitReady(*client_)) << "helmd did not start";
    }
    // The stand-in, for the groups whose commands helmd does not serve yet.
    static void StartStandin() {
        standin_ = new HelmdStandin();
        ASSERT_TRUE(standin_->Ready()) << "the helmd stand-in did not start";
    }
    static void StartAgent(const std::map<std::string, std::string>& settings = {}) {
        port_ = FreeUdpPort();
        agentd_ = new AgentdProcess(port_, settings);
        ASSERT_TRUE(agentd_->WaitReady(*client_)) << "agentd did not start";
        station_ = new Station(port_);
    }
    static void StopAgent() {
        if (agentd_ != nullptr) {
            const Outcome outcome = agentd_->Stop();
            if (!outcome.err.empty()) std::cerr << "agentd stderr:\n" << outcome.err << std::endl;
            EXPECT_EQ(outcome.status, 0);
        }
        delete station_;
        delete agentd_;
        station_ = nullptr;
        agentd_ = nullptr;
    }
    static void StopAll() {
        StopAgent();
        if (helmd_ != nullptr) {
            helmd_->Process().Signal(SIGTERM);
            helmd_->Finish();
        }
        delete station_;
        delete agentd_;
        delete helmd_;
        delete standin_;
        helmd_ = nullptr;
        standin_ = nullptr;
        delete client_;
        delete log_;
        station_ = nullptr;
        agentd_ = nullptr;
        client_ = nullptr;
        log_ = nullptr;
    }

    static inline LogSocket* log_ = nullptr;
    static inline BusClient* client_ = nullptr;
    static inline AgentdProcess* agentd_ = nullptr;
    static inline helmd_test::HelmdProcess* helmd_ = nullptr;
    static inline HelmdStandin* standin_ = nullptr;
    static inline Station* station_ = nullptr;
    static inline int port_ = 0;
};

}  // namespace agentd_test
