#include "watchdog/keeperd.h"

#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <limits>
#include <future>

#include "common/bootloader.h"
#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/database/config_database.h"
#include "common/database/database_lock.h"
#include "common/database/sql_text.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/program_exec.h"
#include "common/system_exec.h"
#include "common/variant.h"

namespace vorn {

namespace {

const std::string kWatchdogDevice = "/dev/watchdog";
constexpr int kDatabaseBusyMs = 5000;

std::string BusNameOf(const std::string& name) { return "com.quorsel." + name; }
std::string PidFileOf(const std::string& name) { return kRunDir + "/" + name + ".pid"; }
std::string ExecutableOf(const std::string& name) { return kVornBinDir + "/" + name; }

void RunNginx(const std::string& action) { ExecProgram({kNginxInitScript, action}, {0}); }

void Notice(int code, const std::string& text) { LogEvent(LOG_NOTICE, SOURCE_WATCHDOG, code, text); }

long long ReturnCode(const Variant& answer) {
    return GetInt64Field(kReturnCode, answer, 0, std::numeric_limits<int64_t>::max(), WHERE);
}

}  // namespace

KeeperDaemon::KeeperDaemon()
    : BusModule(ModuleIdentity{kKeeperdModule, SOURCE_WATCHDOG, /*heartbeat=*/false, /*loopOnOwnThread=*/true}),
      modules_{{{kHelmdModule}, {kMediadModule}, {kClockdModule}, {kReplaydModule}, {kWebdModule}, {kAgentdModule}}} {}

KeeperDaemon::~KeeperDaemon() { Finish(); }

BusModule::SignalTable KeeperDaemon::Signals() {
    return {
        {{kWatchdogInterface, kModuleAliveMember}, [this](ReplyMessage& s) { return CountHeartbeat(s); }},
        {{kSignalInterface, "watch_error"},
         [this](ReplyMessage&) {
             leds_.ShowError();
             return true;
         }},
        {{kSignalInterface, "led_test"},
         [this](ReplyMessage&) {
             ledWorker_.Post([this] { leds_.Test(); });
             return true;
         }},
        {{kSignalInterface, "restart_all_modules"},
         [this](ReplyMessage&) {
             moduleWorker_.Post([this] {
                 RunOperation([this] {
                     StartStopAllModules(false);
                     StartStopAllModules(true);
                 });
             });
             return true;
         }},
        {{kSignalInterface, "reboot"},
         [this](ReplyMessage&) {
             moduleWorker_.Post([this] { RunOperation([this] { Reboot(); }); });
             return true;
         }},
        {{kSignalInterface, "indication_change"}, [this](ReplyMessage& s) { return ChangeIndication(s); }},
    };
}

BusModule::DeferredMethodTable KeeperDaemon::DeferredMethods() {
    return {
        {{kCommandInterface, "start_stop_module"},
         [this](ReplyMessage& call, DeferredReply reply) { StartStopModule(call, std::move(reply)); }},
        {{kCommandInterface, "start_stop_all_modules"},
         [this](ReplyMessage& call, DeferredReply reply) { StartStopAll(call, std::move(reply)); }},
        {{kCommandInterface, "restart_module"},
         [this](ReplyMessage& call, DeferredReply reply) { RestartModule(call, std::move(reply)); }},
    };
}

void KeeperDaemon::Start() {
    // From here on the board resets unless the watchdog is fed.
    watchdog_ = std::make_unique<Watchdog>(RootPath(kWatchdogDevice), kWatchdogSeconds);
    leds_.SetEnable(IsIndicationEnabled());
    leds_.ShowStarting();
    moduleWorker_.Start();
    ledWorker_.Start();
    supervisor_ = StartThread("supervisor", [this] { Supervise(); });
}

void KeeperDaemon::Finish() {
    if (supervisor_.joinable()) supervisor_.join();
    moduleWorker_.Stop();
    ledWorker_.Stop();
    // An orderly stop: the magic close, so the board is not reset.
    watchdog_.reset();
}

// ---- supervision --------------------------------------------------------

void KeeperDaemon::Supervise() {
    const auto stop = StopFuture();
    bool first = true;
    while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        try {
            Feed();
            const bool wasFirst = std::exchange(first, false);
            std::lock_guard<std::mutex> lock(operationsMutex_);
            if (wasFirst) {
                FirstPass();
            } else {
                LaterPass();
            }
        } catch (...) {
            ExceptionHandler(true);
            leds_.ShowError();
        }
        if (stop.wait_for(kPassPeriod) == std::future_status::ready) break;
    }
}

void KeeperDaemon::FirstPass() {
    for (auto& module : modules_) {
        if (Stopping()) return;
        StartChild(module.name);
        Feed();
    }
    try {
        RunNginx("start");
    } catch (...) {
        ExceptionHandler(true);
        leds_.ShowError();
    }
    Feed();
    leds_.ShowNormal();
    operationsSeen_ = operations_.load();
}

void KeeperDaemon::LaterPass() {
    // After a requested stop or start the counters say nothing about the
    // interval: give every daemon a fresh one.
    const uint64_t operations = operations_.load();
    const bool judge = operations == operationsSeen_;
    operationsSeen_ = operations;
    for (auto& module : modules_) {
        const int64_t beats = module.aliveCount.exchange(0);
        if (judge && beats == 0 && module.enabled.load() && !Stopping()) {
            const bool installed = Installed(module.name);
            if (installed) {
                StopChild(module.name, true);
                Feed();
            }
            // A missing program is a failed start, logged and shown by
            // StartChild every pass; resetting the board would not bring it
            // back, so it does not end keeperd.
            if (!StartChild(module.name) && installed && !Stopping()) FailureExit(module.name);
            module.aliveCount.store(0);
        }
        Feed();
    }
}

void KeeperDaemon::FailureExit(const std::string& name) {
    LogEvent(LOG_CRIT, SOURCE_WATCHDOG, INTERNAL, "Process " + name + " failed, restarting device... :(");
    try {
        std::lock_guard<std::mutex> lock(feedMutex_);
        watchdog_->SetDuration(kFailureWatchdogSeconds);
    } catch (...) {
        ExceptionHandler(true);
    }
    // No destructors: the watchdog must stay armed (no magic close), and
    // nothing may be torn down under the bus thread.
    _exit(1);
}

void KeeperDaemon::Feed() {
    std::lock_guard<std::mutex> lock(feedMutex_);
    if (watchdog_) watchdog_->Update();
}

void KeeperDaemon::FeedBetweenSteps() {
    try {
        Feed();
    } catch (...) {
        ExceptionHandler(true);
        leds_.ShowError();
    }
}

bool KeeperDaemon::Installed(const std::string& name) const { return access(ExecutableOf(name).c_str(), X_OK) == 0; }

// ---- daemons ------------------------------------------------------------

bool KeeperDaemon::StartChild(const std::string& name) {
    if (LaunchChild(name)) return true;
    // A daemon that cannot start (its program missing, or its process gone
    // before it answered) keeps the LEDs at the error pattern, whatever
    // passes and starts of all daemons follow. One that still runs is only
    // slow: the passes judge it by its heartbeats.
    if (!Stopping() && !Running(name)) leds_.ShowError();
    return false;
}

// As with the stops, only a process of the daemon's own name counts: the
// pid file of a daemon that died may name another program's process.
bool KeeperDaemon::Running(const std::string& name) const {
    return Installed(name) &&
           RunProgram({"start-stop-daemon", "--status", "--pidfile", PidFileOf(name), "--name", name}).status == 0;
}

bool KeeperDaemon::LaunchChild(const std::string& name) {
    try {
        Notice(OK_MODULE_STARTING, "Starting '" + name + "'");
        if (!Installed(name)) {
            LogEvent(LOG_ERR, SOURCE_WATCHDOG, EXEC_COMMAND,
                     "Starting '" + name + "' failed: " + ExecutableOf(name) + " is missing");
            return false;
        }
        // --oknodo: a daemon still running counts as started; its answer to
        // "initialization" decides.
        ExecProgram({"start-stop-daemon", "--make-pidfile", "--pidfile", PidFileOf(name), "--quiet", "--background",
                     "--start", "--oknodo", "--exec", ExecutableOf(name)},
                    {0});
        FeedBetweenSteps();
        const auto stop = StopFuture();
        for (int attempt = 0; attempt < kInitializationAttempts; ++attempt) {
            if (stop.wait_for(kInitializationPause) == std::future_status::ready) return false;
            const Variant check = CheckInitialization(name);
            // Each check may wait out its whole call time-out: the board is
            // fed after every one, whoever asked for the start.
            FeedBetweenSteps();
            const long long code = ReturnCode(check);
            if (code == OK) return true;
            if (code == DBUS_GET_RESPONSE || code == DBUS_GET_METHOD) {
                Notice(static_cast<int>(code), GetStringField(kReturnMessage, check, WHERE));
            }
        }
    } catch (...) {
        ExceptionHandler(true);
    }
    return false;
}

Variant KeeperDaemon::CheckInitialization(const std::string& name) {
    const Variant answer = CallModule(BusNameOf(name), "initialization", MapVariant{}, kModuleCallTimeoutMs);
    if (ReturnCode(answer) == OK) return ErrorDetails(OK);
    std::string text;
    if (answer.IsMap()) {
        const auto& map = answer.get<MapVariant>();
        const auto message = map.find(kReturnMessage);
        if (message != map.end()) {
            text = message->second.IsString() ? message->second.get<std::string>() : VariantToText(message->second);
        }
    }
    return ErrorDetails(DBUS_GET_METHOD, "Checking '" + name + "' error: " + text);
}

// A daemon that died leaves its pid file behind, and its pid soon names
// another program's process on a busy machine: only a process of the
// daemon's own name is signalled.
void KeeperDaemon::StopChild(const std::string& name, bool dump) {
    try {
        if (dump) {
            Notice(OK_MODULE_STOPPING, "Dumping process '" + name + "'");
            // A stopped process takes the dump signal only once continued.
            for (const char* signal : {"USR2", "CONT"}) {
                ExecProgram({"start-stop-daemon", "--oknodo", "--pidfile", PidFileOf(name), "--name", name, "--quiet",
                             "--stop", "--signal", signal},
                            {0});
            }
            FeedBetweenSteps();
        }
        Notice(OK_MODULE_STOPPING, "Stopping '" + name + "'");
        ExecProgram({"start-stop-daemon", "--oknodo", "--remove-pidfile", "--pidfile", PidFileOf(name), "--name", name,
                     "--quiet", "--stop", "--retry", "TERM/30/KILL/20"},
                    {0});
        FeedBetweenSteps();
    } catch (...) {
        ExceptionHandler(true);
    }
}

void KeeperDaemon::StartStopAllModules(bool start) {
    std::exception_ptr nginxError;
    const auto nginx = [&nginxError](const std::string& action) {
        try {
            RunNginx(action);
        } catch (...) {
            ExceptionHandler(true);
            if (!nginxError) nginxError = std::current_exception();
        }
    };
    if (start) {
        for (auto& module : modules_) {
            module.enabled.store(true);
            StartChild(module.name);
        }
        nginx("start");
        leds_.ShowNormal();
    } else {
        leds_.ShowStarting();
        nginx("stop");
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
            it->enabled.store(false);
            StopChild(it->name, false);
        }
    }
    if (nginxError) std::rethrow_exception(nginxError);
}

void KeeperDaemon::Reboot() {
    try {
        StartStopAllModules(false);
    } catch (...) {
        // Logged already; the daemons are down, so the reboot goes on.
    }
    SystemExec("reboot", {0});
}

void KeeperDaemon::RunOperation(const std::function<void()>& operation) {
    std::lock_guard<std::mutex> lock(operationsMutex_);
    // The supervisor thread waits for the operation without feeding: the
    // operation feeds, at every step, so the board resets only when a step
    // hangs.
    FeedBetweenSteps();
    try {
        operation();
    } catch (...) {
        ++operations_;
        throw;
    }
    ++operations_;
}

// ---- bus handlers ---------------------------------------------------------

bool KeeperDaemon::CountHeartbeat(ReplyMessage& signal) {
    const std::string name = GetStringField(kModuleName, ReadVariant(signal), WHERE);
    for (auto& module : modules_) {
        if (module.name == name) ++module.aliveCount;
    }
    return true;
}

bool KeeperDaemon::ChangeIndication(ReplyMessage&) {
    auto database = MakeLockDatabase(kConfigDatabasePath);
    const Variant row = database->GetCommand(kDeviceConfigure, {kDeviceIndication},
                                             {WhereEqual(kDeviceConfigureId, 0)}, 1, kDatabaseBusyMs);
    leds_.SetEnable(GetInt64Field(kDeviceIndication, row, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max(), WHERE) != 0);
    return true;
}

void KeeperDaemon::AnswerAfter(DeferredReply reply, std::function<void()> operation) {
    moduleWorker_.Post([this, reply, operation = std::move(operation)] {
        try {
            RunOperation(operation);
            reply.Send(ErrorDetails(OK));
        } catch (...) {
            reply.Send(std::get<1>(ExceptionHandler(true)));
        }
    });
}

void KeeperDaemon::StartStopModule(ReplyMessage& call, DeferredReply reply) {
    std::string name;
    uint32_t state = 0;
    if (!call.GetBasic(name) || !call.GetBasic(state)) {
        ThrowError(SOURCE_WATCHDOG, ErrorDetails(DBUS_GET_METHOD, "command expects a module name (s) and a state (u)"),
                   WHERE);
    }
    AnswerAfter(std::move(reply), [this, name, state] {
        for (auto& module : modules_) {
            if (module.name != name) continue;
            if (state != 0) {
                module.enabled.store(true);
                StartChild(name);
            } else {
                module.enabled.store(false);
                StopChild(name, false);
            }
        }
    });
}

void KeeperDaemon::StartStopAll(ReplyMessage& call, DeferredReply reply) {
    uint32_t state = 0;
    if (!call.GetBasic(state)) {
        ThrowError(SOURCE_WATCHDOG, ErrorDetails(DBUS_GET_METHOD, "command expects a state (u)"), WHERE);
    }
    AnswerAfter(std::move(reply), [this, state] { StartStopAllModules(state != 0); });
}

void KeeperDaemon::RestartModule(ReplyMessage& call, DeferredReply reply) {
    const std::string name = GetStringField(kModuleName, ReadVariant(call), WHERE);
    AnswerAfter(std::move(reply), [this, name] {
        for (auto& module : modules_) {
            if (module.name != name) continue;
            module.enabled.store(false);
            StopChild(name, false);
            StartChild(name);
            module.enabled.store(true);
        }
    });
}

}  // namespace vorn
