#pragma once
// agentd's module: one per process. The skeleton's "dbus" thread serves the
// standard members and sends the heartbeat; the "snmp" thread opens the
// SNMP port and serves every SNMP request, reaching helmd through the
// command client, which calls helmd's "command" through the skeleton.

#include <memory>
#include <optional>
#include <thread>

#include "common/daemon/bus_module.h"
#include "snmp/dbussafeconnection.h"
#include "snmp/snmpagent.h"

namespace vorn {

class SnmpModule : public BusModule {
public:
    static SnmpModule& Instance();

protected:
    // Starts the "snmp" thread and waits until it has opened the SNMP port and
    // built the MIB; throws when it could not.
    void Start() override;
    // Ends and joins the "snmp" thread.
    void Finish() override;

private:
    SnmpModule();
    // One command to helmd; none when helmd did not answer.
    std::optional<Variant> CallHelmd(const Variant& request, std::chrono::milliseconds timeout, std::string& error);

    std::shared_ptr<DBusSafeConnection> connection_;
    SnmpAgent agent_;
    std::thread snmpThread_;
};

}  // namespace vorn
