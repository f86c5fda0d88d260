/*
 * Builds the single SnmpModule of the process, connects its command connection to helmd through
 * the skeleton's CallModule, and runs the SNMP agent on a thread of its own. Start blocks until
 * that thread's Init has either finished or thrown. Finish wakes the agent and joins the thread.
 */
#include "snmp/agentd.h"

#include <future>

#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/errors.h"

namespace vorn {

SnmpModule& SnmpModule::Instance() {
    // A function-local static, so it is built on the first call and the language makes that first
    // build thread-safe.
    static SnmpModule module;
    return module;
}

SnmpModule::SnmpModule()
    : BusModule(ModuleIdentity{kAgentdModule, SOURCE_SNMP}),
      connection_(std::make_shared<DBusSafeConnection>(
          [this](const Variant& request, std::chrono::milliseconds timeout, std::string& error) {
              // The lambda only captures this. connection_ is declared before agent_, so it is
              // already built when agent_ receives it.
              return CallHelmd(request, timeout, error);
          })),
      agent_(connection_, AgentSettings::FromEnvironment()) {}

std::optional<Variant> SnmpModule::CallHelmd(const Variant& request, std::chrono::milliseconds timeout,
                                             std::string& error) {
    Variant reply = CallModule(kHelmdBusName, kCommand, request, static_cast<int>(timeout.count()));
    // The skeleton's own answer when helmd gave none names helmd's member first;
    // a reply of helmd never does.
    const std::string unanswered = kHelmdBusName + " " + kCommand + " ";
    const Variant code = GetFieldOr(kReturnCode, reply, Variant());
    const Variant message = GetFieldOr(kReturnMessage, reply, Variant());
    // A message of helmd's bus name, a space, the command member and a space, followed by "timed
    // out", leaves "timed out" in error and gives no reply.
    if ((code == Variant(DBUS_GET_METHOD) || code == Variant(UNKNOWN)) && message.is<std::string>() &&
        message.get<std::string>().rfind(unanswered, 0) == 0) {
        error = message.get<std::string>().substr(unanswered.size());
        return std::nullopt;
    }
    return reply;
}

void SnmpModule::Start() {
    std::promise<void> opened;
    std::future<void> outcome = opened.get_future();
    // opened lives on Start's stack. The thread uses it only up to set_value or set_exception, and
    // outcome.get() waits for one of them.
    snmpThread_ = StartThread("snmp", [this, &opened, stop = StopFuture()] {
        try {
            agent_.Init();
            opened.set_value();
        } catch (...) {
            opened.set_exception(std::current_exception());
            return;
        }
        // Reached only after a successful Init. A failed Init ends the thread at once, which
        // leaves it joinable for Finish.
        agent_.RequestLoop(stop);
    });
    outcome.get();  // rethrows a failure of Init; Finish() then joins the thread
}

void SnmpModule::Finish() {
    // Woken before the join, so that the join is not left waiting on a RequestLoop that is still
    // running.
    agent_.Wake();
    if (snmpThread_.joinable()) snmpThread_.join();
}

}  // namespace vorn
