/*
 * Builds the network interfaces table and the routes table from the network manager. Writes become
 * whole-interface changes or route additions and deletions. The interfaces table writes one column
 * as a unit: whichever row is written, SetCell sends all six values of that column. The routes
 * table derives from ItemListTable and supplies Fill, BuildRoute, AddItem and DeleteItem. It shows
 * an extra column while edit_.adding is set, and the group's .3.0 trigger calls OpenNewRow on it.
 */
#include "snmp/groups/networkmibgroup.h"

#include <syslog.h>

#include "common/constants.h"
#include "common/logging.h"

namespace vorn {

namespace {

// Indexed by row: rows 0 to 4 are sent as text and the DHCP row as an integer.
const std::string* const kInterfaceKeys[] = {&kNetworkName, &kNetworkIp,      &kNetworkMask,
                                             &kNetworkMac,  &kNetworkGateway, &kNetworkDhcp};
constexpr int kInterfaceRows = 6;
constexpr int kDhcpRow = 5;

// Keys for rows 0 to 5 only. Row 6 is the action row and has no key, so kRouteRows is one more
// than the length of this array.
const std::string* const kRouteKeys[] = {&kNetworkRouteId, &kNetworkName,    &kNetworkIp,
                                         &kNetworkMask,    &kNetworkGateway, &kNetworkMetric};
constexpr int kRouteRows = 7;
constexpr int kRouteIdRow = 0;
constexpr int kMetricRow = 5;
constexpr int kActionRow = 6;

}  // namespace

InterfacesMibTable::InterfacesMibTable(const std::string& oid, std::shared_ptr<NetworkManager> manager)
    : IMibTable(oid), manager_(std::move(manager)) {}

void InterfacesMibTable::Fill() {
    Clear();
    const MapVariant values = manager_->getValues(Variant());
    const VectorVariant& interfaces = values.at(kNetworkInterfaceList).get<VectorVariant>();
    // An empty interface list leaves the table with no columns and no rows.
    if (interfaces.empty()) return;
    for (size_t i = 0; i < interfaces.size(); ++i) add_col(MibAccess::kReadWrite);
    for (int row = 0; row < kInterfaceRows; ++row) add_row();
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const MapVariant& entry = interfaces[i].get<MapVariant>();
        for (int row = 0; row < kInterfaceRows; ++row) {
            GetCell(static_cast<int>(i), row)
                ->set_value_and_access(entry.at(*kInterfaceKeys[row]), row,
                                       row == 0 ? MibAccess::kReadOnly : MibAccess::kReadWrite);
        }
    }
}

// The row number is ignored because the whole column is sent.
int InterfacesMibTable::SetCell(int column, int) {
    try {
        MapVariant values;
        // The name from row 0 is sent as text along with the address, mask, MAC and gateway.
        for (int row = 0; row < kDhcpRow; ++row) values[*kInterfaceKeys[row]] = TextAt(column, row);
        values[kNetworkDhcp] = IntegerAt(column, kDhcpRow);
        manager_->changeValue(values);
        return kNoError;
    } catch (const FindException& error) {
        LogEvent(LOG_ERR, SOURCE_SNMP, DBUS_SEND_METHOD, error.what());
        return kBadValue;
    } catch (...) {
        return kBadValue;
    }
}

RouteMibTable::RouteMibTable(const std::string& oid, std::shared_ptr<NetworkManager> manager,
                             std::chrono::steady_clock::duration editTimeout)
    : ItemListTable(oid, kActionRow, editTimeout), manager_(std::move(manager)) {}

void RouteMibTable::Fill() {
    Clear();
    const VectorVariant routes = manager_->GetAllRoutes();
    const int count = static_cast<int>(routes.size());
    for (int i = 0; i < count; ++i) add_col(MibAccess::kReadWrite);
    // The pending new route always takes the last column, whose index equals count.
    if (edit_.adding) add_col(MibAccess::kReadWrite);
    // Rows are added only when at least one column exists.
    if (count == 0 && !edit_.adding) return;
    for (int row = 0; row < kRouteRows; ++row) add_row();
    for (int i = 0; i < count; ++i) {
        const MapVariant& route = routes[i].get<MapVariant>();
        for (int row = 0; row < kActionRow; ++row) {
            GetCell(i, row)->set_value_and_access(route.at(*kRouteKeys[row]), row, MibAccess::kReadOnly);
        }
        // Existing routes show 0 in the action row, and only that row is writable.
        GetCell(i, kActionRow)->set_value_and_access(0LL, kActionRow, MibAccess::kReadWrite);
    }
    if (edit_.adding) {
        edit_.pendingColumn = count;
        // The new column holds id -1, empty texts for interface, address, mask and gateway, metric
        // 0 and action 1. Every cell except the id is writable.
        GetCell(count, kRouteIdRow)->set_value_and_access(-1LL, kRouteIdRow, MibAccess::kReadOnly);
        for (int row = 1; row < kMetricRow; ++row) {
            GetCell(count, row)->set_value_and_access(std::string(), row, MibAccess::kReadWrite);
        }
        GetCell(count, kMetricRow)->set_value_and_access(0LL, kMetricRow, MibAccess::kReadWrite);
        GetCell(count, kActionRow)->set_value_and_access(1LL, kActionRow, MibAccess::kReadWrite);
    }
}

MapVariant RouteMibTable::BuildRoute(int column) {
    MapVariant route;
    // Rows 1 to 4 go in as text and the metric as an integer. No id is included.
    for (int row = 1; row < kMetricRow; ++row) route[*kRouteKeys[row]] = TextAt(column, row);
    route[kNetworkMetric] = IntegerAt(column, kMetricRow);
    return route;
}

void RouteMibTable::AddItem(int column) { manager_->AddRoute(BuildRoute(column)); }

void RouteMibTable::DeleteItem(int column) {
    // Deletes the route by the id shown in row 0 of the column.
    manager_->DeleteRoute(IntegerAt(column, kRouteIdRow));
}

NetworkMibGroup::NetworkMibGroup(const std::string& oid, std::shared_ptr<NetworkManager> manager,
                                 std::chrono::steady_clock::duration editTimeout)
    : IMibGroup(oid), manager_(std::move(manager)) {
    Add<InterfacesMibTable>(oid + ".1", manager_);
    routes_ = Add<RouteMibTable>(oid + ".2", manager_, editTimeout);
    // Opens the new-route column in the routes table kept in routes_.
    AddTriggerLeaf(".3.0", [this] { routes_->OpenNewRow(); });
}

}  // namespace vorn
