#pragma once
// The module of a small test daemon built the way every daemon of the system
// is: a module class with D-Bus handler tables and a loop that owns its
// connection. It answers "echo" with the body it received and has handlers
// that fail in each way a real handler can.

#include <atomic>
#include <future>

#include "common/dbus/dbus_dispatch.h"

inline constexpr const char* kEchoBusName = "com.quorsel.busecho";

class EchoModule {
public:
    explicit EchoModule(BusConnection& connection) : connection_(connection), stop_(stopPromise_.get_future()) {}

    // Connects, takes `busName` and subscribes to the signal interface;
    // the error text on failure, else empty.
    std::string Start(const std::string& busName);
    // The D-Bus loop: serves messages until Stop().
    void Run();
    // Any thread.
    void Stop();

    // Methods on the command interface.
    BusMessage& DBusInfo(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusExit(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusEcho(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusBadValues(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusCalls(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusFailFind(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusFailTriple(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusFailNoCode(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusFailInt(ReplyMessage& call, BusMessage& reply);
    BusMessage& DBusFailPartial(ReplyMessage& call, BusMessage& reply);

    // Signals on the signal interface: "echo" is sent back as "echo_reply";
    // "fail" throws.
    bool SignalEcho(ReplyMessage& signal);
    bool SignalFail(ReplyMessage& signal);

    // Method calls that reached a handler.
    long long Calls() const { return calls_; }

private:
    BusConnection& connection_;
    std::promise<void> stopPromise_;
    std::shared_future<void> stop_;
    std::atomic_flag stopped_ = ATOMIC_FLAG_INIT;
    std::atomic<long long> calls_{0};
};
