/*
 * Moves network settings between table rows, interface files and the ip command. The writers check
 * every field (a catalogued interface name, addresses that normalise) through CheckInterfaceName,
 * CheckedAddress and RouteArguments before they build a file line or a command. They then change
 * the interface file under its PathMutex: WriteNetwork replaces the whole file and restarts the
 * interface, WriteNetworkRoute appends one post-up line, and RemoveNetworkRoute rewrites the file
 * without that line. The readers go the other way: ParseInterfaceFile scans the file's lines, and
 * ParseRouteTable turns ip route output into rows through SplitRouteLine and ParseRouteLine,
 * logging the lines they cannot use instead of failing.
 */
#include "common/network.h"

#include <syslog.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/file_replace.h"
#include "common/logging.h"
#include "common/path_mutex.h"
#include "common/program_exec.h"
#include "common/unique_fd.h"

namespace {

// The prefix of a route line in an interface file. WriteNetworkRoute, RemoveNetworkRoute and
// MakeInterfaceFileText must all build the line the same way, or a removal would no longer match
// the line that was written.
const std::string kPostUp = "post-up ";

// Throws the ARGUMENT error naming the refused column, so that a check fails before any file or
// command is touched.
[[noreturn]] void Refuse(const std::string& column, const std::string& where) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, column), where);
}

// Reports an unusable input line as a warning; the caller then carries on with the next line
// instead of failing.
void LogSkipped(const std::string& what, const std::string& line) {
    LogEvent(LOG_WARNING, SOURCE_BUSINESS, UNKNOWN, what + ": skipped line: " + line);
}

// NormalizeIpv4 returns empty for a malformed text, and that text is refused here rather than
// written into a file or a command.
std::string CheckedAddress(const std::string& column, const Variant& row, const std::string& where) {
    const std::string address = NormalizeIpv4(GetStringField(column, row, where));
    if (address.empty()) Refuse(column, where);
    return address;
}

std::vector<std::string> RouteArguments(const std::string& verb, const Variant& route, const std::string& where) {
    const std::string name = GetStringField(kNetworkName, route, where);
    CheckInterfaceName(name);
    const std::string ip = CheckedAddress(kNetworkIp, route, where);
    const std::string mask = CheckedAddress(kNetworkMask, route, where);
    const std::string gateway = CheckedAddress(kNetworkGateway, route, where);
    const long long metric = GetInt64Field(kNetworkMetric, route, 0, LLONG_MAX, where);
    return {"ip", "route", verb, ip + "/" + mask, "dev", name, "via", gateway, "metric", std::to_string(metric)};
}

// Splits at newlines. A last line without a newline is still returned, and a trailing newline adds
// no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Splits at runs of whitespace, so the doubled spaces in route output give no empty words.
std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream stream(line);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// The file's text; a missing or unreadable file reads as empty.
std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Turns a table read into rows: a single map becomes a one-row list, a vector is copied element by
// element, and anything else gives no rows.
std::vector<Variant> RowsOf(const Variant& rows) {
    if (rows.IsMap()) return {rows};
    if (rows.IsVector()) return {rows.get<VectorVariant>().begin(), rows.get<VectorVariant>().end()};
    return {};
}

// Requires a non-empty text of ASCII digits only, so the std::stoi and std::stoll calls that
// follow see no sign or space. The callers also limit the length so those calls cannot overflow.
bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The fields of one line of "ip route show": the destination first, then
// keyword and value pairs; words the system does not use are passed over.
struct RouteLine {
    std::string destination;
    std::string via, dev, metric;
    // Each flag records that its keyword was seen. This tells an empty value apart from a missing
    // keyword and lets only the first occurrence count.
    bool hasVia = false, hasDev = false, hasMetric = false;
};

// False when a keyword lacks its value.
bool SplitRouteLine(const std::vector<std::string>& words, RouteLine& route) {
    // words must not be empty; ParseRouteLine checks this before the call.
    route.destination = words.front();
    // Unknown words are passed over one at a time. A recognised keyword takes the next word as its
    // value through ++i, so that value is never read as a keyword itself.
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string* value = nullptr;
        bool* seen = nullptr;
        if (words[i] == "via") {
            value = &route.via, seen = &route.hasVia;
        } else if (words[i] == "dev") {
            value = &route.dev, seen = &route.hasDev;
        } else if (words[i] == "metric") {
            value = &route.metric, seen = &route.hasMetric;
        }
        if (value == nullptr || *seen) continue;  // the first occurrence counts
        // A keyword that is the last word has no value, and the whole line counts as malformed.
        if (i + 1 == words.size()) return false;
        *seen = true;
        *value = words[++i];
    }
    return true;
}

// Row gives a route row; NoRow is a line that is valid but not wanted; Malformed is a line to log
// as skipped.
enum class RouteResult { Row, NoRow, Malformed };

// The checks run in a fixed order. Empty lines and lines with only a destination give NoRow before
// any parsing, and the default route is dropped. Next, the destination, the gateway and the metric
// must all parse, so a malformed route on another device is still logged. Only at the end is a
// line left out for lacking a gateway or a metric, or for naming another device.
RouteResult ParseRouteLine(const std::string& line, const std::string& name, MapVariant& row) {
    const auto words = SplitWords(line);
    RouteLine route;
    if (words.empty()) return RouteResult::NoRow;
    if (!SplitRouteLine(words, route)) return RouteResult::Malformed;
    if (!route.hasVia && !route.hasDev && !route.hasMetric) return RouteResult::NoRow;
    if (route.destination == "default") return RouteResult::NoRow;

    std::string destination = route.destination;
    std::string mask = "255.255.255.255";
    if (const auto slash = destination.find('/'); slash != std::string::npos) {
        const std::string prefix = destination.substr(slash + 1);
        // At most two digits and no more than 32, so std::stoi cannot overflow and the length fits
        // IPv4; 33 and 100 are both malformed.
        if (!IsDigits(prefix) || prefix.size() > 2 || std::stoi(prefix) > 32) return RouteResult::Malformed;
        mask = PrefixToNetmask(static_cast<unsigned>(std::stoi(prefix)));
        destination.erase(slash);
    }
    destination = NormalizeIpv4(destination);
    if (destination.empty()) return RouteResult::Malformed;

    std::string gateway;
    // The assignment inside the condition normalises the gateway only when via was given. A via
    // value that does not normalise makes the line malformed.
    if (route.hasVia && (gateway = NormalizeIpv4(route.via)).empty()) return RouteResult::Malformed;
    long long metric = 0;
    if (route.hasMetric) {
        // At most 18 digits keeps the value below 10^18, inside the range of long long, so
        // std::stoll cannot throw out_of_range.
        if (!IsDigits(route.metric) || route.metric.size() > 18) return RouteResult::Malformed;
        metric = std::stoll(route.metric);
    }
    if (!route.hasVia || !route.hasMetric || route.dev != name) return RouteResult::NoRow;

    row = MapVariant{{kNetworkIp, destination},
                     {kNetworkMask, mask},
                     {kNetworkGateway, gateway},
                     {kNetworkMetric, metric},
                     {kNetworkName, name}};
    return RouteResult::Row;
}

// The address as a host-order number; false for a malformed text.
bool ParseIpv4(const std::string& text, uint32_t& value) {
    // inet_pton returns 1 only for a well-formed dotted address. ntohl then gives a number whose
    // top byte is the first part.
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    value = ntohl(address.s_addr);
    return true;
}

}  // namespace

bool IsContiguousNetmask(const std::string& mask) {
    uint32_t bits = 0;
    if (!ParseIpv4(mask, bits)) return false;
    const uint32_t hostBits = ~bits;
    return (hostBits & (hostBits + 1)) == 0;  // the zero bits form one run at the low end
}

bool IsInSubnet(const std::string& address, const std::string& ip, const std::string& mask) {
    uint32_t a = 0, n = 0, m = 0;
    if (!ParseIpv4(address, a) || !ParseIpv4(ip, n) || !ParseIpv4(mask, m)) return false;
    return (a & m) == (n & m);
}

bool IsUnicastMac(const std::string& mac) {
    const std::string normalized = NormalizeMac(mac);
    // An empty normalised text means the input was malformed. The all-zero address is refused by
    // name because it would pass the group-bit test.
    if (normalized.empty() || normalized == "00:00:00:00:00:00") return false;
    // The low bit of the first octet marks a group address. A first octet of 03 or ff has it set
    // and is refused; 02 has it clear and is accepted.
    const unsigned long first = std::stoul(normalized.substr(0, 2), nullptr, 16);
    return (first & 0x01) == 0;
}

// Compares the name with every catalogued entry. A name reaches a path or a command only if it
// matches one of them exactly.
void CheckInterfaceName(const std::string& name) {
    for (const auto& [id, known] : NetworkInterfaceCatalog) {
        if (known == name) return;
    }
    Refuse(kNetworkName, WHERE);
}

// The name is checked first, so that no uncatalogued text reaches the path. The name is joined to
// kInterfacesDir directly, with no separator added here.
std::string InterfaceFilePath(const std::string& name) {
    CheckInterfaceName(name);
    return kInterfacesDir + name;
}

std::vector<std::string> RouteAddArguments(const Variant& route) { return RouteArguments("add", route, WHERE); }

std::vector<std::string> RouteDeleteArguments(const Variant& route) { return RouteArguments("delete", route, WHERE); }

std::string MakeRouteAddCommand(const Variant& route) { return vorn::CommandText(RouteAddArguments(route)); }

std::string MakeRouteDeleteCommand(const Variant& route) { return vorn::CommandText(RouteDeleteArguments(route)); }

// The line is built, and every field checked, before the lock is taken or the file opened, so a
// bad row leaves the file as it was. The PathMutex orders this append with the other writers of
// the file in this process.
void WriteNetworkRoute(const Variant& route) {
    const std::string line = "\t" + kPostUp + MakeRouteAddCommand(route) + "\n";
    const std::string path = InterfaceFilePath(GetStringField(kNetworkName, route, WHERE));

    std::lock_guard<std::mutex> lock(PathMutex(path));
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.IsOpen()) throw std::system_error(errno, std::system_category(), path);
    const ssize_t written = write(fd.Get(), line.data(), line.size());
    // errno is read here, before building the error text can change it. A short write sets no
    // errno, so it is reported as EIO.
    const int error = written < 0 ? errno : EIO;
    if (written != static_cast<ssize_t>(line.size())) throw std::system_error(error, std::system_category(), path);
}

void RemoveNetworkRoute(const Variant& route) {
    // The text WriteNetworkRoute writes, without its tab and newline. Each file line is trimmed
    // before the comparison, so the indentation does not stop a match.
    const std::string routeLine = kPostUp + MakeRouteAddCommand(route);
    const std::string path = InterfaceFilePath(GetStringField(kNetworkName, route, WHERE));

    std::lock_guard<std::mutex> lock(PathMutex(path));
    std::string kept;
    // Reading, filtering and replacing all happen under the one lock, so a route appended between
    // the read and the replace cannot be lost. Every matching line is removed, duplicates
    // included, and each kept line ends in a newline even if the last one had none.
    for (const auto& line : SplitLines(ReadText(path))) {
        if (Trim(line) != routeLine) kept += line + "\n";
    }
    ReplaceFileContents(path, kept);
}

// Only the dhcp column of the row chooses the form. A static interface needs a valid ip, mask and
// gateway, or the whole call throws, while a bad route row only loses its own line.
std::string MakeInterfaceFileText(const std::string& name, bool withMac, const Variant& interfaceRow,
                                  const Variant& routes) {
    CheckInterfaceName(name);
    std::string text;
    if (GetInt64Field(kNetworkDhcp, interfaceRow, 0, LLONG_MAX, WHERE) != 0) {
        text = "iface " + name + " inet dhcp\n";
    } else {
        text = "iface " + name + " inet static\n";
        text += "\taddress " + CheckedAddress(kNetworkIp, interfaceRow, WHERE) + "\n";
        text += "\tnetmask " + CheckedAddress(kNetworkMask, interfaceRow, WHERE) + "\n";
        text += "\tgateway " + CheckedAddress(kNetworkGateway, interfaceRow, WHERE) + "\n";
    }
    if (withMac) {
        const std::string mac = NormalizeMac(GetStringField(kNetworkMac, interfaceRow, WHERE));
        if (mac.empty()) Refuse(kNetworkMac, WHERE);
        text += "\tpre-up ip link set dev " + name + " address " + mac + "\n";
    }
    // The routes go back into the file, or ifup would bring the interface up
    // without them and they would be lost at the next start.
    for (const auto& route : RowsOf(routes)) {
        // Each route row is tried on its own, so a malformed row only loses its line. Rows of
        // other interfaces are passed over without a log entry.
        try {
            if (GetStringField(kNetworkName, route, WHERE) != name) continue;
            text += "\t" + kPostUp + MakeRouteAddCommand(route) + "\n";
        } catch (...) {
            LogSkipped("route row of " + name, VariantToText(route));
        }
    }
    return text;
}

// The file is replaced under the lock, but the lock is released before the commands run.
// ExecProgram accepts only exit status 0, so any step that fails throws, and the steps after it do
// not run.
void WriteNetwork(const std::string& name, bool withMac, const Variant& interfaceRow, const Variant& routes) {
    const std::string text = MakeInterfaceFileText(name, withMac, interfaceRow, routes);
    const std::string path = InterfaceFilePath(name);
    {
        std::lock_guard<std::mutex> lock(PathMutex(path));
        ReplaceFileContents(path, text);
    }
    vorn::ExecProgram({kIfplugdInitScript, "stop"}, {0});
    vorn::ExecProgram({"ifdown", name}, {0});
    vorn::ExecProgram({"ifup", name}, {0});
    vorn::ExecProgram({kIfplugdInitScript, "start"}, {0});
}

MapVariant ParseInterfaceFile(const std::string& text, const std::string& name) {
    CheckInterfaceName(name);
    const std::string ifaceLine = "iface " + name + " inet";
    MapVariant updates;
    const auto take = [&](const std::string& line, const std::string& word, const std::string& column) {
        const std::string address = NormalizeIpv4(Trim(line.substr(line.find(word) + word.size())));
        if (address.empty()) {
            LogSkipped("interface file of " + name, line);
        } else {
            updates[column] = address;
        }
    };
    for (const auto& line : SplitLines(text)) {
        // Lines are matched by substring, in this order: the iface line, then address lines other
        // than the pre-up MAC line (which also contains address), then netmask, then gateway. A
        // later line of one kind overwrites an earlier one.
        if (line.find(ifaceLine) != std::string::npos) {
            if (line.find("dhcp") != std::string::npos) {
                updates[kNetworkDhcp] = 1;
                break;  // nothing else of a DHCP interface is taken over
            }
            updates[kNetworkDhcp] = 0;
        } else if (line.find("address") != std::string::npos && line.find("pre-up") == std::string::npos) {
            take(line, "address", kNetworkIp);
        } else if (line.find("netmask") != std::string::npos) {
            take(line, "netmask", kNetworkMask);
        } else if (line.find("gateway") != std::string::npos) {
            take(line, "gateway", kNetworkGateway);
        }
    }
    return updates;
}

MapVariant ReadNetwork(const std::string& name) {
    const std::string path = InterfaceFilePath(name);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(PathMutex(path));
        text = ReadText(path);
    }
    MapVariant updates = ParseInterfaceFile(text, name);
    const auto dhcp = updates.find(kNetworkDhcp);
    // A DHCP interface comes back with only its dhcp flag. The MAC is read for a static interface,
    // and also for a file that states no iface line at all.
    if (dhcp != updates.end() && dhcp->second == Variant(1)) return updates;

    static const std::string kEther = "link/ether ";
    // An ip command that exits with a non-zero status throws here. Only the first link/ether line
    // is used, even when its value is bad; the MAC is the 17 characters after the keyword, the
    // length of aa:bb:cc:dd:ee:ff.
    for (const auto& line : SplitLines(vorn::ExecProgram({"ip", "link", "show", name}, {0}))) {
        const auto at = line.find(kEther);
        if (at == std::string::npos) continue;
        const std::string mac = NormalizeMac(line.substr(at + kEther.size(), 17));
        if (mac.empty()) {
            LogSkipped("ip link show " + name, line);
        } else {
            updates[kNetworkMac] = mac;
        }
        break;
    }
    return updates;
}

// ParseRouteLine sorts each line. Only Malformed lines are logged; NoRow lines are dropped without
// a log entry.
VectorVariant ParseRouteTable(const std::string& output, const std::string& name) {
    CheckInterfaceName(name);
    VectorVariant rows;
    for (const auto& line : SplitLines(output)) {
        MapVariant row;
        switch (ParseRouteLine(line, name, row)) {
            case RouteResult::Row:
                rows.emplace_back(std::move(row));
                break;
            case RouteResult::Malformed:
                LogSkipped("ip route show dev " + name, line);
                break;
            case RouteResult::NoRow:
                break;
        }
    }
    return rows;
}

// The name is checked here, before it is passed to ip, because ParseRouteTable checks it only
// after the command has already run.
VectorVariant ReadNetworkRoute(const std::string& name) {
    CheckInterfaceName(name);
    return ParseRouteTable(vorn::ExecProgram({"ip", "route", "show", "dev", name}, {0}), name);
}
