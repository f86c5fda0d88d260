#pragma once
// Test helper: a client of the daemons on the test's bus, calling them as
// another daemon would.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/testing/wait.h"

class BusClient {
public:
    BusClient() { connection_.Connect(); }

    // A call that must be answered waits as long as any event: the kit's margin.
    static constexpr int kAnswerMs = static_cast<int>(std::chrono::milliseconds(kEventMargin).count());

    // The reply's Variant of `member` on the command interface of
    // `destination`; the empty Variant when no reply came (LastError() says why).
    Variant Call(const std::string& destination, const std::string& member, const Variant& body = MapVariant{},
                 int timeoutMs = kAnswerMs) {
        BusMessage call;
        if (!call.NewMethodCall(destination, kObjectPath, kCommandInterface, member)) return Variant();
        AppendVariant(body, call);
        ReplyMessage reply = connection_.CallBlocking(call, timeoutMs);
        if (!reply.IsValid()) {
            lastError_ = connection_.GetLastError();
            return Variant();
        }
        return ReadVariant(reply);
    }
    const std::string& LastError() const { return lastError_; }
    BusConnection& Connection() { return connection_; }

    // Sends a call without waiting for its answer: calls posted by one client
    // reach their daemon in posting order, and its answers come back in the
    // order it sent them. The call's serial; 0 when it was not sent.
    dbus_uint32_t Post(const std::string& destination, const std::string& member, const Variant& body = MapVariant{}) {
        BusMessage call;
        if (!call.NewMethodCall(destination, kObjectPath, kCommandInterface, member)) return 0;
        AppendVariant(body, call);
        dbus_uint32_t serial = 0;
        if (!connection_.IsConnected() || !dbus_connection_send(connection_.Raw(), call.Raw(), &serial)) return 0;
        dbus_connection_flush(connection_.Raw());
        return serial;
    }
    // The answer to a posted call once it came, without waiting (the empty
    // Variant for an error reply); nothing before. What came before it was read.
    std::optional<Variant> AnswerTo(dbus_uint32_t serial) {
        connection_.Wait(0);
        for (ReplyMessage message = connection_.PopMessage(); message.IsValid(); message = connection_.PopMessage()) {
            const int type = dbus_message_get_type(message.Raw());
            if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                answers_[dbus_message_get_reply_serial(message.Raw())] = ReadVariant(message);
            } else if (type == DBUS_MESSAGE_TYPE_ERROR) {
                answers_[dbus_message_get_reply_serial(message.Raw())] = Variant();
            }
        }
        const auto found = answers_.find(serial);
        if (found == answers_.end()) return std::nullopt;
        return found->second;
    }

private:
    BusConnection connection_;
    std::string lastError_;
    std::map<dbus_uint32_t, Variant> answers_;  // of posted calls, by serial
};
