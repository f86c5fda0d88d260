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
#include "common/testing/heartbeat_watch.h"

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

inline int Milliseconds(Clock::duration span) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

// Prints the heartbeats seen in [from, to] and records their longest
// silence under `property`, for the figure to be quoted.
inline void RecordBeats(const HeartbeatWatch& beats, Clock::time_point from, Clock::time_point to,
                        const std::string& property) {
    const int longest = Milliseconds(beats.LongestGap(from, to));
    std::cout << property << ": " << longest << " (" << beats.CountBetween(from, to) << " heartbeats in "
              << Milliseconds(to - from) << " ms)" << std::endl;
    ::testing::Test::RecordProperty(property, longest);
}

}  // namespace vorn
