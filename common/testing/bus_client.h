#pragma once
// Test helper: a client of the daemons on the test's bus, calling them as
// another daemon would.

#include <chrono>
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

private:
    BusConnection connection_;
    std::string lastError_;
};
