/*
 * Serializes every transport call under one mutex. A missing reply becomes a DBUS_GET_RESPONSE
 * error whose message is the request's text followed by the reason.
 */
#include "webapi/command_forwarder.h"

#include "common/errors.h"
#include "common/upload.h"

namespace vorn {

Variant CommandForwarder::Forward(const Variant& request) {
    std::lock_guard<std::mutex> lock(inFlight_);
    std::string error;
    std::optional<Variant> reply = transport_(request, timeout_, error);
    if (reply) return std::move(*reply);
    return ErrorDetails(DBUS_GET_RESPONSE, EchoedRequestText(request) + error);
}

}  // namespace vorn
