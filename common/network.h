#pragma once
// Network settings move between the configuration tables and the system: one
// interface file per interface under /etc/network/interfaces.d/ (read by the
// platform's ifup and ifdown), the kernel's routes, and "ip" command lines.
//
// The functions take and give table rows as Variant maps; the caller reads
// and writes config.db around them under its own handle, so nothing here
// opens a database. Row shapes (the column names of the tables):
//   interface row ("network_interface_list"): "network_dhcp" (integer, non-zero
//     for DHCP), "network_ip", "network_mask", "network_gateway", "network_mac";
//   route row ("network_route_list"): "network_ip", "network_mask",
//     "network_gateway", "network_name" (texts), "network_metric" (integer).
// A missing column or one of another type raises FindException naming it.
//
// An interface name must be in NetworkInterfaceCatalog and every address must
// normalise (NormalizeIpv4, NormalizeMac) before it reaches a file name, a
// file line or a command line; anything else is refused with the error triple
// {@Business, ARGUMENT, column name} before any file is touched or any
// command runs. Failing commands raise the error triple of SystemExec; file
// failures raise std::system_error.

#include <string>
#include <vector>

#include "common/variant.h"

// Tests of normalised texts (NormalizeIpv4, NormalizeMac) that keep a board
// reachable: a net mask is a run of one bits followed by zero bits; an
// address lies in the subnet of `ip` and `mask`; a hardware address of an
// interface is neither all zero nor a group (multicast or broadcast) address.
// Malformed texts fail every test.
bool IsContiguousNetmask(const std::string& mask);
bool IsInSubnet(const std::string& address, const std::string& ip, const std::string& mask);
bool IsUnicastMac(const std::string& mac);

// Refuses (ARGUMENT "network_name") a name that is not a catalogued interface.
void CheckInterfaceName(const std::string& name);

// The interface file of a catalogued interface, under the root prefix.
std::string InterfaceFilePath(const std::string& name);

// "ip route add <ip>/<mask> dev <name> via <gateway> metric <metric>", for
// example "ip route add 10.1.0.0/255.255.0.0 dev eth0 via 192.168.2.1 metric 5".
std::string MakeRouteAddCommand(const Variant& route);
// The same fields after "ip route delete ".
std::string MakeRouteDeleteCommand(const Variant& route);
// The two commands as the argument lists they run from.
std::vector<std::string> RouteAddArguments(const Variant& route);
std::vector<std::string> RouteDeleteArguments(const Variant& route);

// Appends "\tpost-up " + the route's add command to its interface file,
// which is created when missing.
void WriteNetworkRoute(const Variant& route);

// Removes the route's post-up line from its interface file: only lines that
// are exactly that line (blanks around it aside); every other line stays. A
// missing file becomes an empty one.
void RemoveNetworkRoute(const Variant& route);

// The interface file of an interface row: "iface <name> inet dhcp", or
// "iface <name> inet static" with tab-indented address, netmask and gateway
// lines; with `withMac` the pre-up line that sets the stored MAC; then one
// post-up line per route of `routes` that belongs to the interface. `routes`
// is what a table read gives: empty, one row map or a list of row maps. A
// route row that cannot be written safely is left out and logged.
std::string MakeInterfaceFileText(const std::string& name, bool withMac, const Variant& interfaceRow,
                                  const Variant& routes);

// Writes the interface file (MakeInterfaceFileText) and re-applies it: the
// ifplugd init script stopped, "ifdown <name>", "ifup <name>", the script
// started, in this order and stopping at the first failure.
void WriteNetwork(const std::string& name, bool withMac, const Variant& interfaceRow, const Variant& routes);

// The interface row's columns as an interface file states them. A DHCP iface
// line ends the reading with "network_dhcp" 1; a static one gives 0; address,
// netmask and gateway lines give normalised texts. A value that does not
// normalise is skipped and logged.
MapVariant ParseInterfaceFile(const std::string& text, const std::string& name);

// ParseInterfaceFile of the interface file (an unreadable file counts as
// empty) plus, for a static interface, "network_mac" from
// "ip link show <name>". The result holds only the columns to update.
MapVariant ReadNetwork(const std::string& name);

// The route rows of the interface in the output of "ip route show dev <name>"
// in the board's layout ("10.1.0.0/16 via 192.168.2.1 dev eth0  metric 5"):
// one row per route with a gateway, a metric and this interface; a host route
// gets the mask "255.255.255.255". The default route and routes without a
// gateway add nothing; a line that does not parse is skipped and logged.
VectorVariant ParseRouteTable(const std::string& output, const std::string& name);

// ParseRouteTable of "ip route show dev <name>".
VectorVariant ReadNetworkRoute(const std::string& name);
