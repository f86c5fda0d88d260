#pragma once
// The D-Bus side every daemon shares: the connection under "com.quorsel.<program>",
// the loop that sends the heartbeat, serves the daemon's signal and method
// tables plus the standard members "info", "exit" and "initialization", and
// runs deferred tasks; and the outgoing operations (signals, calls to other
// daemons, late answers) that any thread may use.
//
// The loop's thread alone reads the connection. Nobody holds it while
// waiting for a peer: a call the loop makes is sent and its reply routed back
// as the loop keeps pumping, so replies, signals and heartbeats keep going
// out; any other thread makes its calls on a connection lent to it alone.
//
// A daemon derives from BusModule, supplies its tables and starts and joins
// its own threads in Start() and Finish(); main() stays
//   static MyDaemon daemon;
//   return RunDaemon(SOURCE_X, [] { return daemon.Run(); }, [] { daemon.Stop(); });

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/dbus/bus_connection.h"
#include "common/dbus/bus_message.h"
#include "common/dbus/caller_connections.h"
#include "common/dbus/dbus_dispatch.h"
#include "common/errors.h"
#include "common/variant.h"

namespace vorn {

// What a daemon tells the skeleton about itself.
struct ModuleIdentity {
    std::string program;          // "mediad": bus name "com.quorsel.mediad", module_name of the heartbeat
    ERRORS_SOURCE source = SOURCE_BUSINESS;  // log source of the loop's and the calls' failures
    bool heartbeat = true;        // "module_alive" on the watchdog interface (keeperd: false)
    bool loopOnOwnThread = true;  // true: the loop runs on a thread named "dbus"; false: on Run()'s thread
};

class BusModule;

// A method return whose body is marshalled once, for an answer that never
// changes: each caller gets a copy of it addressed to its call, which costs a
// copy of the bytes instead of marshalling the body again.
class PreparedReply {
public:
    explicit PreparedReply(const Variant& body);

    // The return of `call`; null when the call cannot be answered.
    DBusMessagePtr For(const ReplyMessage& call) const;

private:
    DBusMessagePtr template_;
};

// A received method call answered later, from any thread, at most once: the
// first Send wins and later ones are dropped (so a time-out answer and the
// late real one cannot both go out). Copies share the call.
class DeferredReply {
public:
    DeferredReply() = default;

    // Sends `body` as the method return. False when the call was answered
    // already, wants no answer, or the return could not be sent.
    bool Send(const Variant& body) const;
    bool Send(const PreparedReply& prepared) const;
    bool Answered() const;

private:
    friend class BusModule;
    // True for the one Send that answers a call that wants an answer.
    bool Claim() const;
    struct State;
    explicit DeferredReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class BusModule {
public:
    using SignalHandler = std::function<bool(ReplyMessage& signal)>;
    // Reads the call, appends its reply Variant to `reply` and returns it.
    using MethodHandler = std::function<BusMessage&(ReplyMessage& call, BusMessage& reply)>;
    // Takes the call and answers it later through `reply`.
    using DeferredMethodHandler = std::function<void(ReplyMessage& call, DeferredReply reply)>;
    using SignalTable = std::map<DBusHandlerKey, SignalHandler>;  // (interface, member)
    using MethodTable = std::map<DBusHandlerKey, MethodHandler>;
    using DeferredMethodTable = std::map<DBusHandlerKey, DeferredMethodHandler>;

    static constexpr int kLoopWaitMs = 1000;
    static constexpr int kCallTimeoutMs = 60000;

    // Connects to the system bus (signals and calls work from here on).
    explicit BusModule(ModuleIdentity identity);
    virtual ~BusModule();
    BusModule(const BusModule&) = delete;
    BusModule& operator=(const BusModule&) = delete;

    // Takes the name (DBUS_INIT when that, or connecting, fails),
    // subscribes to every interface the signal table names
    // (DBUS_ADD_INTERFACE), calls Start(), logs OK_MODULE_STARTED and runs the
    // loop until Stop(). Each pass: stop test, heartbeat, wait at most
    // kLoopWaitMs (less when a timed task falls due), dispatch every queued
    // message (a heartbeat before each), run the deferred tasks (a heartbeat
    // before each). Then Finish() runs (the module's threads can still call
    // other daemons); messages left unhandled are dropped. Returns 0; throws
    // the error triple when the daemon cannot start.
    int Run();
    // Any thread, idempotent; wakes the loop, which ends at the top of its next pass.
    void Stop();
    // What the module's own threads wait on.
    std::shared_future<void> StopFuture() const { return stopped_; }
    bool Stopping() const;

    // Any thread. A signal on path "/"; a failure is logged (DBUS_SEND_SIGNAL).
    void EmitSignal(const std::string& interface, const std::string& member, const Variant& body);
    // Any thread. A method call on the command interface of `destination` (a
    // bus name) with one Variant body; the reply's Variant. A call that cannot
    // be created: DBUS_SEND_METHOD logged, {"return_code": UNKNOWN,
    // "return_message": text}. No answer (time-out, error reply, no such
    // name): DBUS_GET_METHOD logged, {"return_code": DBUS_GET_METHOD,
    // "return_message": text}. Never throws for a bus failure.
    Variant CallModule(const std::string& destination, const std::string& member, const Variant& argument,
                       int timeoutMs = kCallTimeoutMs);
    // Any thread. Runs `task` on the loop thread after the current pass's
    // messages, in posting order; tasks not run when the loop ends are dropped.
    void PostTask(std::function<void()> task);
    // The same, not before `delay` has passed (equal due times keep their order).
    void PostTaskAfter(std::chrono::milliseconds delay, std::function<void()> task);

    const ModuleIdentity& Identity() const { return identity_; }
    const std::string& BusName() const { return busName_; }
    // True on the thread that runs the loop, while it runs.
    bool OnLoopThread() const;
    // Debug builds: aborts off the loop thread. For members marked "loop
    // thread only", which hold no lock because nothing else touches them.
    void AssertOnLoopThread() const { assert(OnLoopThread()); }

protected:
    // The daemon's tables, read once before the loop starts. The skeleton adds
    // "info", "exit" and "initialization" on the command interface unless the
    // daemon serves them itself.
    virtual SignalTable Signals() { return {}; }
    virtual MethodTable Methods() { return {}; }
    virtual DeferredMethodTable DeferredMethods() { return {}; }
    // Starts the module's own threads and state, after the name is taken and
    // before the loop serves anything. Throwing ends Run() (Finish() runs first).
    virtual void Start() {}
    // After the loop stopped dispatching: stop and join the module's own
    // threads (also after a Start() that threw part of the way).
    virtual void Finish() {}
    // The answer of "initialization": OK once ready (default: once Start() returned).
    virtual bool Initialized() const { return started_; }
    // The "info" body: {"return_code": OK, "return_message": MakeModuleInfo(program)}.
    virtual Variant Info() const;

private:
    friend class DeferredReply;
    struct Tables;
    struct OutstandingCall;
    using Clock = std::chrono::steady_clock;

    void TakeName();
    Tables BuildTables();
    void Serve(const Tables& tables);
    void Pass(const Tables& tables);
    void FinishWhenServed();
    void Dispatch(const Tables& tables, ReplyMessage& message);
    void Heartbeat();
    int WaitBudgetMs();
    bool TakeTask(std::function<void()>& task);

    // Sends and flushes; wakes the loop when the flush of another thread
    // read messages the loop would otherwise not see until its wait ends.
    // Any thread.
    bool Transmit(DBusMessage* message, dbus_uint32_t* serial = nullptr);
    bool SendReply(ReplyMessage& call, const Variant& body);
    // The next message for the loop: the backlog first, replies to
    // outstanding calls routed on the way. Pumping thread only.
    ReplyMessage NextMessage();
    // Routes a reply to its waiting caller; false for any other message.
    bool Route(ReplyMessage& message);
    // Waits up to `budgetMs` for traffic and moves every message in: replies
    // routed, the rest to the backlog. Pumping thread only.
    void PumpOnce(int budgetMs);
    ReplyMessage AwaitReply(std::future<ReplyMessage>& reply, Clock::time_point deadline);
    // A call and its answer (invalid on time-out or when not `sent`).
    ReplyMessage CallFromLoop(BusMessage& call, int timeoutMs, bool& sent);
    ReplyMessage CallFromOwnConnection(BusMessage& call, int timeoutMs, bool& sent);

    const ModuleIdentity identity_;
    const std::string busName_;
    BusConnection bus_;

    std::promise<void> stopPromise_;
    std::shared_future<void> stopped_;
    std::once_flag stopOnce_;
    std::atomic<bool> started_{false};

    // The thread pumping the connection: the loop's, while it runs.
    std::atomic<std::thread::id> pumper_{};
    std::deque<ReplyMessage> backlog_;  // belongs to the pumping thread
    CallerConnections callers_;         // for the calls of every other thread

    std::mutex callsMutex_;
    std::map<dbus_uint32_t, std::shared_ptr<OutstandingCall>> calls_;  // by the call's serial

    std::mutex tasksMutex_;
    std::deque<std::function<void()>> tasks_;
    std::multimap<Clock::time_point, std::function<void()>> timedTasks_;

    // The loop stopped dispatching. A condition variable rather than a
    // future: waiting in pthread_cond_wait keeps the thread open to signals
    // under ThreadSanitizer, which holds a signal back while its thread sits
    // in a bare futex wait.
    std::mutex servedMutex_;
    std::condition_variable servedCondition_;
    bool served_ = false;
};

}  // namespace vorn
