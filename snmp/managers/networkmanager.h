#pragma once
// The network group's link to helmd: the interface list (cached 5 s, shared
// by the interfaces and routes tables), each interface's routes, and the
// interface and route changes.

#include "snmp/mib/imanager.h"

namespace vorn {

class NetworkManager : public IManager {
public:
    using IManager::IManager;

    // "get_network_interface_list".
    MapVariant getValues(const Variant& unused) override;
    // "set_network_interface" with the interface's six values.
    void changeValue(const MapVariant& values) override;
    bool IsExpired() override { return refresh_.IsExpired(); }

    MapVariant GetCachedValues();
    // "network_route_list" of one interface.
    VectorVariant GetRoutes(const Variant& name);
    // The routes of every interface, each with its "network_name".
    VectorVariant GetAllRoutes();
    void AddRoute(MapVariant route);
    void DeleteRoute(long long id);

private:
    MapVariant cache_;
    RefreshClock refresh_;
};

}  // namespace vorn
