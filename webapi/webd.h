#pragma once
// webd: the web API gateway. Its D-Bus side (name, heartbeat, "info",
// "exit", "initialization") is the shared daemon skeleton; it adds the
// FastCGI listener with its four workers, the forwarding of their commands
// to helmd and the download registry.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/daemon/bus_module.h"
#include "webapi/command_forwarder.h"
#include "webapi/export_registry.h"
#include "webapi/fastcgi_server.h"
#include "webapi/gateway.h"

namespace vorn {

class FastCGI : public BusModule {
public:
    FastCGI();
    ~FastCGI() override;

    // helmd's reply to one command, or the DBUS_GET_RESPONSE error map.
    Variant ForwardCommand(const Variant& request);

protected:
    // Takes the FastCGI port (SOCKET_INIT when it is in use) and starts the workers.
    void Start() override;
    // Stops accepting, lets the workers finish their requests and joins them.
    void Finish() override;

private:
    // One call of helmd's "command"; nothing when no reply came in time.
    std::optional<Variant> CallHelmd(const Variant& request, std::chrono::milliseconds timeout, std::string& error);

    ExportRegistry registry_;
    CommandForwarder forwarder_;
    Gateway gateway_;
    std::unique_ptr<FastCgiServer> server_;
};

}  // namespace vorn
