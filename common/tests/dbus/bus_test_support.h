#pragma once
// Helpers of the D-Bus tests: an echo module served on a thread of the test
// program (so that its log lines can be captured), and a client call.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/constants.h"
#include "common/testing/wait.h"
#include "echo_module.h"

// The echo module on a connection and thread of its own, serving a name of
// its own (a name released by an earlier server may not be free yet).
class EchoServer {
public:
    EchoServer() : name_(std::string(kEchoBusName) + "_" + std::to_string(NextNumber())), module_(connection_) {
        error_ = module_.Start(name_);
        if (error_.empty()) thread_ = std::thread([this] { module_.Run(); });
    }
    ~EchoServer() {
        module_.Stop();
        if (thread_.joinable()) thread_.join();
    }
    const std::string& Name() const { return name_; }
    const std::string& Error() const { return error_; }
    EchoModule& Module() { return module_; }

private:
    static int NextNumber() {
        static int number = 0;
        return ++number;
    }

    std::string name_;
    BusConnection connection_;
    EchoModule module_;
    std::string error_;
    std::thread thread_;
};

// A method call of `member` on the command interface of `destination` with
// `body` (nothing for an empty Variant), answered within the kit's margin.
inline ReplyMessage CallMember(BusConnection& client, const std::string& destination, const std::string& member,
                               const Variant& body = Variant()) {
    BusMessage call;
    EXPECT_TRUE(call.NewMethodCall(destination, kObjectPath, kCommandInterface, member));
    AppendVariant(body, call);
    return client.CallBlocking(call, static_cast<int>(std::chrono::milliseconds(kEventMargin).count()));
}

// Waits up to the kit's margin for a signal of `member` on the signal interface.
inline ReplyMessage AwaitSignal(BusConnection& listener, const std::string& member) {
    const auto deadline = std::chrono::steady_clock::now() + kEventMargin;
    while (std::chrono::steady_clock::now() < deadline) {
        listener.Wait(100);
        for (ReplyMessage message = listener.PopMessage(); message.IsValid(); message = listener.PopMessage()) {
            if (message.IsSignal(kSignalInterface, member)) return message;
        }
    }
    return ReplyMessage();
}
