// The network commands on a board whose eth0 lives in a network namespace
// of this test: routes in the namespace's kernel, the interface file and
// config.db; refusals of names, addresses and users; the interface change
// answered before it is applied; routes that outlive the change and a
// restart of helmd. Nothing here reaches this machine's own network.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "control/tests/device/device_helpers.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;

std::string RealIp() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip", "/usr/bin/ip"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "ip-not-found";
}

// Standard output of a shell command line, and whether it exited with 0.
std::pair<bool, std::string> Shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {false, output};
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
    return {pclose(pipe) == 0, output};
}

// A network namespace with eth0 at 10.0.0.2/24 (one end of a veth pair whose
// other end, peer0, is in the namespace too); deleted with everything in it.
class NetworkNamespace {
public:
    NetworkNamespace() : name_("vorn-net-" + std::to_string(getpid())) {
        const std::string ip = RealIp();
        ok_ = Shell(ip + " netns add " + name_).first &&
              Shell(ip + " -n " + name_ + " link add eth0 type veth peer name peer0").first &&
              Shell(ip + " -n " + name_ + " addr add 10.0.0.2/24 dev eth0").first &&
              Shell(ip + " -n " + name_ + " link set peer0 up").first &&
              Shell(ip + " -n " + name_ + " link set eth0 up").first;
    }
    ~NetworkNamespace() { Shell(RealIp() + " netns delete " + name_); }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Name() const { return name_; }
    std::string Routes() const { return Shell(RealIp() + " -n " + name_ + " route show dev eth0").second; }
    std::string Link() const { return Shell(RealIp() + " -n " + name_ + " link show eth0").second; }
    bool Run(const std::string& arguments) const { return Shell(RealIp() + " -n " + name_ + " " + arguments).first; }
    // Only the network namespace is entered: "ip netns exec" would also give
    // the daemon a mount namespace of its own, holding a copy of every mount
    // there is, and the loop-mounted media of tests running beside it would
    // stay busy ("in use" to their mkfs and e2fsck) while the daemon runs.
    std::vector<std::string> Launcher() const { return {"nsenter", "--net=/run/netns/" + name_}; }

private:
    std::string name_;
    bool ok_ = false;
};

// The media daemon, played here so that a test decides when its calls are
// answered.
class HeldDaemon {
public:
    explicit HeldDaemon(const std::string& name) {
        bus_.Connect();
        owned_ = bus_.RequestName(name) == 0;
    }
    bool Owned() const { return owned_; }
    // Answers the next method call with OK; its member, or "" when none came.
    std::string AnswerNext(std::chrono::milliseconds limit = kEventMargin) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            bus_.Wait(100);
            for (ReplyMessage call = bus_.PopMessage(); call.IsValid(); call = bus_.PopMessage()) {
                if (dbus_message_get_type(call.Raw()) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
                BusMessage reply;
                if (!reply.NewMethodReturn(call)) continue;
                AppendVariant(ErrorDetails(OK), reply);
                bus_.SendReply(reply);
                return call.GetMember();
            }
        }
        return "";
    }

private:
    BusConnection bus_;
    bool owned_ = false;
};

std::string Message(const Variant& reply) { return GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>(); }

class NetworkCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LayOutBoard();
        PrepareStandinDaemons();
        namespace_ = new NetworkNamespace();
        ASSERT_TRUE(namespace_->Ok()) << "could not make the test's network namespace";
        setenv("STANDIN_IP_NETNS", namespace_->Name().c_str(), 1);
        log_ = new LogSocket();
        client_ = new BusClient();
        mediad_ = new HeldDaemon(kMediadBusName);
        replayd_ = new StandinDaemon(kReplaydBusName);
        ASSERT_TRUE(mediad_->Owned() && replayd_->Ready());
        StartHelmd();
        Sql(kUsersDatabasePath, "INSERT OR REPLACE INTO users (user_login, user_password, user_name, user_type, "
                                "user_export_rule, user_delete_rule, user_record_rule) "
                                "VALUES ('viewer', 'x', 'Name', 'user', 1, 1, 1);");
    }
    static void TearDownTestSuite() {
        StopHelmd();
        delete replayd_;
        delete mediad_;
        delete client_;
        delete log_;
        delete namespace_;
        replayd_ = nullptr;
        mediad_ = nullptr;
        client_ = nullptr;
        log_ = nullptr;
        namespace_ = nullptr;
    }
    static void StartHelmd() {
        helmd_ = new HelmdProcess(namespace_->Launcher());
        ASSERT_TRUE(helmd_->WaitReady(*client_)) << "helmd did not start in the namespace";
    }
    static void StopHelmd() {
        if (helmd_ == nullptr) return;
        helmd_->Process().Signal(SIGTERM);
        const Outcome outcome = helmd_->Finish();
        EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
        delete helmd_;
        helmd_ = nullptr;
    }
    void SetUp() override {
        ClearToolCalls();
        ClearStandinCalls();
    }

    static std::string Session(const std::string& login) {
        const std::string session = Md5Hex("session of " + login);
        Sql(kUsersDatabasePath, "UPDATE users SET session='" + session + "' WHERE user_login='" + login + "';");
        return session;
    }
    Variant Run(MapVariant request, const std::string& login = "admin") {
        request[kSession] = Session(login);
        return client_->Command(request);
    }
    static MapVariant AddRoute(const std::string& ip, const std::string& mask, const std::string& gateway,
                               const Variant& metric, const std::string& name = "eth0") {
        return {{kAct, "add_network_route"}, {kNetworkName, name},       {kNetworkIp, ip},
                {kNetworkMask, mask},        {kNetworkGateway, gateway}, {kNetworkMetric, metric}};
    }
    static MapVariant SetStatic(const std::string& ip, const std::string& mask, const std::string& gateway,
                                const std::string& mac = "02:aa:bb:cc:dd:ee", const std::string& name = "eth0") {
        return {{kAct, "set_network_interface"}, {kNetworkName, name}, {kNetworkMac, mac}, {kNetworkDhcp, 0},
                {kNetworkIp, ip},                {kNetworkMask, mask}, {kNetworkGateway, gateway}};
    }
    VectorVariant RouteList() {
        const Variant reply = Run({{kAct, "get_network_route_list"}, {kNetworkName, "eth0"}});
        EXPECT_EQ(ReturnCode(reply), 0x10000 + 20);
        const Variant list = GetFieldOr(kNetworkRouteList, reply, Variant());
        return list.is<VectorVariant>() ? list.get<VectorVariant>() : VectorVariant{};
    }
    static std::string InterfaceFile() { return ReadFile(RootPath("/etc/network/interfaces.d/eth0")); }
    static std::string RouteRows() { return Sql(kConfigDatabasePath, "SELECT * FROM network_route_list;"); }
    static long long IdOf(const Variant& row) { return GetFieldOr(kNetworkRouteId, row, Variant(-1LL)).get<long long>(); }

    static inline NetworkNamespace* namespace_ = nullptr;
    static inline LogSocket* log_ = nullptr;
    static inline BusClient* client_ = nullptr;
    static inline HeldDaemon* mediad_ = nullptr;
    static inline StandinDaemon* replayd_ = nullptr;
    static inline HelmdProcess* helmd_ = nullptr;
};

const std::string kRouteLine = "\tpost-up ip route add 10.9.0.0/255.255.0.0 dev eth0 via 10.0.0.1 metric 7\n";

// One route through all three places and out again; addresses are stored
// and used normalised.
TEST_F(NetworkCommands, RouteIsAddedAndDeletedInKernelFileAndTable) {
    EXPECT_EQ(ReturnCode(Run(AddRoute("10.09.0.000", "255.255.000.0", "010.0.0.1", 7))), 0x10000 + 21);
    EXPECT_NE(namespace_->Routes().find("10.9.0.0/16 via 10.0.0.1 metric 7"), std::string::npos) << namespace_->Routes();
    EXPECT_NE(InterfaceFile().find(kRouteLine), std::string::npos) << InterfaceFile();
    EXPECT_TRUE(CalledInOrder(ToolCalls(), {"ip route add 10.9.0.0/255.255.0.0 dev eth0 via 10.0.0.1 metric 7"}));
    const VectorVariant routes = RouteList();
    ASSERT_EQ(routes.size(), 1u);
    const long long id = IdOf(routes[0]);
    EXPECT_EQ(routes[0], Variant(MapVariant{{kNetworkIp, "10.9.0.0"},
                                            {kNetworkMask, "255.255.0.0"},
                                            {kNetworkGateway, "10.0.0.1"},
                                            {kNetworkMetric, 7},
                                            {kNetworkRouteId, id}}));

    EXPECT_EQ(ReturnCode(Run({{kAct, "delete_network_route"}, {kNetworkRouteId, id}})), 0x10000 + 25);
    EXPECT_TRUE(CalledInOrder(ToolCalls(), {"ip route delete 10.9.0.0/255.255.0.0 dev eth0 via 10.0.0.1 metric 7"}));
    EXPECT_EQ(namespace_->Routes().find("10.9.0.0"), std::string::npos);
    EXPECT_EQ(InterfaceFile().find("10.9.0.0"), std::string::npos);
    EXPECT_TRUE(RouteList().empty());
}

// A route the kernel refuses leaves neither a row nor a file line.
TEST_F(NetworkCommands, RouteTheKernelRefusesLeavesNothing) {
    const std::string file = InterfaceFile();
    const Variant reply = Run(AddRoute("10.8.0.0", "255.255.0.0", "10.5.0.1", 3));  // gateway not on the link
    EXPECT_EQ(ReturnCode(reply), EXEC_COMMAND);
    EXPECT_EQ(RouteRows(), "");
    EXPECT_EQ(InterfaceFile(), file);
    EXPECT_EQ(namespace_->Routes().find("10.8.0.0"), std::string::npos);
}

TEST_F(NetworkCommands, RoutesAreListedByAddressText) {
    EXPECT_TRUE(RouteList().empty());
    ASSERT_EQ(ReturnCode(Run(AddRoute("9.1.0.0", "255.255.0.0", "10.0.0.1", 1))), 0x10000 + 21);
    ASSERT_EQ(ReturnCode(Run(AddRoute("10.1.0.0", "255.255.0.0", "10.0.0.1", 1))), 0x10000 + 21);
    const VectorVariant routes = RouteList();
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(GetFieldOr(kNetworkIp, routes[0], Variant()), Variant("10.1.0.0"));
    EXPECT_EQ(GetFieldOr(kNetworkIp, routes[1], Variant()), Variant("9.1.0.0"));
    for (const Variant& route : routes) {
        EXPECT_EQ(ReturnCode(Run({{kAct, "delete_network_route"}, {kNetworkRouteId, IdOf(route)}})), 0x10000 + 25);
    }
}

// The route went from the kernel behind the system's back: deleting it
// still clears the file and the table.
TEST_F(NetworkCommands, RouteTheKernelLostCanStillBeDeleted) {
    ASSERT_EQ(ReturnCode(Run(AddRoute("10.7.0.0", "255.255.0.0", "10.0.0.1", 4))), 0x10000 + 21);
    ASSERT_TRUE(namespace_->Run("route del 10.7.0.0/16 via 10.0.0.1 metric 4"));
    const VectorVariant routes = RouteList();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(ReturnCode(Run({{kAct, "delete_network_route"}, {kNetworkRouteId, IdOf(routes[0])}})), 0x10000 + 25);
    EXPECT_EQ(RouteRows(), "");
    EXPECT_EQ(InterfaceFile().find("10.7.0.0"), std::string::npos);
}

// Names that are not interfaces, addresses that would cut the board off and
// users without the right: refused before anything is stored, run or queued.
TEST_F(NetworkCommands, RefusalTable) {
    const std::string planted = RootPath("/tmp/planted-by-name");
    std::filesystem::remove(planted);
    const std::string injected = "eth0;touch " + planted;
    const struct {
        const char* label;
        MapVariant request;
        std::string login;
        long long code;
        std::string message;  // for UNKNOWN: the beginning, before a blank
    } cases[] = {
        {"shell in a route's name", AddRoute("10.6.0.0", "255.255.0.0", "10.0.0.1", 1, injected), "admin", ARGUMENT,
         kNetworkName},
        {"path in a route's name", AddRoute("10.6.0.0", "255.255.0.0", "10.0.0.1", 1, "../x"), "admin", ARGUMENT,
         kNetworkName},
        {"unknown interface", AddRoute("10.6.0.0", "255.255.0.0", "10.0.0.1", 1, "eth1"), "admin", ARGUMENT,
         kNetworkName},
        {"shell in a listed name", {{kAct, "get_network_route_list"}, {kNetworkName, injected}}, "admin", ARGUMENT,
         kNetworkName},
        {"path in an interface name", SetStatic("10.0.0.2", "255.255.255.0", "10.0.0.1", "02:aa:bb:cc:dd:ee", "../x"),
         "admin", ARGUMENT, kNetworkName},
        {"shell in an interface name",
         SetStatic("10.0.0.2", "255.255.255.0", "10.0.0.1", "02:aa:bb:cc:dd:ee", injected), "admin", ARGUMENT,
         kNetworkName},
        {"route mask with a gap", AddRoute("10.6.0.0", "255.0.255.0", "10.0.0.1", 1), "admin", ARGUMENT, kNetworkMask},
        {"route gateway part above 255", AddRoute("10.6.0.0", "255.255.0.0", "10.0.0.300", 1), "admin", ARGUMENT,
         kNetworkGateway},
        {"metric -1", AddRoute("10.6.0.0", "255.255.0.0", "10.0.0.1", -1), "admin", UNKNOWN, kNetworkMetric},
        {"metric as a floating value", AddRoute("10.6.0.0", "255.255.0.0", "10.0.0.1", 1.0), "admin", UNKNOWN,
         kNetworkMetric},
        {"MAC joined by hyphens", SetStatic("10.0.0.2", "255.255.255.0", "10.0.0.1", "02-aa-bb-cc-dd-ee"), "admin",
         ARGUMENT, kNetworkMac},
        {"multicast MAC", SetStatic("10.0.0.2", "255.255.255.0", "10.0.0.1", "01:00:5e:00:00:01"), "admin", ARGUMENT,
         kNetworkMac},
        {"all-zero MAC", SetStatic("10.0.0.2", "255.255.255.0", "10.0.0.1", "00:00:00:00:00:00"), "admin", ARGUMENT,
         kNetworkMac},
        {"address with three parts", SetStatic("10.0.0", "255.255.255.0", "10.0.0.1"), "admin", ARGUMENT, kNetworkIp},
        {"mask part above 255", SetStatic("10.0.0.2", "255.255.256.0", "10.0.0.1"), "admin", ARGUMENT, kNetworkMask},
        {"mask with a gap", SetStatic("10.0.0.2", "255.0.255.0", "10.0.0.1"), "admin", ARGUMENT, kNetworkMask},
        {"gateway outside the subnet", SetStatic("10.0.0.2", "255.255.255.0", "10.0.1.1"), "admin", ARGUMENT,
         kNetworkGateway},
        {"unknown route id", {{kAct, "delete_network_route"}, {kNetworkRouteId, 999999}}, "admin", ARGUMENT,
         kNetworkRouteId},
        {"user adds a route", AddRoute("10.6.0.0", "255.255.0.0", "10.0.0.1", 1), "viewer", LOGIN, ""},
        {"user deletes a route", {{kAct, "delete_network_route"}, {kNetworkRouteId, 1}}, "viewer", LOGIN, ""},
        {"user sets the interface", SetStatic("10.0.0.2", "255.255.255.0", "10.0.0.1"), "viewer", LOGIN, ""},
    };
    const std::string interfaceRow = Sql(kConfigDatabasePath, "SELECT * FROM network_interface_list;");
    const std::string routes = namespace_->Routes();
    for (const auto& c : cases) {
        ClearToolCalls();
        const Variant reply = Run(c.request, c.login);
        EXPECT_EQ(ReturnCode(reply), c.code) << c.label;
        if (c.code == UNKNOWN) {
            EXPECT_EQ(Message(reply).rfind(c.message + " ", 0), 0u) << c.label << ": " << Message(reply);
        } else if (c.code == ARGUMENT) {
            EXPECT_EQ(Message(reply), c.message) << c.label;
        }
        EXPECT_EQ(ToolCalls(), "") << c.label;
        EXPECT_EQ(RouteRows(), "") << c.label;
    }
    EXPECT_FALSE(std::filesystem::exists(planted));
    EXPECT_FALSE(std::filesystem::exists(RootPath("/etc/network/x")));
    EXPECT_FALSE(std::filesystem::exists(RootPath("/etc/network/interfaces.d/eth1")));
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT * FROM network_interface_list;"), interfaceRow);
    EXPECT_EQ(namespace_->Routes(), routes);
    // Nothing was queued: the media daemon was never asked to stop.
    EXPECT_EQ(mediad_->AnswerNext(300ms), "");
}

// The reply goes out first; only then are recording and playback stopped,
// the file rewritten with the routes, the interface restarted and every
// daemon restarted. The route is in the kernel again after the restart of
// the interface, and helmd started anew still lists it.
TEST_F(NetworkCommands, InterfaceChangeAnswersFirstAndKeepsTheRoutes) {
    ASSERT_EQ(ReturnCode(Run(AddRoute("10.9.0.0", "255.255.0.0", "10.0.0.1", 7))), 0x10000 + 21);
    SignalWatch signals;
    ClearToolCalls();

    const Variant reply = Run(SetStatic("10.0.0.2", "255.255.255.0", "10.0.0.1"));
    EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, 0x10000 + 30}, {kRestartTime, 150}}));
    // The apply waits on the media daemon, which has not answered yet.
    EXPECT_EQ(ToolCalls(), "");
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT network_dhcp, network_ip, network_mask, network_gateway, network_mac "
                                       "FROM network_interface_list WHERE network_name='eth0';"),
              "0|10.0.0.2|255.255.255.0|10.0.0.1|02:AA:BB:CC:DD:EE");
    EXPECT_EQ(mediad_->AnswerNext(), kStopChannelMember);
    EXPECT_TRUE(signals.Take(kRestartAllModulesMember, 30s).has_value());
    EXPECT_TRUE(CalledInOrder(ToolCalls(), {"S45ifplugd stop", "ifdown eth0", "ifup eth0", "S45ifplugd start"}))
        << ToolCalls();
    EXPECT_EQ(StandinCalls(), "archive_stop \n");
    EXPECT_NE(InterfaceFile().find(kRouteLine), std::string::npos) << InterfaceFile();
    EXPECT_NE(namespace_->Routes().find("10.9.0.0/16 via 10.0.0.1 metric 7"), std::string::npos) << namespace_->Routes();
    EXPECT_NE(namespace_->Link().find("link/ether 02:aa:bb:cc:dd:ee"), std::string::npos) << namespace_->Link();

    StopHelmd();
    StartHelmd();
    const VectorVariant routes = RouteList();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(GetFieldOr(kNetworkIp, routes[0], Variant()), Variant("10.9.0.0"));
    EXPECT_EQ(GetFieldOr(kNetworkMetric, routes[0], Variant()), Variant(7));
    EXPECT_EQ(ReturnCode(Run({{kAct, "delete_network_route"}, {kNetworkRouteId, IdOf(routes[0])}})), 0x10000 + 25);
    EXPECT_EQ(namespace_->Routes().find("10.9.0.0"), std::string::npos);
}

// An apply that fails restarts no daemon, so recording is handed back to the
// media daemon rather than left stopped after the success reply.
TEST_F(NetworkCommands, FailedApplyHandsRecordingBack) {
    SignalWatch signals;
    FailTool("ifup");
    const Variant reply = Run({{kAct, "set_network_interface"},
                               {kNetworkName, "eth0"},
                               {kNetworkMac, "02:aa:bb:cc:dd:ef"},
                               {kNetworkDhcp, 1}});
    EXPECT_EQ(ReturnCode(reply), 0x10000 + 30);
    EXPECT_EQ(mediad_->AnswerNext(), kStopChannelMember);
    EXPECT_EQ(signals.Take(kUpdateChannelMember, 30s), Variant(MapVariant{{kRecordChannelId, 0}}));
    EXPECT_EQ(signals.Take(kUpdateChannelMember), Variant(MapVariant{{kRecordChannelId, 1}}));
    EXPECT_FALSE(signals.Take(kRestartAllModulesMember, 500ms).has_value());
    RestoreTool("ifup");
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT network_dhcp, network_mac FROM network_interface_list;"),
              "1|02:AA:BB:CC:DD:EF");
}

}  // namespace
}  // namespace helmd_test
