/*
 * Tests the network helpers. They build ip route commands from route rows, build eth0's ifupdown
 * interface file from a settings row and routes, and write that file and apply it again. They also
 * add or remove single post-up route lines and read settings and routes back from the file, ip
 * link and the kernel route table. Rows are MapVariant maps keyed by the kNetwork* columns, and
 * Route and StaticRow build the usual ones. Tests run under a board root, so Calls() shows which
 * commands ran and the files under /etc/network can be checked afterwards. The address checks for
 * masks, subnets and MACs come last.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "common/constants.h"
#include "common/network.h"
#include "common/testing/log_capture.h"
#include "common/testing/variant_printer.h"
#include "common/tests/system/system_fixture.h"

namespace {

// Builds a route row with all five columns that a route command needs. The name defaults to eth0,
// and the refusal test shows that eth1 is refused.
MapVariant Route(const std::string& ip, const std::string& mask, const std::string& gateway, long long metric,
                 const std::string& name = "eth0") {
    return {{kNetworkIp, ip}, {kNetworkMask, mask}, {kNetworkGateway, gateway}, {kNetworkMetric, metric},
            {kNetworkName, name}};
}

// Static settings row with dhcp 0. Its lower-case MAC comes back upper-case in the written pre-up
// line.
MapVariant StaticRow() {
    return {{kNetworkDhcp, 0},
            {kNetworkIp, "192.168.2.59"},
            {kNetworkMask, "255.255.255.0"},
            {kNetworkGateway, "192.168.2.1"},
            {kNetworkMac, "00:11:22:aa:bb:cc"}};
}

// The static part of the interface file that StaticRow produces, before any pre-up or post-up
// line. Several tests use it as file content that must stay unchanged.
const std::string kStaticFile =
    "iface eth0 inet static\n"
    "\taddress 192.168.2.59\n"
    "\tnetmask 255.255.255.0\n"
    "\tgateway 192.168.2.1\n";

class NetworkTest : public BoardRoot {
protected:
    std::string InterfaceFile() const { return Board("/etc/network/interfaces.d/eth0"); }
    // Lists the file names in a directory, so tests can show that no temporary or stray file was
    // left next to the interface file.
    std::vector<std::string> Entries(const std::string& directory) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

// The command has the form "ip route add|delete ip/mask dev name via gateway metric n", with the
// mask kept in dotted form.
TEST_F(NetworkTest, RouteCommandFromARow) {
    EXPECT_EQ(MakeRouteAddCommand(Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5)),
              "ip route add 10.1.0.0/255.255.0.0 dev eth0 via 192.168.2.1 metric 5");
    EXPECT_EQ(MakeRouteDeleteCommand(Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5)),
              "ip route delete 10.1.0.0/255.255.0.0 dev eth0 via 192.168.2.1 metric 5");

    // A row without a metric and an empty Variant with no row both throw FindException instead of
    // giving a partial command.
    MapVariant noMetric = Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5);
    noMetric.erase(kNetworkMetric);
    EXPECT_THROW(MakeRouteAddCommand(noMetric), FindException);
    EXPECT_THROW(MakeRouteAddCommand(Variant()), FindException);
}

// Names and addresses that would change a command line or a file path are
// refused before any file is touched or any command runs.
TEST_F(NetworkTest, RefusesNamesAndAddressesThatAreNotWhatTheyClaim) {
    // what labels the case, call runs one function, and column is the whole message expected in
    // the ARGUMENT error.
    struct Refusal {
        std::string what;
        std::function<void()> call;
        std::string column;
    };
    const MapVariant good = StaticRow();
    // Covers a shell separator, a path segment, a trailing newline, an embedded second line, the
    // empty name, another interface, a trailing blank and command substitution.
    const std::vector<std::string> badNames = {"eth0;reboot", "../x", "eth0\n", "eth0\nreboot", "", "eth1",
                                               "eth0 ", "$(reboot)"};
    std::vector<Refusal> refusals;
    for (const auto& name : badNames) {
        const MapVariant route = Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5, name);
        // Every function that takes an interface name gets each bad name, either directly or
        // inside the route row.
        refusals.push_back({"WriteNetwork " + name, [=] { WriteNetwork(name, true, good, Variant()); }, kNetworkName});
        refusals.push_back({"ReadNetwork " + name, [=] { ReadNetwork(name); }, kNetworkName});
        refusals.push_back({"ReadNetworkRoute " + name, [=] { ReadNetworkRoute(name); }, kNetworkName});
        refusals.push_back({"WriteNetworkRoute " + name, [=] { WriteNetworkRoute(route); }, kNetworkName});
        refusals.push_back({"RemoveNetworkRoute " + name, [=] { RemoveNetworkRoute(route); }, kNetworkName});
    }
    // Bad ip, mask and gateway values: a separator, empty text, a trailing blank, a newline
    // followed by a post-up line, and command substitution.
    const std::pair<std::string, std::string> badAddresses[] = {
        {kNetworkIp, "10.1.0.0;reboot"}, {kNetworkIp, ""}, {kNetworkMask, "255.255.0.0 "},
        {kNetworkGateway, "192.168.2.1\n\tpost-up reboot"}, {kNetworkGateway, "$(reboot)"},
    };
    for (const auto& [column, value] : badAddresses) {
        MapVariant route = Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5);
        // Only one column is spoiled per case, so the error must name exactly that column.
        route[column] = value;
        refusals.push_back({"WriteNetworkRoute " + value, [=] { WriteNetworkRoute(route); }, column});
        refusals.push_back({"RemoveNetworkRoute " + value, [=] { RemoveNetworkRoute(route); }, column});
        MapVariant row = StaticRow();
        row[column] = value;
        refusals.push_back({"WriteNetwork row " + value, [=] { WriteNetwork("eth0", false, row, Variant()); },
                            column});
    }
    MapVariant badMac = StaticRow();
    // The second argument is true, so the MAC would go into a pre-up line, and its newline would
    // add a line of its own.
    badMac[kNetworkMac] = "00:11:22:33:44:55\n\tpre-up reboot";
    refusals.push_back({"WriteNetwork mac", [=] { WriteNetwork("eth0", true, badMac, Variant()); }, kNetworkMac});

    // A known file is written first, so it can be compared byte for byte after all the refusals.
    WriteFile(InterfaceFile(), kStaticFile);
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        const auto triple = TripleOf(refusal.call);
        ASSERT_TRUE(triple);
        // Each refusal is a business-source error with code ARGUMENT and the column name as the
        // whole message.
        EXPECT_EQ(std::get<0>(*triple), SOURCE_BUSINESS);
        EXPECT_EQ(CodeOf(*triple), ARGUMENT);
        EXPECT_EQ(MessageOf(*triple), refusal.column);
    }
    // No command ran and no file or directory changed or appeared, so every check comes before any
    // side effect.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(ReadFile(InterfaceFile()), kStaticFile);
    EXPECT_EQ(Entries(Board("/etc/network/interfaces.d")), std::vector<std::string>{"eth0"});
    EXPECT_EQ(Entries(Board("/etc/network")), std::vector<std::string>{"interfaces.d"});
}

TEST_F(NetworkTest, InterfaceFileTexts) {
    // With the MAC flag false, a DHCP row gives only the iface line. With the flag true, it adds a
    // pre-up line that sets the MAC.
    const MapVariant dhcp = {{kNetworkDhcp, 1}, {kNetworkMac, "00:11:22:AA:BB:CC"}};
    EXPECT_EQ(MakeInterfaceFileText("eth0", false, dhcp, Variant()), "iface eth0 inet dhcp\n");
    // A DHCP row needs no addresses.
    EXPECT_EQ(MakeInterfaceFileText("eth0", true, dhcp, Variant()),
              "iface eth0 inet dhcp\n\tpre-up ip link set dev eth0 address 00:11:22:AA:BB:CC\n");

    // Static row: the address, netmask and gateway lines, then the pre-up MAC line with the MAC
    // upper-cased.
    EXPECT_EQ(MakeInterfaceFileText("eth0", true, StaticRow(), Variant()),
              kStaticFile + "\tpre-up ip link set dev eth0 address 00:11:22:AA:BB:CC\n");

    // Routes of the interface become post-up lines, in the order given;
    // another interface's route and a row that cannot be written safely are
    // left out, the bad row with a log line.
    LogCapture log;
    // An eth0 route, an eth1 route that is dropped without a log line, a route whose ip has a
    // separator and is dropped with a log line, and a host route with a /32 mask.
    const VectorVariant routes = {Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5),
                                  Route("10.2.0.0", "255.255.0.0", "192.168.2.1", 1, "eth1"),
                                  Route("10.3.0.0;reboot", "255.255.0.0", "192.168.2.1", 1),
                                  Route("10.1.2.3", "255.255.255.255", "192.168.2.4", 2)};
    EXPECT_EQ(MakeInterfaceFileText("eth0", false, StaticRow(), routes),
              kStaticFile +
                  "\tpost-up ip route add 10.1.0.0/255.255.0.0 dev eth0 via 192.168.2.1 metric 5\n"
                  "\tpost-up ip route add 10.1.2.3/255.255.255.255 dev eth0 via 192.168.2.4 metric 2\n");
    // Exactly one log line, from the bad row. The eth1 row adds none.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Contains("10.3.0.0;reboot"));

    // One row map, as a single-row table read gives it.
    EXPECT_EQ(MakeInterfaceFileText("eth0", false, dhcp, Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5)),
              "iface eth0 inet dhcp\n\tpost-up ip route add 10.1.0.0/255.255.0.0 dev eth0 via 192.168.2.1 metric 5\n");
}

// The interface is re-applied in a fixed order, and the routes survive the
// rewrite: ifdown drops them from the kernel, ifup adds them back from the
// post-up lines.
TEST_F(NetworkTest, WriteNetworkKeepsTheRoutesAndAppliesInOrder) {
    const VectorVariant routes = {Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5)};
    WriteNetwork("eth0", true, StaticRow(), routes);

    // The written file equals the text generated from the same arguments.
    EXPECT_EQ(ReadFile(InterfaceFile()), MakeInterfaceFileText("eth0", true, StaticRow(), routes));
    struct stat info {};
    ASSERT_EQ(stat(InterfaceFile().c_str(), &info), 0);
    // The mode bits are exactly 0644, and the directory holds only eth0, with no leftover
    // temporary file.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(Entries(Board("/etc/network/interfaces.d")), std::vector<std::string>{"eth0"});

    const std::string script = Board("/etc/init.d/S45ifplugd");
    // ifplugd is stopped, the interface is taken down, its kernel routes are flushed and it is
    // brought up again. The pre-up MAC command and the post-up route command are recorded after
    // ifup, and ifplugd is started last.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "S45ifplugd stop",
                           "ifdown eth0",
                           "ip route flush dev eth0",
                           "ifup eth0",
                           "ip link set dev eth0 address 00:11:22:AA:BB:CC",
                           "ip route add 10.1.0.0/255.255.0.0 dev eth0 via 192.168.2.1 metric 5",
                           "S45ifplugd start",
                       }));
    // The route is in the kernel table afterwards, printed by ip in prefix-length form.
    EXPECT_EQ(SystemExec("ip route show dev eth0", {0}), "10.1.0.0/16 via 192.168.2.1 dev eth0  metric 5\n");
}

TEST_F(NetworkTest, WriteNetworkStopsAtTheFirstFailingCommand) {
    // Each case makes one tool exit with 3. The expected calls end at that tool, so nothing after
    // the failure runs, not even the restart of ifplugd.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"S45ifplugd", {"S45ifplugd stop"}},
        {"ifdown", {"S45ifplugd stop", "ifdown eth0"}},
        {"ifup", {"S45ifplugd stop", "ifdown eth0", "ip route flush dev eth0", "ifup eth0"}},
    };
    for (const auto& [tool, calls] : cases) {
        SCOPED_TRACE(tool);
        SetUp();
        FailTool(tool, 3);
        const auto triple = TripleOf([] { WriteNetwork("eth0", false, StaticRow(), Variant()); });
        ASSERT_TRUE(triple);
        EXPECT_EQ(CodeOf(*triple), EXEC_COMMAND);
        EXPECT_NE(MessageOf(*triple).find("failing on request\n result 3"), std::string::npos) << MessageOf(*triple);
        EXPECT_EQ(Calls(), calls);
        // The file is written before any command runs, so it holds the new text even when a
        // command fails.
        EXPECT_EQ(ReadFile(InterfaceFile()), kStaticFile);  // written before the commands
    }
}

TEST_F(NetworkTest, RouteLinesAreAddedAndRemovedOneByOne) {
    const MapVariant metric1 = Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 1);
    const MapVariant metric10 = Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 10);
    const std::string line1 = "\tpost-up ip route add 10.1.0.0/255.255.0.0 dev eth0 via 192.168.2.1 metric 1\n";
    const std::string line10 = "\tpost-up ip route add 10.1.0.0/255.255.0.0 dev eth0 via 192.168.2.1 metric 10\n";

    // Created when missing.
    WriteNetworkRoute(metric1);
    // The new file holds only the route line, with no iface line.
    EXPECT_EQ(ReadFile(InterfaceFile()), line1);

    // A file with a comment line between the two route lines, which must survive each edit.
    WriteFile(InterfaceFile(), kStaticFile + line1 + "# a comment\n" + line10);
    // The metric-1 line is a prefix of the metric-10 line; only its own goes.
    RemoveNetworkRoute(metric1);
    EXPECT_EQ(ReadFile(InterfaceFile()), kStaticFile + "# a comment\n" + line10);
    // Removing a line that is no longer there leaves the file as it is.
    RemoveNetworkRoute(metric1);
    EXPECT_EQ(ReadFile(InterfaceFile()), kStaticFile + "# a comment\n" + line10);
    // An added line goes at the end of the file.
    WriteNetworkRoute(metric1);
    EXPECT_EQ(ReadFile(InterfaceFile()), kStaticFile + "# a comment\n" + line10 + line1);
    // Removing the metric-10 route removes only that line and keeps the comment.
    RemoveNetworkRoute(metric10);
    EXPECT_EQ(ReadFile(InterfaceFile()), kStaticFile + "# a comment\n" + line1);

    // With the file gone, removing a route creates an empty file instead of failing. No command
    // runs, since these calls only edit the file.
    std::filesystem::remove(InterfaceFile());
    RemoveNetworkRoute(metric1);
    EXPECT_TRUE(std::filesystem::exists(InterfaceFile()));
    EXPECT_EQ(ReadFile(InterfaceFile()), "");
    EXPECT_EQ(Entries(Board("/etc/network/interfaces.d")), std::vector<std::string>{"eth0"});
    EXPECT_TRUE(Calls().empty());
}

// A file that cannot be written is an error, and nothing is applied.
TEST_F(NetworkTest, FileFailuresAreReported) {
    // Without the interfaces.d directory, each write throws std::system_error, none creates the
    // directory again, and no command runs.
    std::filesystem::remove_all(Board("/etc/network/interfaces.d"));
    const MapVariant route = Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5);
    EXPECT_THROW(WriteNetwork("eth0", false, StaticRow(), Variant()), std::system_error);
    EXPECT_THROW(WriteNetworkRoute(route), std::system_error);
    EXPECT_THROW(RemoveNetworkRoute(route), std::system_error);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Entries(Board("/etc/network")), std::vector<std::string>{});
}

TEST_F(NetworkTest, ReadNetworkTakesOverTheFileAndTheMac) {
    // asksForMac tells whether ip link show eth0 runs, and logLines is the number of log lines for
    // skipped values.
    struct Case {
        std::string name;
        std::string file;  // empty: no file
        MapVariant expected;
        bool asksForMac;
        size_t logLines;
    };
    // The MAC reported by ip link show eth0. It replaces any MAC found in the file's pre-up line.
    const std::string mac = "00:1A:2B:3C:4D:5E";  // the stand-in's eth0
    const Case cases[] = {
        {"dhcp ends the reading", "iface eth0 inet dhcp\n\taddress 10.0.0.1\n", {{kNetworkDhcp, 1}}, false, 0},
        {"static",
         kStaticFile + "\tpre-up ip link set dev eth0 address 00:11:22:33:44:55\n"
                       "\tpost-up ip route add 10.1.0.0/255.255.0.0 dev eth0 via 192.168.2.1 metric 5\n",
         {{kNetworkDhcp, 0},
          {kNetworkIp, "192.168.2.59"},
          {kNetworkMask, "255.255.255.0"},
          {kNetworkGateway, "192.168.2.1"},
          {kNetworkMac, mac}},
         true,
         0},
        {"blanks around values", "iface eth0 inet static\n\taddress 010.1.2.3 \n  netmask\t255.255.0.0\n",
         {{kNetworkDhcp, 0}, {kNetworkIp, "10.1.2.3"}, {kNetworkMask, "255.255.0.0"}, {kNetworkMac, mac}},
         true,
         0},
        // Valid for ifupdown but not a plain address: skipped and logged, never thrown.
        {"address with a prefix", "iface eth0 inet static\n\taddress 192.168.2.59/24\n\tgateway x\n",
         {{kNetworkDhcp, 0}, {kNetworkMac, mac}},
         true,
         2},
        {"no file", "", {{kNetworkMac, mac}}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (!c.file.empty()) WriteFile(InterfaceFile(), c.file);
        LogCapture log;
        EXPECT_EQ(Variant(ReadNetwork("eth0")), Variant(c.expected));
        EXPECT_EQ(Calls(), c.asksForMac ? std::vector<std::string>{"ip link show eth0"} : std::vector<std::string>{});
        EXPECT_EQ(log.Lines().size(), c.logLines);
    }

    // A MAC that does not normalise is left out and logged.
    SetUp();
    // ip link now reports a MAC with only five groups. It cannot be normalised, so it is left out
    // of an otherwise empty map and its link/ether line is logged.
    WriteFile(Board("/var/lib/standin/ip-links"), "eth0 00:1a:2b:3c:4d\n");
    LogCapture log;
    EXPECT_EQ(Variant(ReadNetwork("eth0")), Variant(MapVariant{}));
    EXPECT_TRUE(log.Contains("link/ether 00:1a:2b:3c:4d"));
}

// One ParseRouteTable case: the input line, the expected row or an empty Variant when the line
// gives no row, and whether anything is logged.
struct RouteLineCase {
    std::string line;
    Variant row;  // empty: no row
    bool logged;
};

TEST(ParseRouteTable, OneLineAtATime) {
    // Wraps a Route row with the default eth0 name into a Variant.
    const auto row = [](const std::string& ip, const std::string& mask, const std::string& gateway, long long metric) {
        return Variant(Route(ip, mask, gateway, metric));
    };
    const RouteLineCase cases[] = {
        {"10.1.0.0/16 via 192.168.2.1 dev eth0  metric 5", row("10.1.0.0", "255.255.0.0", "192.168.2.1", 5), false},
        {"10.1.2.3 via 192.168.2.1 dev eth0  metric 2", row("10.1.2.3", "255.255.255.255", "192.168.2.1", 2), false},
        // One blank before "metric" reads the same.
        {"10.1.0.0/16 via 192.168.2.1 dev eth0 metric 5", row("10.1.0.0", "255.255.0.0", "192.168.2.1", 5), false},
        {"172.16.0.0/12 via 192.168.2.7 dev eth0  proto static  metric 100",
         row("172.16.0.0", "255.240.0.0", "192.168.2.7", 100), false},
        {"0.0.0.0/0 via 192.168.2.4 dev eth0  metric 10", row("0.0.0.0", "0.0.0.0", "192.168.2.4", 10), false},
        {"default via 192.168.2.4 dev eth0  metric 10", {}, false},
        {"192.168.2.0/24 dev eth0  proto kernel  scope link  src 192.168.2.59", {}, false},
        {"10.1.0.0/16 via 192.168.2.1 dev eth1  metric 5", {}, false},
        {"10.1.0.0/16 via 192.168.2.1 dev eth0", {}, false},
        // Debian's layout leaves the device out.
        {"10.1.0.0/16 via 192.168.2.1 metric 5", {}, false},
        {"", {}, false},
        {"garbage line", {}, false},
        {"10.1.0.0/abc via 192.168.2.1 dev eth0  metric 5", {}, true},
        {"10.1.0.0/33 via 192.168.2.1 dev eth0  metric 5", {}, true},
        {"10.1.0.0/ via 192.168.2.1 dev eth0  metric 5", {}, true},
        {"10.1.0.0/16 via 192.168.2.1 dev eth0  metric", {}, true},
        {"10.1.0.0/16 via 192.168.2.1 dev eth0  metric x5", {}, true},
        {"10.1.0.0/16 via 192.168.2.1 dev eth0  metric 99999999999999999999", {}, true},
        {"10.1.0.0/16 via gateway dev eth0  metric 5", {}, true},
        {"10.1.0.300/16 via 192.168.2.1 dev eth0  metric 5", {}, true},
        {"10.1.0.0/16 via 192.168.2.1 dev", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        // Each case is given as one newline-ended line, the way ip prints its table.
        const VectorVariant rows = ParseRouteTable(c.line + "\n", "eth0");
        if (c.row.IsEmpty()) {
            EXPECT_TRUE(rows.empty()) << VariantToText(Variant(rows));
        } else {
            EXPECT_EQ(Variant(rows), Variant(VectorVariant{c.row}));
        }
        // Only whether anything was logged is checked, not how many lines.
        EXPECT_EQ(!log.Lines().empty(), c.logged);
    }
}

TEST_F(NetworkTest, ReadNetworkRouteAsksTheKernel) {
    // The third route has no gateway. ClearCalls drops these setup commands, so only the read
    // below is recorded.
    SystemExec("ip route add 10.1.0.0/16 dev eth0 via 192.168.2.1 metric 5", {0});
    SystemExec("ip route add 10.1.2.3/32 dev eth0 via 192.168.2.1 metric 2", {0});
    SystemExec("ip route add 10.9.0.0/16 dev eth0 metric 2", {0});
    ClearCalls();
    // The route without a gateway is left out. The other two come back in table order, with /32
    // read as 255.255.255.255.
    EXPECT_EQ(Variant(ReadNetworkRoute("eth0")),
              Variant(VectorVariant{Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5),
                                    Route("10.1.2.3", "255.255.255.255", "192.168.2.1", 2)}));
    EXPECT_EQ(Calls(), std::vector<std::string>{"ip route show dev eth0"});
}

// A row that was written from the system reads back as the same row.
TEST_F(NetworkTest, WrittenRoutesReadBackUnchanged) {
    // Routes written by WriteNetwork and applied by ifup read back from the kernel as equal rows.
    const VectorVariant routes = {Route("10.1.0.0", "255.255.0.0", "192.168.2.1", 5),
                                  Route("10.1.2.3", "255.255.255.255", "192.168.2.4", 2)};
    WriteNetwork("eth0", false, StaticRow(), routes);
    EXPECT_EQ(Variant(ReadNetworkRoute("eth0")), Variant(routes));
}

TEST_F(NetworkTest, StandInsRefuseToRunWithoutARoot) {
    // Each command runs through env -u with VORN_ROOT removed. Each must fail with the not-set
    // message and result 97, and none is recorded.
    const std::string commands[] = {"ip route show dev eth0", "ifup eth0", "ifdown eth0", "fw_printenv",
                                    "fw_setenv serialnr 1", ShellQuote(kIfplugdInitScript) + " stop"};
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        const auto triple = TripleOf([&] { SystemExec("env -u VORN_ROOT " + command, {0}); });
        ASSERT_TRUE(triple);
        EXPECT_NE(MessageOf(*triple).find("(stand-in): VORN_ROOT is not set"), std::string::npos);
        EXPECT_NE(MessageOf(*triple).find(" result 97"), std::string::npos);
    }
    EXPECT_TRUE(Calls().empty());
}

}  // namespace

namespace {

// What keeps a board reachable after its settings are applied.
TEST(AddressChecks, MasksSubnetsAndHardwareAddresses) {
    // Contiguous masks are a run of one bits followed by zero bits, including all-zero and all-one
    // masks. Gaps, a stray low bit, leading zero bytes, empty text and three-part text are
    // refused.
    for (const char* mask : {"255.255.255.0", "255.255.248.0", "255.255.255.255", "0.0.0.0", "255.0.0.0"}) {
        EXPECT_TRUE(IsContiguousNetmask(mask)) << mask;
    }
    for (const char* mask : {"255.0.255.0", "255.255.255.1", "0.255.255.255", "255.255.253.0", "", "255.255.255"}) {
        EXPECT_FALSE(IsContiguousNetmask(mask)) << mask;
    }
    EXPECT_TRUE(IsInSubnet("192.168.2.4", "192.168.2.59", "255.255.248.0"));
    EXPECT_TRUE(IsInSubnet("192.168.7.254", "192.168.2.59", "255.255.248.0"));
    EXPECT_FALSE(IsInSubnet("192.168.8.1", "192.168.2.59", "255.255.248.0"));
    EXPECT_FALSE(IsInSubnet("10.0.0.1", "192.168.2.59", "255.255.255.0"));
    EXPECT_FALSE(IsInSubnet("x", "192.168.2.59", "255.255.255.0"));
    // Accepted MACs have the low bit of the first byte clear (00, 02, FC). All-zero, multicast
    // first bytes 01 and 33, broadcast, empty text and non-MAC text are refused.
    for (const char* mac : {"00:1A:2B:3C:4D:5E", "02:11:22:33:44:55", "FC:00:00:00:00:01"}) {
        EXPECT_TRUE(IsUnicastMac(mac)) << mac;
    }
    for (const char* mac : {"00:00:00:00:00:00", "01:00:5E:00:00:01", "FF:FF:FF:FF:FF:FF", "33:33:00:00:00:01", "", "x"}) {
        EXPECT_FALSE(IsUnicastMac(mac)) << mac;
    }
}

}  // namespace
