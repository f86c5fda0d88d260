#include "common/dbus/dbus_dispatch.h"

#include "common/errors.h"

namespace dbus_detail {

void HandleSignalFailure() noexcept {
    try {
        ExceptionHandler(true);
    } catch (...) {
        // ExceptionHandler does not throw; nothing may leave a dispatch.
    }
}

void HandleMethodFailure(BusMessage& reply) noexcept {
    try {
        const ThrowType triple = ExceptionHandler(true);
        AppendVariant(std::get<1>(triple), reply);
    } catch (...) {
        // Only an allocation failure can land here; the reply goes out as it is.
    }
}

bool AnswerUnknownMethod(BusConnection& connection, const ReplyMessage& call) {
    const std::string text = "No such method '" + call.GetMember() + "' in interface '" + call.GetInterface() +
                             "' at object path '" + call.GetPath() + "'";
    return connection.SendError(call, DBUS_ERROR_UNKNOWN_METHOD, text) == 0;
}

}  // namespace dbus_detail
