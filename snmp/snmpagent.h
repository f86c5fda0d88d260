#pragma once
// The agent: the SNMP engine with the MIB assembled on it, served by the
// "snmp" thread one request at a time. Every value of the enterprise MIB is
// fetched from helmd, so a request waits while a command is outstanding.

#include <future>
#include <memory>

#include "snmp/agentsettings.h"
#include "snmp/snmpengine.h"

namespace vorn {

class DBusSafeConnection;
class RootMib;
class SessionManager;

class SnmpAgent {
public:
    SnmpAgent(std::shared_ptr<DBusSafeConnection> connection, AgentSettings settings);
    ~SnmpAgent();
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;

    // On the thread that will serve requests: opens the port, builds the MIB
    // and announces the start (coldStart). Throws std::runtime_error when the
    // port cannot be opened.
    void Init();
    // Serves requests until `stop` is ready; an exception while serving one
    // is logged and the loop goes on.
    void RequestLoop(std::shared_future<void> stop);
    // Makes the loop notice a stop at once. Any thread.
    void Wake() noexcept;

private:
    // The MIB's groups, registered with the engine.
    void BuildMib();

    AgentSettings settings_;
    std::shared_ptr<DBusSafeConnection> connection_;
    std::shared_ptr<SessionManager> session_;
    std::unique_ptr<RootMib> mib_;
    std::unique_ptr<SnmpEngine> engine_;  // after the MIB: goes first
    WakeEvent wake_;
};

}  // namespace vorn
