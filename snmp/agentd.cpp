#include "snmp/agentd.h"

#include <pthread.h>
#include <syslog.h>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/dbus/dbus_dispatch.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/logging.h"

namespace vorn {

namespace {
constexpr int kLoopWaitMs = 1000;
}  // namespace

SnmpModule& SnmpModule::Instance() {
    static SnmpModule module;
    return module;
}

SnmpModule::SnmpModule()
    : connection_(std::make_shared<DBusSafeConnection>(
          [this](const Variant& request, std::chrono::milliseconds timeout, std::string& error) {
              return CallHelmd(request, timeout, error);
          })),
      agent_(connection_, AgentSettings::FromEnvironment()),
      stop_(stopPromise_.get_future().share()) {
    bus_.Connect();
    commandBus_.Connect();
    if (bus_.RequestName(kAgentdBusName) != 0) {
        ThrowError(SOURCE_SNMP, ErrorDetails(DBUS_INIT, bus_.GetLastError()), WHERE);
    }
}

std::optional<Variant> SnmpModule::CallHelmd(const Variant& request, std::chrono::milliseconds timeout,
                                             std::string& error) {
    std::lock_guard<std::mutex> lock(commandBusMutex_);
    BusMessage call;
    if (!call.NewMethodCall(kHelmdBusName, kObjectPath, kCommandInterface, kCommand)) {
        error = commandBus_.GetLastError();
        return std::nullopt;
    }
    AppendVariant(request, call);
    ReplyMessage reply = commandBus_.CallBlocking(call, static_cast<int>(timeout.count()));
    if (!reply.IsValid()) {
        error = commandBus_.GetLastError();
        return std::nullopt;
    }
    return ReadVariant(reply);
}

int SnmpModule::Run() {
    std::thread dbus([this] { DBusThreadFunc(stop_); });
    try {
        std::promise<void> opened;
        std::future<void> openedFuture = opened.get_future();
        std::thread snmp([this, &opened] {
            try {
                agent_.Init();
                opened.set_value();
            } catch (...) {
                opened.set_exception(std::current_exception());
                return;
            }
            agent_.RequestLoop(stop_);
        });
        try {
            openedFuture.get();
        } catch (...) {
            snmp.join();
            throw;
        }
        started_ = true;
        LogEvent(LOG_NOTICE, SOURCE_SNMP, OK_MODULE_STARTED, MakeModuleInfo(kAgentdModule));
        snmp.join();
    } catch (...) {
        Stop();
        dbus.join();
        throw;
    }
    dbus.join();
    return 0;
}

void SnmpModule::Stop() {
    std::call_once(stopOnce_, [this] { stopPromise_.set_value(); });
    agent_.Wake();
    bus_.Wake();
}

void SnmpModule::SendModuleAlive() {
    BusMessage signal;
    if (!signal.NewSignal(kObjectPath, kWatchdogInterface, kModuleAliveMember)) {
        LogEvent(LOG_ERR, SOURCE_SNMP, DBUS_SEND_SIGNAL, "module_alive " + bus_.GetLastError());
        return;
    }
    AppendVariant(MapVariant{{kModuleName, kAgentdModule}}, signal);
    if (bus_.SendSignal(signal) != 0) {
        LogEvent(LOG_ERR, SOURCE_SNMP, DBUS_SEND_SIGNAL, "module_alive " + bus_.GetLastError());
    }
}

void SnmpModule::DBusThreadFunc(std::shared_future<void> stop) {
    const SignalHandlerMap<SnmpModule> signals;
    const MethodHandlerMap<SnmpModule> methods{
        {{kCommandInterface, kInfoMember}, &SnmpModule::DBusInfo},
        {{kCommandInterface, kExitMember}, &SnmpModule::DBusExit},
        {{kCommandInterface, kInitializationMember}, &SnmpModule::DBusInitialization},
    };
    pthread_setname_np(pthread_self(), "dbus");
    while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        try {
            SendModuleAlive();
            bus_.Wait(kLoopWaitMs);
            for (ReplyMessage message = bus_.PopMessage(); message.IsValid(); message = bus_.PopMessage()) {
                SendModuleAlive();
                if (DBusServeMessage(this, bus_, message, signals, methods) == DBusServeResult::kSendFailed) {
                    ThrowError(SOURCE_SNMP, ErrorDetails(DBUS_SEND_METHOD, bus_.GetLastError()), WHERE);
                }
            }
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

BusMessage& SnmpModule::DBusInfo(ReplyMessage&, BusMessage& reply) {
    AppendVariant(ErrorDetails(OK, MakeModuleInfo(kAgentdModule)), reply);
    return reply;
}

BusMessage& SnmpModule::DBusExit(ReplyMessage&, BusMessage& reply) {
    Stop();
    AppendVariant(ErrorDetails(OK), reply);
    return reply;
}

BusMessage& SnmpModule::DBusInitialization(ReplyMessage&, BusMessage& reply) {
    AppendVariant(ErrorDetails(started_ ? OK : UNKNOWN, kAgentdBusName), reply);
    return reply;
}

}  // namespace vorn
