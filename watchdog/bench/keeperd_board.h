#pragma once
// The simulated board of the keeperd benchmark, brought up as scripts/run
// brings it up: a board root under /tmp with its media images, the system
// logger stand-in, the watchdog stand-in, the web server's configuration and
// keeperd under tini, which starts the real daemons. Everything it started,
// mounted or attached is taken down on destruction.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_board.h"
#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/testing/signal_listener.h"
#include "common/variant.h"

namespace keeperd_bench {

using Clock = std::chrono::steady_clock;
using webd_bench::Process;

// keeperd checks a started daemon every 2 s; this covers a check under load.
constexpr std::chrono::seconds kCheckMargin{6};

inline const std::vector<std::string> kModules = {"helmd", "mediad", "clockd", "replayd", "webd", "agentd"};

// Set by SIGINT or SIGTERM: the run ends early, the board is still taken down.
inline std::atomic<bool> gInterrupted{false};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Waits for `ready` with a deadline, cut short by an interruption.
template <typename Ready>
bool Await(Ready ready, std::chrono::seconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (!gInterrupted) {
        if (ready()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return false;
}

// When each program's latest "module_alive" arrived on the bus.
class HeartbeatLog {
public:
    // The latest heartbeat of `program`; the epoch when none came.
    Clock::time_point Last(const std::string& program) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = last_.find(program);
        return it == last_.end() ? Clock::time_point{} : it->second;
    }

private:
    void Seen(ReplyMessage& message) {
        if (!message.IsSignal(kWatchdogInterface, kModuleAliveMember)) return;
        const Variant program = GetFieldOr(kModuleName, ReadVariant(message), Variant());
        if (!program.IsString()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        last_[program.get<std::string>()] = Clock::now();
    }

    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point> last_;
    SignalListener listener_{{kWatchdogInterface}, [this](ReplyMessage& message) { Seen(message); }};
};

class KeeperdBoard {
public:
    KeeperdBoard() {
        // Daemons that outlive keeperd's tini, and those the bare restart
        // starts, come to this process, which reaps them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        client_.Connect();
        char dir[] = "/tmp/vorn-keeperd-bench.XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        root_ = dir;
        setenv("VORN_SDCARD_LOCK", Binary("vorn-sdcard-lock").c_str(), 1);
        if (Shell(Source("/scripts/lay-out-board") + " --media " + Quote(root_) + " " + Quote(VORN_BINARY_DIR) +
                  " >/dev/null") != 0) {
            return;
        }
        // The two channels record, as on a new board of scripts/run.
        if (Shell("sqlite3 -bail " + Quote(root_ + "/var/lib/vorn/config.db") +
                  " 'UPDATE record_channel_list SET record_channel_enable=1, record_enable=1;'"
                  " 'UPDATE video_source_list SET video_enable=1;' 'UPDATE audio_source_list SET audio_enable=1;'") !=
            0) {
            return;
        }
        setenv("VORN_ROOT", root_.c_str(), 1);
        setenv("PATH", (Source("/platform/bin:") + std::getenv("PATH")).c_str(), 1);
        setenv("GST_PLUGIN_PATH", (std::string(VORN_BINARY_DIR) + "/lib/gstreamer-1.0").c_str(), 1);
        setenv("GST_REGISTRY", (root_ + "/tmp/gst-registry.bin").c_str(), 1);
        const int webdPort = webd_bench::FreePort();
        setenv("VORN_WEBD_PORT", std::to_string(webdPort).c_str(), 1);
        setenv("VORN_SNMP_LISTEN", ("udp:127.0.0.1:" + std::to_string(webd_bench::FreePort())).c_str(), 1);
        if (Shell(Source("/scripts/board-nginx-conf") + " " + Quote(root_) + " " +
                  std::to_string(webd_bench::FreePort()) + " " + std::to_string(webdPort) + " >/dev/null") != 0) {
            return;
        }
        syslogd_ = std::make_unique<Process>(std::vector<std::string>{Binary("vorn-syslogd")});
        if (!WaitUntil([&] { return std::filesystem::is_socket(root_ + "/dev/log"); })) return;
        watchdog_ = std::make_unique<Process>(std::vector<std::string>{
            Binary("vorn-watchdog-standin"), root_ + "/dev/watchdog", root_ + "/var/lib/standin/watchdog.log"});
        if (!WaitUntil([&] { return std::filesystem::is_fifo(root_ + "/dev/watchdog"); })) return;
        for (const auto& name : kModules) {
            if (std::filesystem::exists(Binary(name))) {
                std::filesystem::create_symlink(Binary(name), root_ + "/opt/vorn/bin/" + name);
                installed_.push_back(name);
            }
        }
        ready_ = true;
    }

    ~KeeperdBoard() {
        if (root_.empty()) return;
        StopKeeperd();
        Shell(Quote(root_ + "/opt/vorn/scripts/nginx.init") + " stop >/dev/null 2>&1");
        watchdog_.reset();
        syslogd_.reset();
        Shell(Source("/platform/devices/release-mounts") + " " + Quote(root_));
        Shell("rm -rf " + Quote(root_));
    }
    KeeperdBoard(const KeeperdBoard&) = delete;
    KeeperdBoard& operator=(const KeeperdBoard&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Root() const { return root_; }
    const std::vector<std::string>& Installed() const { return installed_; }
    HeartbeatLog& Heartbeats() { return heartbeats_; }

    // keeperd under tini, with the board's stand-in shims preloaded (its
    // children inherit them), as scripts/run starts it.
    void StartKeeperd() {
        if (tini_) return;
        setenv("LD_PRELOAD",
               (std::string(VORN_BINARY_DIR) + "/lib/libvorn_watchdog_standin.so:" + VORN_BINARY_DIR +
                "/lib/libvorn_i2c_standin.so")
                   .c_str(),
               1);
        tini_ = std::make_unique<Process>(std::vector<std::string>{"tini", "-s", "--", Binary("keeperd")});
        unsetenv("LD_PRELOAD");
    }

    // keeperd's own pid (tini's child of that name); -1 while there is none.
    pid_t KeeperdPid() const {
        if (!tini_) return -1;
        const std::string tini = std::to_string(tini_->Pid());
        std::istringstream children(ReadText("/proc/" + tini + "/task/" + tini + "/children"));
        for (pid_t child; children >> child;) {
            if (ReadText("/proc/" + std::to_string(child) + "/comm") == "keeperd\n") return child;
        }
        return -1;
    }

    pid_t Pid(const std::string& name) const {
        const std::string text = ReadText(root_ + "/var/run/" + name + ".pid");
        try {
            return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
        } catch (...) {
            return -1;
        }
    }
    bool Alive(pid_t pid) const { return pid > 0 && kill(pid, 0) == 0; }

    bool Initialized(const std::string& name) {
        return GetFieldOr(kReturnCode,
                          webd_bench::CallDaemon(client_, "com.quorsel." + name, kInitializationMember, MapVariant{}, 5000),
                          Variant()) == Variant(OK);
    }

    // Every installed daemon runs under its pid file and reports itself
    // initialised, and keeperd had the time to see that: a daemon hung
    // before keeperd's check of its start is a start that failed, which
    // ends keeperd.
    bool AllUp(std::chrono::seconds limit) {
        const bool up = Await(
            [&] {
                for (const auto& name : installed_) {
                    if (!Alive(Pid(name)) || !Initialized(name)) return false;
                }
                return true;
            },
            limit, std::chrono::milliseconds(200));
        return up && !Await([] { return false; }, kCheckMargin) && !gInterrupted;
    }

    static std::string Binary(const std::string& name) { return std::string(VORN_BINARY_DIR) + "/bin/" + name; }
    static std::string Source(const std::string& path) { return std::string(VORN_SOURCE_DIR) + path; }

private:
    // keeperd stops the daemons first (it leaves them running when it
    // stops); whatever is left is killed and reaped here.
    void StopKeeperd() {
        if (tini_) {
            Shell("busctl --system --timeout=300 call com.quorsel.keeperd / com.quorsel.command_interface "
                  "start_stop_all_modules u 0 >/dev/null 2>&1");
            tini_.reset();
        }
        for (const auto& name : kModules) {
            const pid_t pid = Pid(name);
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    }

    std::string root_;
    std::vector<std::string> installed_;
    bool ready_ = false;
    std::unique_ptr<Process> syslogd_;
    std::unique_ptr<Process> watchdog_;
    std::unique_ptr<Process> tini_;
    HeartbeatLog heartbeats_;
    BusConnection client_;
};

}  // namespace keeperd_bench
