/*
 * Builds the engine, registers the MIB on it and serves requests on the calling thread until
 * stopped. Init must run before RequestLoop, since the loop polls engine_.
 */
#include "snmp/snmpagent.h"

#include <chrono>

#include "common/errors.h"
#include "snmp/dbussafeconnection.h"
#include "snmp/rootmib.h"
#include "snmp/sessionmanager.h"

namespace vorn {

namespace {
constexpr std::chrono::milliseconds kReceiveWait{1000};
}  // namespace

SnmpAgent::SnmpAgent(std::shared_ptr<DBusSafeConnection> connection, AgentSettings settings)
    : settings_(std::move(settings)),
      connection_(std::move(connection)),
      session_(std::make_shared<SessionManager>(connection_, settings_.sessionIdle)) {}

SnmpAgent::~SnmpAgent() = default;

void SnmpAgent::BuildMib() {
    mib_ = std::make_unique<RootMib>(connection_, session_, settings_.editTimeout);
    for (MibEntry* entry : mib_->Entries()) engine_->Register(*entry);
}

void SnmpAgent::Init() {
    // The engine must exist first: BuildMib registers every entry with engine_.
    engine_ = std::make_unique<SnmpEngine>(settings_.engine);
    BuildMib();
    engine_->SendColdStart();
}

void SnmpAgent::RequestLoop(std::shared_future<void> stop) {
    // A zero wait only tests the future, so the loop never blocks on it.
    while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        try {
            // Poll waits at most kReceiveWait, so a stop is noticed within about a second even
            // without Wake.
            engine_->Poll(kReceiveWait, wake_);
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

void SnmpAgent::Wake() noexcept { wake_.Set(); }

}  // namespace vorn
