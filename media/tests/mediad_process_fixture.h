#pragma once
// Test helpers for mediad as a process on a simulated board and the test's
// private bus: starting it with the board's stand-ins, waiting until it is
// ready, and watching its heartbeats.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/testing/bus_client.h"
#include "common/testing/child_process.h"
#include "common/testing/daemon_ready.h"

namespace vorn {

using Clock = std::chrono::steady_clock;

inline long long ReturnCode(const Variant& reply) { return GetFieldOr(kReturnCode, reply, Variant(-1LL)).get<long long>(); }

// The environment a simulated board gives the daemon, set for the children
// the test starts: the I2C stand-in preloaded (a sanitized daemon accepts
// it after its own runtime).
inline void PrepareDaemonEnvironment() {
    setenv("LD_PRELOAD", VORN_I2C_STANDIN, 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
}

class Mediad {
public:
    Mediad() : child_(std::vector<std::string>{std::string(VORN_BINARY_DIR) + "/bin/mediad"}) {}

    // Waits until "initialization" answers OK; the answers seen on the way in
    // `answers`.
    bool WaitReady(BusClient& client, std::vector<long long>* answers = nullptr,
                   std::chrono::seconds limit = std::chrono::seconds(90)) {
        return WaitInitialized(client, child_, kMediadBusName, limit, answers);
    }
    // Waits for the end of the process; its exit status.
    int Finish() {
        const Outcome outcome = child_.Finish();
        if (!outcome.err.empty()) std::cerr << "mediad stderr:\n" << outcome.err << std::endl;
        return outcome.status;
    }
    Child& Process() { return child_; }

private:
    Child child_;
};

// The heartbeats the daemon sends on the watchdog interface.
class Heartbeats {
public:
    Heartbeats() {
        connection_.Connect();
        connection_.AddMatch(kWatchdogInterface);
    }
    // The arrival times of "module_alive" {"module_name": "mediad"} during `period`.
    std::vector<Clock::time_point> Collect(std::chrono::milliseconds period) {
        std::vector<Clock::time_point> beats;
        const auto end = Clock::now() + period;
        while (Clock::now() < end) {
            connection_.Wait(100);
            for (ReplyMessage message = connection_.PopMessage(); message.IsValid();
                 message = connection_.PopMessage()) {
                if (!message.IsSignal(kWatchdogInterface, kModuleAliveMember)) continue;
                const Variant body = ReadVariant(message);
                if (GetFieldOr(kModuleName, body, Variant("")).get<std::string>() == kMediadModule) {
                    beats.push_back(Clock::now());
                }
            }
        }
        return beats;
    }
    static std::chrono::milliseconds LargestGap(const std::vector<Clock::time_point>& beats) {
        std::chrono::milliseconds largest{0};
        for (std::size_t i = 1; i < beats.size(); ++i) {
            largest = std::max(largest, std::chrono::duration_cast<std::chrono::milliseconds>(beats[i] - beats[i - 1]));
        }
        return largest;
    }

private:
    BusConnection connection_;
};

}  // namespace vorn
