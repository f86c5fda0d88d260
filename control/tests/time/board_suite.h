#pragma once
// The board of the tests of the time, log and system commands: helmd with an
// administrator's session, and what the tests watch: the platform stand-ins'
// call log, files, the calls of the stand-in daemons and the signals helmd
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
#include "common/testing/wait.h"
#include "control/tests/helmd_fixture.h"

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

// helmd on a fresh board, driven by the administrator.
class AdminSuite : public HelmdSuite {
protected:
    // Where the stand-in daemons record the calls they get.
    static std::string StandinDaemonLog() { return RootPath("/var/log/standin-daemons.log"); }

    static void SetUpTestSuite() {
        setenv("STANDIN_DAEMON_LOG", StandinDaemonLog().c_str(), 1);
        HelmdSuite::SetUpTestSuite();
    }

    void SetUp() override {
        admin_ = SessionFor("admin");
        std::filesystem::remove_all(StandinState("fail"));
        std::filesystem::remove(StandinDaemonLog());
        ClearStandinCalls();
    }

    Variant Command(const std::string& act, MapVariant request = {}) {
        request.emplace(kAct, act);
        request.emplace(kSession, admin_);
        const Variant reply = client_->Command(request);
        return reply;
    }

    std::string admin_;
};

}  // namespace helmd_test
