#pragma once
// keeperd: the supervisor. Starts the other daemons and the web server,
// counts the daemons' heartbeats ("module_alive") and, every pass, restarts
// (with a dump first) a daemon that stayed silent since the previous pass;
// feeds the hardware watchdog and drives the device status LEDs. When a
// silent daemon cannot be brought back, the watchdog is shortened to 5 s and
// the process ends without the magic close, so that the board resets.
//
// Threads: the bus loop ("dbus") only counts, reads and queues; the
// supervision passes run on "supervisor"; starting and stopping daemons on
// request runs on "modules" and the LED test on "ledtest". A pass and a
// requested operation never overlap, and the first pass after an operation
// judges no daemon, so a restart on request never reads as silence. Both
// feed the watchdog after every start and stop step, so a long operation
// never lets the board reset while it makes progress.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/daemon/bus_module.h"
#include "watchdog/status_leds.h"
#include "watchdog/task_worker.h"
#include "watchdog/watchdog_device.h"

namespace vorn {

// One daemon under supervision. Written by the bus loop and the workers,
// read by the passes: atomics.
struct SupervisedModule {
    std::string name;
    std::atomic<int64_t> aliveCount{0};  // heartbeats since the previous pass
    std::atomic<bool> enabled{true};     // only enabled daemons are restarted when silent
};

class KeeperDaemon : public BusModule {
public:
    static constexpr unsigned kWatchdogSeconds = 480;
    static constexpr unsigned kFailureWatchdogSeconds = 5;
    static constexpr std::chrono::seconds kPassPeriod{60};
    static constexpr std::chrono::seconds kInitializationPause{2};
    static constexpr int kInitializationAttempts = 5;
    static constexpr int kModuleCallTimeoutMs = 30000;

    KeeperDaemon();
    ~KeeperDaemon() override;

protected:
    SignalTable Signals() override;
    DeferredMethodTable DeferredMethods() override;
    void Start() override;
    void Finish() override;

private:
    using ModuleTable = std::array<SupervisedModule, 6>;

    // Supervision (supervisor thread).
    void Supervise();
    void FirstPass();
    void LaterPass();
    [[noreturn]] void FailureExit(const std::string& name);

    // Daemons and web server (supervisor and "modules" threads).
    bool StartChild(const std::string& name);
    // The start command and the initialization checks.
    bool LaunchChild(const std::string& name);
    Variant CheckInitialization(const std::string& name);
    void StopChild(const std::string& name, bool dump);
    // Every daemon and the web server; a refused web-server command is
    // thrown only after every daemon was handled.
    void StartStopAllModules(bool start);
    void Reboot();
    // Runs a requested operation alone against the passes.
    void RunOperation(const std::function<void()>& operation);

    // Bus handlers (loop thread).
    bool CountHeartbeat(ReplyMessage& signal);
    bool ChangeIndication(ReplyMessage& signal);
    void StartStopModule(ReplyMessage& call, DeferredReply reply);
    void StartStopAll(ReplyMessage& call, DeferredReply reply);
    void RestartModule(ReplyMessage& call, DeferredReply reply);
    // Runs `operation` on the "modules" thread and answers the call after it:
    // OK, or the error map of what it threw.
    void AnswerAfter(DeferredReply reply, std::function<void()> operation);

    bool Installed(const std::string& name) const;
    // Whether the daemon's process, as its pid file names it, is alive.
    bool Running(const std::string& name) const;
    // Any thread: the passes, and the requested operations at every step.
    void Feed();
    // A feed between the steps of a start or stop: a failed write is logged
    // and shown on the LEDs, and the step goes on.
    void FeedBetweenSteps();

    ModuleTable modules_;
    DevLed leds_;
    std::unique_ptr<Watchdog> watchdog_;
    std::mutex feedMutex_;  // the watchdog's writes
    std::mutex operationsMutex_;  // a pass, or one requested operation
    std::atomic<uint64_t> operations_{0};
    uint64_t operationsSeen_ = 0;  // supervisor thread only
    TaskWorker moduleWorker_{"modules"};
    TaskWorker ledWorker_{"ledtest"};
    std::thread supervisor_;
};

}  // namespace vorn
