#pragma once
// helmd's commands: network interfaces and routes.

#include "control/command_part.h"

class NetworkPart : public CommandPart {
public:
    using CommandPart::CommandPart;

    Variant GetNetworkInterfaceList(const Variant& request);
    Variant GetNetworkRouteList(const Variant& request);
    Variant AddNetworkRoute(const Variant& request);
    Variant DeleteNetworkRoute(const Variant& request);
    Variant SetNetworkInterface(const Variant& request);

    // Deferred after "set_network_interface": applies the stored settings of
    // the interface {"network_name"} and restarts the daemons.
    void InternalNetworkHandler(const Variant& request);
};
