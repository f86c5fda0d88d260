#pragma once
// agentd's module: one per process. The "dbus" thread serves the module's
// methods and sends the heartbeat; the "snmp" thread opens the SNMP port and
// serves every SNMP request, reaching helmd through the command client.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/dbus/bus_connection.h"
#include "snmp/agentsettings.h"
#include "snmp/dbussafeconnection.h"
#include "snmp/snmpagent.h"

class BusMessage;
class ReplyMessage;

namespace vorn {

class SnmpModule {
public:
    static SnmpModule& Instance();
    SnmpModule(const SnmpModule&) = delete;
    SnmpModule& operator=(const SnmpModule&) = delete;

    // Runs until Stop(); 0 after a clean stop. Throws when the bus name or
    // the SNMP port cannot be taken.
    int Run();
    // Any thread, any number of times.
    void Stop();

    BusMessage& DBusInfo(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusExit(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusInitialization(ReplyMessage& call, BusMessage& reply);

private:
    SnmpModule();
    void DBusThreadFunc(std::shared_future<void> stop);
    void SendModuleAlive();
    // One command to helmd on the command connection.
    std::optional<Variant> CallHelmd(const Variant& request, std::chrono::milliseconds timeout, std::string& error);

    BusConnection bus_;
    std::mutex commandBusMutex_;
    BusConnection commandBus_;
    std::shared_ptr<DBusSafeConnection> connection_;
    SnmpAgent agent_;
    std::promise<void> stopPromise_;
    std::shared_future<void> stop_;
    std::once_flag stopOnce_;
    std::atomic<bool> started_{false};
};

}  // namespace vorn
