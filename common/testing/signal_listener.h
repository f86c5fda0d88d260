#pragma once
// A connection of its own on the test's bus that hands every message of the
// matched interfaces to a callback, on a reader thread that runs until the
// listener is destroyed. Declare it after whatever the callback touches, so
// that it stops first.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/dbus/bus_connection.h"
#include "common/dbus/bus_message.h"

class SignalListener {
public:
    SignalListener(const std::vector<std::string>& interfaces, std::function<void(ReplyMessage&)> onMessage)
        : onMessage_(std::move(onMessage)) {
        connection_.Connect();
        for (const std::string& interface : interfaces) connection_.AddMatch(interface);
        reader_ = std::thread([this] { Read(); });
    }
    ~SignalListener() {
        stop_ = true;
        connection_.Wake();
        reader_.join();
    }
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

private:
    void Read() {
        while (!stop_) {
            connection_.Wait(200);
            for (ReplyMessage message = connection_.PopMessage(); message.IsValid();
                 message = connection_.PopMessage()) {
                onMessage_(message);
            }
        }
    }

    const std::function<void(ReplyMessage&)> onMessage_;
    BusConnection connection_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};
