#pragma once
// Handler tables of a daemon's module class and the functions that run the
// handler of a received message. Each daemon builds its two tables before
// its D-Bus loop; the loop reads like this:
//
//   const SignalHandlerMap<Helmd> signals{{{kTimerInterface, "timer_start"}, &Helmd::StartTimer}};
//   const MethodHandlerMap<Helmd> methods{{{kCommandInterface, kInfoMember}, &Helmd::DBusInfo}};
//   while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
//       try {
//           connection.Wait(1000);
//           for (ReplyMessage message = connection.PopMessage(); message.IsValid();
//                message = connection.PopMessage()) {
//               if (DBusServeMessage(this, connection, message, signals, methods) == DBusServeResult::kSendFailed)
//                   ThrowError(SOURCE_BUSINESS, ErrorDetails(DBUS_SEND_METHOD, connection.GetLastError()), WHERE);
//           }
//       } catch (...) {
//           ExceptionHandler(true);
//       }
//   }

#include <map>
#include <string>
#include <utility>

#include "common/dbus/bus_connection.h"
#include "common/dbus/bus_message.h"
#include "common/dbus/dbus_wire.h"

using DBusHandlerKey = std::pair<std::string, std::string>;  // (interface, member)

// bool Module::Handler(ReplyMessage& signal)
template <class Module>
using SignalHandlerMap = std::map<DBusHandlerKey, bool (Module::*)(ReplyMessage&)>;

// BusMessage& Module::Handler(ReplyMessage& call, BusMessage& reply): reads
// the call, appends its reply Variant to `reply` and returns it.
template <class Module>
using MethodHandlerMap = std::map<DBusHandlerKey, BusMessage& (Module::*)(ReplyMessage&, BusMessage&)>;

namespace dbus_detail {
// Inside a catch block: logs the exception in flight through
// ExceptionHandler(true). With a reply, appends the error details to it.
// Never throws.
void HandleSignalFailure() noexcept;
void HandleMethodFailure(BusMessage& reply) noexcept;
}  // namespace dbus_detail

// Runs the signal handler of `message`, if the table has one. True when a
// handler returned (whatever its result); a handler that throws is logged and
// the signal counts as not handled. Never throws.
template <class Module>
bool DBusDispatch(Module* module, ReplyMessage& message, const SignalHandlerMap<Module>& table) noexcept {
    for (const auto& [key, handler] : table) {
        if (!message.IsSignal(key.first, key.second)) continue;
        try {
            (module->*handler)(message);
            return true;
        } catch (...) {
            dbus_detail::HandleSignalFailure();
        }
    }
    return false;
}

// Runs the method handler of `message`, if the table has one, filling
// `reply`. True when a handler matched: a handler that throws is logged and
// its error details {"return_code"[, "return_message"]} are appended to
// `reply`, so the caller is still answered. Never throws.
template <class Module>
bool DBusDispatch(Module* module, ReplyMessage& message, BusMessage& reply,
                  const MethodHandlerMap<Module>& table) noexcept {
    for (const auto& [key, handler] : table) {
        if (!message.IsMethodCall(key.first, key.second)) continue;
        try {
            (module->*handler)(message, reply);
        } catch (...) {
            dbus_detail::HandleMethodFailure(reply);
        }
        return true;
    }
    return false;
}

enum class DBusServeResult {
    kSignal,         // a signal handler took it
    kMethod,         // a method handler ran and its reply was sent
    kUnknownMethod,  // a method call no handler serves: answered with UnknownMethod
    kIgnored,        // anything else (a signal nobody handles, a late reply)
    kSendFailed,     // the reply could not be created or sent; the D-Bus error is pending
};

namespace dbus_detail {
// Answers a call no handler serves with the standard UnknownMethod error, so
// that the caller does not wait out its whole time-out.
bool AnswerUnknownMethod(BusConnection& connection, const ReplyMessage& call);
}  // namespace dbus_detail

// One step of a daemon's D-Bus loop for one received message: the signal
// table first; otherwise a method return is prepared, the method table is
// tried and the return sent; a method call that nothing serves gets the
// UnknownMethod error. No handler's exception leaves it; kSendFailed is for the loop to report
// (DBUS_SEND_METHOD with the connection's error text).
template <class Module>
DBusServeResult DBusServeMessage(Module* module, BusConnection& connection, ReplyMessage& message,
                                 const SignalHandlerMap<Module>& signals, const MethodHandlerMap<Module>& methods) {
    if (!message.IsValid()) return DBusServeResult::kIgnored;
    if (DBusDispatch(module, message, signals)) return DBusServeResult::kSignal;
    if (dbus_message_get_type(message.Raw()) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBusServeResult::kIgnored;
    BusMessage reply;
    if (!reply.NewMethodReturn(message)) return DBusServeResult::kSendFailed;
    if (DBusDispatch(module, message, reply, methods)) {
        return connection.SendReply(reply) == 0 ? DBusServeResult::kMethod : DBusServeResult::kSendFailed;
    }
    return dbus_detail::AnswerUnknownMethod(connection, message) ? DBusServeResult::kUnknownMethod
                                                                 : DBusServeResult::kSendFailed;
}
