#pragma once
// The agent's settings, read once at start from the environment; each has
// the board's value as its default:
//   VORN_SNMP_LISTEN           where requests are received ("udp:0.0.0.0:161")
//   VORN_SNMP_COMMUNITY        the community of reads and writes ("quaxle")
//   VORN_SNMP_READ_COMMUNITY   a community for reads only (default: none besides the above)
//   VORN_SNMP_WRITE_COMMUNITY  the community of writes (default: VORN_SNMP_COMMUNITY)
//   VORN_SNMP_TRAP_SINK        a notification receiver, as "udp:<address>:<port>" (default: none)
//   VORN_SNMP_SESSION_IDLE     seconds after which an unused login is logged out (600; 0 never)
//   VORN_SNMP_EDIT_TIMEOUT     seconds after which an unsaved table edit is dropped (120)

#include <chrono>
#include <string>

#include "snmp/snmpengine.h"

namespace vorn {

struct AgentSettings {
    SnmpEngineSettings engine;
    std::chrono::seconds sessionIdle{600};
    std::chrono::seconds editTimeout{120};

    static AgentSettings FromEnvironment();
};

}  // namespace vorn
