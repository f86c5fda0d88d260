// agentd: the SNMP agent.
#include "common/daemon/daemon_frame.h"
#include "snmp/agentd.h"

// Runs the agent singleton under RunDaemon, passing it separate start and stop callbacks.
int main() {
    return RunDaemon(
        SOURCE_SNMP, [] { return vorn::SnmpModule::Instance().Run(); }, [] { vorn::SnmpModule::Instance().Stop(); });
}
