/*
 * Caches the interface list reply in cache_, with refresh_ marking when it is fresh. Interface and
 * route changes expire refresh_, so the next GetCachedValues call asks again. GetAllRoutes asks
 * for the routes of each interface name in the cached list.
 */
#include "snmp/managers/networkmanager.h"

#include "common/constants.h"

namespace vorn {

MapVariant NetworkManager::getValues(const Variant&) {
    // The whole reply is stored and returned unchanged.
    cache_ = Commands().Send("get_network_interface_list");
    refresh_.Touch();
    return cache_;
}

void NetworkManager::changeValue(const MapVariant& values) {
    // The station's values are passed through as given.
    Commands().Send("set_network_interface", values);
    refresh_.Expire();
}

MapVariant NetworkManager::GetCachedValues() { return IsExpired() ? getValues(Variant()) : cache_; }

VectorVariant NetworkManager::GetRoutes(const Variant& name) {
    // at() throws if the reply has no route list.
    return Commands().Send("get_network_route_list", MapVariant{{kNetworkName, name}}).at(kNetworkRouteList).get<VectorVariant>();
}

VectorVariant NetworkManager::GetAllRoutes() {
    return CollectTagged(GetCachedValues(), kNetworkInterfaceList, kNetworkName,
                         [this](const Variant& name) { return GetRoutes(name); });
}

void NetworkManager::AddRoute(MapVariant route) {
    Commands().Send("add_network_route", std::move(route));
    refresh_.Expire();
}

void NetworkManager::DeleteRoute(long long id) {
    Commands().Send("delete_network_route", MapVariant{{kNetworkRouteId, id}});
    refresh_.Expire();
}

}  // namespace vorn
