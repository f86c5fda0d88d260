/*
 * Wires webd's D-Bus module to its FastCGI gateway. Requests served by the FastCgiServer workers
 * go to the Gateway, which forwards commands through the CommandForwarder to CallHelmd, a D-Bus
 * call of helmd's command method.
 */
#include "webapi/webd.h"

#include "common/constants.h"

namespace vorn {

// Members are built in declaration order, so registry_ exists before gateway_ is given it.
FastCGI::FastCGI()
    : BusModule(ModuleIdentity{kWebdModule, SOURCE_FAST_CGI}),
      forwarder_([this](const Variant& request, std::chrono::milliseconds timeout, std::string& error) {
          return CallHelmd(request, timeout, error);
      }),
      gateway_([this](const Variant& request) { return ForwardCommand(request); }, registry_) {}

FastCGI::~FastCGI() = default;

Variant FastCGI::ForwardCommand(const Variant& request) { return forwarder_.Forward(request); }

std::optional<Variant> FastCGI::CallHelmd(const Variant& request, std::chrono::milliseconds timeout,
                                          std::string& error) {
    Variant reply = CallModule(kHelmdBusName, kCommand, request, static_cast<int>(timeout.count()));
    // helmd itself never answers DBUS_GET_METHOD: that is the skeleton's
    // answer for a call that got no reply, its text ending in the D-Bus error.
    const Variant code = GetFieldOr(kReturnCode, reply, Variant());
    // A DBUS_GET_METHOD code marks a call that got no reply. Its message loses the leading "<bus
    // name> command " prefix, leaving the D-Bus error text in error.
    if (code.IsInteger() && code.get<long long>() == DBUS_GET_METHOD) {
        const Variant text = GetFieldOr(kReturnMessage, reply, Variant(""));
        error = text.IsString() ? text.get<std::string>() : std::string();
        const std::string prefix = kHelmdBusName + " " + kCommand + " ";
        if (error.rfind(prefix, 0) == 0) error.erase(0, prefix.size());
        return std::nullopt;
    }
    return reply;
}

void FastCGI::Start() {
    server_ = std::make_unique<FastCgiServer>(ConfiguredFastCgiPort());
    server_->Start([this](HttpRequest& request, HttpOutput& out) { gateway_.Serve(request, out); });
}

void FastCGI::Finish() {
    // Finish may run without Start, in which case server_ was never made.
    if (!server_) return;
    server_->Stop();
    server_->Join();
}

}  // namespace vorn
