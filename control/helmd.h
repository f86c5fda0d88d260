#pragma once
// The control daemon's module: one per process, on the daemon skeleton (which
// owns the bus connection, the "dbus" thread and the deferred tasks). It keeps
// only the command queue and the threads "key", "temperature" and "message";
// the commands live in their groups (CommandParts), bound by the command
// catalog into the dispatcher's table.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "common/daemon/bus_module.h"
#include "common/variant.h"
#include "control/command_dispatcher.h"
#include "control/work_queue.h"

struct CommandParts;

class Helmd : public vorn::BusModule {
public:
    static Helmd* Instance();
    ~Helmd() override;

    // Broadcasts on the signal interface; any thread.
    void SendSignal(const std::string& member, const Variant& body);
    // Runs `task` on the "dbus" thread. Posted while the "message" thread runs
    // a command, the task runs once that command's reply has gone out.
    void Defer(std::function<void()> task);

    CommandParts& Parts() { return *parts_; }

    // "command": queues the JSON command for the "message" thread, which
    // answers it; a command not answered within 60 s gets
    // {"return_code": DBUS_GET_RESPONSE}. ("info", "exit" and
    // "initialization" are the skeleton's.)
    void DBusCommand(ReplyMessage& call, vorn::DeferredReply reply);

protected:
    SignalTable Signals() override;
    DeferredMethodTable DeferredMethods() override;
    // Repairs config.db, then starts the "key", "temperature" and "message" threads.
    void Start() override;
    // Answers the queued commands and joins the threads.
    void Finish() override;

private:
    Helmd();

    // Runs queued commands until Finish() queues the last item.
    void MessageTask();

    // A command waiting for its answer, until its deadline.
    struct WaitingCommand {
        std::chrono::steady_clock::time_point deadline;
        vorn::DeferredReply reply;
        Variant request;
    };
    // Adds a command to `waiting_`; the deadline watch is armed when idle.
    void WatchCommand(vorn::DeferredReply reply, Variant request);
    // Answers the commands past their deadline with DBUS_GET_RESPONSE, drops
    // the answered ones at the front, and re-arms for the oldest left.
    void CheckDeadlines();
    void DropAnsweredCommands();

    std::unique_ptr<CommandParts> parts_;
    CommandDispatcher dispatcher_;
    // The dispatcher's answer to "help", marshalled once.
    const vorn::PreparedReply helpReply_;
    RequestQueue requests_;
    // Commands not known to be answered, oldest first (loop thread only).
    // All wait the same time and the "message" thread answers them in
    // arrival order, so answered ones leave from the front, and at most one
    // timed task (while `deadlineArmed_`) watches the oldest deadline: nothing
    // of an answered command stays in memory for the rest of its minute.
    std::deque<WaitingCommand> waiting_;
    bool deadlineArmed_ = false;  // loop thread only
    std::thread keyThread_;
    std::thread temperatureThread_;
    std::thread messageThread_;
};
