#pragma once
// Test fixture: a simulated board under $VORN_ROOT on the test's private bus,
// with the real daemons installed in its /opt/vorn/bin, the watchdog stand-in
// reading its /dev/watchdog, and keeperd started under tini (the board's init
// here: it reaps the daemons keeperd starts and stops).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/testing/board_root.h"
#include "common/testing/bus_client.h"
#include "common/testing/child_process.h"
#include "common/testing/loopback_port.h"
#include "common/testing/wait.h"

namespace keeper_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::vector<std::string> kModules = {"helmd", "mediad", "clockd", "replayd", "webd", "agentd"};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}


// The parent of a process; 0 when it is gone.
inline pid_t ParentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto name = text.rfind(')');  // the name in parentheses may hold anything
    if (name == std::string::npos) return 0;
    std::istringstream fields(text.substr(name + 1));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// Whether the process descends from this test. A daemon that died leaves
// its pid file behind, and on a busy machine its pid soon names another
// program's process, which the test must leave alone.
inline bool Descendant(pid_t pid) {
    for (pid_t parent = ParentOf(pid); parent > 1; parent = ParentOf(parent)) {
        if (parent == getpid()) return true;
    }
    return false;
}

// Runs a shell command line; its exit status.
inline int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KeeperBoard {
public:
    // A fresh board with every daemon the build has in /opt/vorn/bin, and
    // with `withNginx` the board's nginx configuration on free ports.
    void LayOut(bool withNginx) {
        // Daemons that outlive keeperd and tini come to the test, which
        // reaps them at the end.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        LayOutBoard();
        const std::string bin = Root("/opt/vorn/bin");
        for (const auto& name : kModules) {
            const std::string built = std::string(VORN_BINARY_DIR) + "/bin/" + name;
            if (fs::exists(built)) fs::create_symlink(built, bin + "/" + name);
        }
        webdPort_ = FreePort();
        setenv("VORN_WEBD_PORT", std::to_string(webdPort_).c_str(), 1);
        setenv("VORN_SNMP_LISTEN", ("udp:127.0.0.1:" + std::to_string(FreePort())).c_str(), 1);
        if (withNginx) {
            httpPort_ = FreePort();
            ASSERT_EQ(Shell(std::string(VORN_SOURCE_DIR) + "/scripts/board-nginx-conf '" + VornRoot() + "' " +
                            std::to_string(httpPort_) + " " + std::to_string(webdPort_) + " >/dev/null"),
                      0);
        }
    }

    void StartWatchdogStandin() {
        watchdogStandin_ = std::make_unique<Child>(
            std::vector<std::string>{VORN_WATCHDOG_STANDIN, Root("/dev/watchdog"), WatchdogLogPath()});
        ASSERT_TRUE(WaitUntil([this] { return fs::is_fifo(Root("/dev/watchdog")); }, 20s));
    }

    void StartKeeperd() {
        // Both stand-ins preloaded: keeperd's children inherit them.
        setenv("LD_PRELOAD", (std::string(VORN_WATCHDOG_SHIM) + ":" + VORN_I2C_STANDIN).c_str(), 1);
        keeperd_ = std::make_unique<Child>(
            std::vector<std::string>{"tini", "-s", "--", std::string(VORN_BINARY_DIR) + "/bin/keeperd"});
        unsetenv("LD_PRELOAD");
    }

    // Every installed daemon has a pid file naming a live process and answers "info".
    bool AllUp(std::chrono::seconds timeout) {
        return WaitUntil(
            [this] {
                for (const auto& name : InstalledModules()) {
                    const pid_t pid = Pid(name);
                    if (pid <= 0 || kill(pid, 0) != 0) return false;
                    if (!AnswersInfo(name)) return false;
                }
                return true;
            },
            timeout);
    }

    bool AnswersInfo(const std::string& name) {
        const Variant answer = client_.Call("com.quorsel." + name, "info", MapVariant{}, 5000);
        return answer.IsMap() && answer.get<MapVariant>().count("return_code") != 0 &&
               answer.get<MapVariant>().at("return_code") == Variant(0x8000);
    }

    std::vector<std::string> InstalledModules() const {
        std::vector<std::string> installed;
        for (const auto& name : kModules) {
            if (fs::exists(Root("/opt/vorn/bin/" + name))) installed.push_back(name);
        }
        return installed;
    }

    pid_t Pid(const std::string& name) const {
        const std::string text = ReadText(Root("/var/run/" + name + ".pid"));
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    std::map<std::string, pid_t> Pids() const {
        std::map<std::string, pid_t> pids;
        for (const auto& name : InstalledModules()) pids[name] = Pid(name);
        return pids;
    }

    // A raw-argument or signal call through busctl (the bus of the test).
    int Busctl(const std::string& arguments) {
        return Shell("busctl --system --timeout=600 " + arguments + " >/dev/null 2>&1");
    }
    int EmitSignal(const std::string& member) {
        return Shell("dbus-send --system --type=signal / com.quorsel.signal_interface." + member);
    }

    std::vector<std::string> WatchdogLog() const { return Lines(ReadText(WatchdogLogPath())); }
    std::vector<std::string> StandinCalls() const { return Lines(ReadText(Root("/var/log/standin-calls.log"))); }
    std::string WatchdogLogPath() const { return Root("/var/lib/standin/watchdog.log"); }

    // Stops the daemons through keeperd, then keeperd; every daemon left is killed.
    void TearDown() {
        if (keeperd_ && keeperd_->Running()) {
            Busctl("call com.quorsel.keeperd / com.quorsel.command_interface start_stop_all_modules u 0");
            keeperd_->Signal(SIGTERM);
            WaitUntil([this] { return !keeperd_->Running(); }, 60s);
        }
        for (const auto& name : kModules) {
            const pid_t pid = Pid(name);
            if (pid > 0 && Descendant(pid) && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
        Shell("'" + Root("/opt/vorn/scripts/nginx.init") + "' stop >/dev/null 2>&1");
        if (keeperd_) keeperd_->Finish();
        keeperd_.reset();
        watchdogStandin_.reset();
    }

    Child& Keeperd() { return *keeperd_; }
    BusClient& Client() { return client_; }
    int HttpPort() const { return httpPort_; }
    static std::string Root(const std::string& path) { return RootPath(path); }

private:
    BusClient client_;
    std::unique_ptr<Child> watchdogStandin_;
    std::unique_ptr<Child> keeperd_;
    int webdPort_ = 0;
    int httpPort_ = 0;
};

}  // namespace keeper_test
