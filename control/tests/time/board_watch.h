#pragma once
// What the tests of the time, log and system commands watch on the simulated
// board: the platform stand-ins' call log, files, and the signals helmd
// broadcasts.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/paths.h"

namespace helmd_test {

inline std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string StandinState(const std::string& name) { return RootPath("/var/lib/standin/" + name); }

// The platform tools' calls since the last ClearStandinCalls, one a line.
inline std::vector<std::string> StandinCalls() {
    std::vector<std::string> calls;
    std::istringstream lines(ReadText(RootPath("/var/log/standin-calls.log")));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
}
inline void ClearStandinCalls() { std::filesystem::remove(RootPath("/var/log/standin-calls.log")); }

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Collects the members of the signals broadcast on the signal interface.
class SignalWatcher {
public:
    SignalWatcher() {
        connection_.Connect();
        connection_.AddMatch(kSignalInterface);
    }

    // The members seen so far, after reading what is waiting for `waitMs`.
    const std::vector<std::string>& Members(int waitMs = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        do {
            connection_.Wait(10);
            for (ReplyMessage m = connection_.PopMessage(); m.IsValid(); m = connection_.PopMessage()) {
                if (m.IsSignal(kSignalInterface, m.GetMember())) members_.push_back(m.GetMember());
            }
        } while (std::chrono::steady_clock::now() < deadline);
        return members_;
    }
    int Count(const std::string& member, int waitMs = 0) {
        int count = 0;
        for (const auto& seen : Members(waitMs)) count += seen == member;
        return count;
    }
    // Waits until `member` has arrived.
    bool WaitFor(const std::string& member, std::chrono::milliseconds limit) {
        return WaitUntil([&] { return Count(member) > 0; }, limit);
    }

private:
    BusConnection connection_;
    std::vector<std::string> members_;
};

}  // namespace helmd_test
