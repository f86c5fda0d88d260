// Network interfaces and routes.
//
// An interface name is taken only when the interface catalog has it and
// config.db holds its row; nothing else of a request reaches a command line,
// a file name or a statement. Addresses are normalised and checked before
// anything is stored or run.

#include "control/control_network.h"

#include <syslog.h>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/network.h"
#include "common/program_exec.h"
#include "control/control_defaults.h"
#include "control/source_settings.h"

namespace {

constexpr long long kRestartSeconds = 150;

// Refuses a name that is not a catalogued interface with a row in config.db.
template <typename Handle>
void CheckInterfaceRow(Handle& database, const std::string& name, const std::string& where) {
    CheckInterfaceName(name);
    if (database->GetCommandSize(kNetworkInterfaceList, {WhereEqual(kNetworkName, name)}, kDatabaseTimeout) == 0) {
        RefuseArgument(kNetworkName, where);
    }
}

// The address text of the request's `key`, normalised; refused when malformed.
std::string CheckedAddress(const std::string& key, const std::string& text, const std::string& where) {
    const std::string address = NormalizeIpv4(text);
    if (address.empty()) RefuseArgument(key, where);
    return address;
}

bool SameRoute(const Variant& a, const Variant& b, const std::string& where) {
    for (const std::string* key : {&kNetworkIp, &kNetworkMask, &kNetworkGateway}) {
        if (GetStringField(*key, a, where) != GetStringField(*key, b, where)) return false;
    }
    return GetInt64Field(kNetworkMetric, a, 0, kMaxId, where) == GetInt64Field(kNetworkMetric, b, 0, kMaxId, where);
}

// True while the kernel's table of the route's interface holds the route.
bool KernelHasRoute(const Variant& route) {
    const std::string where = WHERE;
    for (const Variant& present : ReadNetworkRoute(GetStringField(kNetworkName, route, where))) {
        if (SameRoute(present, route, where)) return true;
    }
    return false;
}

}  // namespace

Variant NetworkPart::GetNetworkInterfaceList(const Variant&) {
    return ListTable(kNetworkInterfaceList, kNetworkInterfaceList);
}

Variant NetworkPart::GetNetworkRouteList(const Variant& request) {
    const std::string where = WHERE;
    const std::string name = GetStringField(kNetworkName, request, where);
    CheckInterfaceName(name);
    Variant rows;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        rows = database->GetCommand(kNetworkRouteList,
                                    {kNetworkIp, kNetworkMask, kNetworkGateway, kNetworkMetric, kNetworkRouteId},
                                    {WhereEqual(kNetworkName, name)}, 0, kDatabaseTimeout);
    }
    VectorVariant list;
    AppendVectorVariant(list, rows);
    list.emplace_back(kNetworkRouteList);
    return list;
}

Variant NetworkPart::AddNetworkRoute(const Variant& request) {
    const std::string where = WHERE;
    const std::string name = GetStringField(kNetworkName, request, where);
    const std::string ip = GetStringField(kNetworkIp, request, where);
    const std::string mask = GetStringField(kNetworkMask, request, where);
    const std::string gateway = GetStringField(kNetworkGateway, request, where);
    const long long metric = GetInt64Field(kNetworkMetric, request, 0, kMaxId, where);
    const MapVariant route{{kNetworkName, name},
                           {kNetworkIp, CheckedAddress(kNetworkIp, ip, where)},
                           {kNetworkMask, CheckedAddress(kNetworkMask, mask, where)},
                           {kNetworkGateway, CheckedAddress(kNetworkGateway, gateway, where)},
                           {kNetworkMetric, metric}};
    if (!IsContiguousNetmask(route.at(kNetworkMask).get<std::string>())) RefuseArgument(kNetworkMask, where);

    auto database = MakeLockDatabaseTransaction(kConfigDatabasePath);
    CheckInterfaceRow(database, name, where);
    database->AddCommand(kNetworkRouteList, route, kDatabaseTimeout);
    vorn::ExecProgram(RouteAddArguments(route), {0});
    try {
        WriteNetworkRoute(route);
        database->Commit();
    } catch (...) {
        // The row goes with the transaction; the kernel's route goes too, so
        // that the three places stay alike.
        try {
            vorn::ExecProgram(RouteDeleteArguments(route), {0});
        } catch (...) {
            ExceptionHandler(true);
        }
        throw;
    }
    return Variant();
}

Variant NetworkPart::DeleteNetworkRoute(const Variant& request) {
    const std::string where = WHERE;
    const long long id = GetInt64Field(kNetworkRouteId, request, 0, kMaxId, where);

    auto database = MakeLockDatabaseTransaction(kConfigDatabasePath);
    if (!database->CheckId(kNetworkRouteList, kNetworkRouteId, std::to_string(id), kDatabaseTimeout)) {
        RefuseArgument(kNetworkRouteId, where);
    }
    const Variant route =
        database->GetCommand(kNetworkRouteList, {}, {WhereEqual(kNetworkRouteId, id)}, 1, kDatabaseTimeout);
    const std::vector<std::string> command = RouteDeleteArguments(route);
    // The kernel first: when it refuses while it still has the route, the
    // file and the row stay as they are. A route the kernel lost (the
    // interface went down, someone removed it) is still taken out of the
    // file and the table.
    try {
        vorn::ExecProgram(command, {0});
    } catch (const ThrowType&) {
        if (KernelHasRoute(route)) throw;
        LogEvent(LOG_WARNING, SOURCE_BUSINESS, OK, "route already gone from the kernel: " + vorn::CommandText(command));
    }
    RemoveNetworkRoute(route);
    database->DeleteCommand(kNetworkRouteList, std::to_string(id), kDatabaseTimeout);
    database->Commit();
    return Variant();
}

Variant NetworkPart::SetNetworkInterface(const Variant& request) {
    const std::string where = WHERE;
    const std::string name = GetStringField(kNetworkName, request, where);
    const std::string macText = GetStringField(kNetworkMac, request, where);
    const long long dhcp = GetInt64Field(kNetworkDhcp, request, 0, 1, where);
    CheckInterfaceName(name);

    const std::string mac = NormalizeMac(macText);
    if (!IsUnicastMac(mac)) RefuseArgument(kNetworkMac, where);
    MapVariant settings{{kNetworkMac, mac}, {kNetworkDhcp, dhcp}};
    if (dhcp == 0) {
        const std::string ipText = GetStringField(kNetworkIp, request, where);
        const std::string maskText = GetStringField(kNetworkMask, request, where);
        const std::string gatewayText = GetStringField(kNetworkGateway, request, where);
        const std::string ip = CheckedAddress(kNetworkIp, ipText, where);
        const std::string mask = CheckedAddress(kNetworkMask, maskText, where);
        if (!IsContiguousNetmask(mask)) RefuseArgument(kNetworkMask, where);
        const std::string gateway = CheckedAddress(kNetworkGateway, gatewayText, where);
        if (!IsInSubnet(gateway, ip, mask)) RefuseArgument(kNetworkGateway, where);
        settings.emplace(kNetworkIp, ip);
        settings.emplace(kNetworkMask, mask);
        settings.emplace(kNetworkGateway, gateway);
    }
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        CheckInterfaceRow(database, name, where);
        database->SetCommand(kNetworkInterfaceList, name, settings, kDatabaseTimeout);
    }
    Defer([this, name] {
        try {
            InternalNetworkHandler(MapVariant{{kNetworkName, name}});
        } catch (...) {
            ExceptionHandler(true);
        }
    });
    return MapVariant{{kRestartTime, kRestartSeconds}};
}

// Applies the interface settings that "set_network_interface" stored; its
// client has had its answer already. When the apply fails the daemons are not
// restarted, so recording is handed back to the media daemon rather than
// left stopped.
void NetworkPart::InternalNetworkHandler(const Variant& request) {
    const std::string name = GetStringField(kNetworkName, request, WHERE);
    StopRecordingAndPlayback(*this, false);
    try {
        ApplyNetwork(name, true);
    } catch (...) {
        ResumeRecording(*this);
        throw;
    }
    SendSignal(kRestartAllModulesMember, Variant());
}
