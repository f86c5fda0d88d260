// Network interfaces and routes.

#include "control/control_network.h"

#include "common/constants.h"
#include "common/errors.h"
#include "control/control_defaults.h"
#include "control/pending.h"

VORN_PENDING_COMMAND(NetworkPart, GetNetworkInterfaceList)
VORN_PENDING_COMMAND(NetworkPart, GetNetworkRouteList)
VORN_PENDING_COMMAND(NetworkPart, AddNetworkRoute)
VORN_PENDING_COMMAND(NetworkPart, DeleteNetworkRoute)
VORN_PENDING_COMMAND(NetworkPart, SetNetworkInterface)

// Applies the interface settings that "set_network_interface" stored; its
// client has had its answer already. A failure is logged by the D-Bus
// thread's guard.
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
