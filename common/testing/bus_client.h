#pragma once
// Test helper: a client of the daemons on the test's bus, calling them as
// another daemon would.

#include <string>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"

class BusClient {
public:
    BusClient() { connection_.Connect(); }

    // The reply's Variant of `member` on the command interface of
    // `destination`; the empty Variant when no reply came (LastError() says why).
    Variant Call(const std::string& destination, const std::string& member, const Variant& body = MapVariant{},
                 int timeoutMs = 10000) {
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

private:
    BusConnection connection_;
    std::string lastError_;
};
