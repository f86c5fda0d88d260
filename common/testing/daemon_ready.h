#pragma once
// Test helper: a daemon started as a child is ready once it answers
// "initialization" with OK on the test's bus.

#include <chrono>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/errors.h"
#include "common/testing/bus_client.h"
#include "common/testing/child_process.h"
#include "common/testing/wait.h"

// Asks the daemon on `busName` "initialization" until it answers OK; false
// when `daemon` ends first or no OK comes within the limit (see WaitUntil).
// The return codes it answered on the way go to `answers`.
inline bool WaitInitialized(BusClient& client, const Child& daemon, const std::string& busName,
                            std::chrono::milliseconds limit = kEventMargin, std::vector<long long>* answers = nullptr) {
    bool ready = false;
    WaitUntil(
        [&] {
            if (!daemon.Running()) return true;
            const Variant reply = client.Call(busName, kInitializationMember, MapVariant{}, 1000);
            if (!reply.valid()) return false;
            const long long code = GetFieldOr(kReturnCode, reply, Variant(-1LL)).get<long long>();
            if (answers != nullptr) answers->push_back(code);
            ready = code == OK;
            return ready;
        },
        limit);
    return ready && daemon.Running();
}
