/*
 * Implements the D-Bus skeleton every daemon shares. The constructor connects; Run() takes the bus
 * name, merges the daemon's tables with the standard members, subscribes to the signal interfaces
 * and calls Start(). The loop then serves on its own thread or on Run()'s thread, while another
 * thread waits for `served_` before calling Finish(). Each pass waits for a budget derived from
 * the task queues, dispatches messages and then runs posted tasks. A call made from the loop is
 * parked in `calls_` by serial while the loop keeps pumping, with unrelated messages held in
 * `backlog_`. DeferredReply copies share one State, whose atomic flag lets only the first Send
 * answer.
 */
#include "common/daemon/bus_module.h"

#include <syslog.h>

#include <algorithm>
#include <set>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/dbus/dbus_wire.h"
#include "common/logging.h"

namespace vorn {

namespace {

// How long a caller waits for its reply before it looks again whether it
// must pump the connection itself (no loop running).

std::string ErrorTextOf(const ReplyMessage& reply) {
    // Turns an error reply into text by letting libdbus fill a DBusError from the reply's error
    // name and message.
    ScopedDBusError error;
    dbus_set_error_from_message(error.get(), reply.Raw());
    return error.Text();
}

// With a 60000 ms time-out this yields "Name: org.freedesktop.DBus.Error.NoReply. Message: Did not
// receive a reply within 60000 ms".
std::string NoReplyText(int timeoutMs) {
    return std::string("Name: ") + DBUS_ERROR_NO_REPLY + ". Message: Did not receive a reply within " +
           std::to_string(timeoutMs) + " ms";
}

std::string NotConnectedText() { return std::string("Name: ") + DBUS_ERROR_DISCONNECTED + ". Message: Not connected"; }

}  // namespace

// Shared by every copy of a DeferredReply: `module` transmits the answer, `call` keeps its own
// reference to the received call, and `answered` is exchanged so that racing threads produce
// exactly one winner.
struct DeferredReply::State {
    State(BusModule* owner, ReplyMessage message) : module(owner), call(std::move(message)) {}
    BusModule* const module;
    const ReplyMessage call;
    std::atomic<bool> answered{false};
};

// Marshalled once; if the message cannot be allocated, `template_` stays null and For() returns
// null for every call.
PreparedReply::PreparedReply(const Variant& body) : template_(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN)) {
    if (!template_) return;
    DBusMessageIter iterator;
    dbus_message_iter_init_append(template_.get(), &iterator);
    AppendVariant(body, &iterator);
}

DBusMessagePtr PreparedReply::For(const ReplyMessage& call) const {
    // As dbus_message_new_method_return addresses it; a call never sent
    // (serial 0) has no return.
    const dbus_uint32_t serial = call.IsValid() ? dbus_message_get_serial(call.Raw()) : 0;
    if (!template_ || serial == 0) return nullptr;
    DBusMessagePtr reply(dbus_message_copy(template_.get()));
    if (!reply || !dbus_message_set_reply_serial(reply.get(), serial)) return nullptr;
    const char* sender = dbus_message_get_sender(call.Raw());
    if (sender != nullptr && !dbus_message_set_destination(reply.get(), sender)) return nullptr;
    // A method return is never answered itself, so the copy is flagged as expecting no reply.
    dbus_message_set_no_reply(reply.get(), TRUE);
    return reply;
}

// The exchange marks the call answered even when the caller asked for no reply, so every later
// Send also fails; a default-constructed reply has no state and never claims.
bool DeferredReply::Claim() const {
    if (!state_ || state_->answered.exchange(true)) return false;
    return !dbus_message_get_no_reply(state_->call.Raw());
}

bool DeferredReply::Send(const PreparedReply& prepared) const {
    // The claim is spent before the copy is built, so a null copy or a failed send leaves the call
    // unanswered for good.
    if (!Claim()) return false;
    const DBusMessagePtr reply = prepared.For(state_->call);
    return reply && state_->module->Transmit(reply.get());
}

bool DeferredReply::Send(const Variant& body) const {
    if (!Claim()) return false;
    // AppendVariant may throw; the exception is logged and false returned, while the claim stays
    // taken.
    try {
        BusMessage reply;
        if (!reply.NewMethodReturn(state_->call)) return false;
        AppendVariant(body, reply);
        return state_->module->Transmit(reply.Raw());
    } catch (...) {
        ExceptionHandler(true);
        return false;
    }
}

// Also true after a claim whose send failed.
bool DeferredReply::Answered() const { return state_ && state_->answered.load(); }

struct BusModule::Tables {
    SignalTable signals;
    MethodTable methods;
    DeferredMethodTable deferred;
};

struct BusModule::OutstandingCall {
    std::promise<ReplyMessage> reply;
};

BusModule::BusModule(ModuleIdentity identity)
    : identity_(std::move(identity)), busName_(kBusNamePrefix + identity_.program) {
    // libdbus is thread-safe by default since 1.7; say so for older ones.
    dbus_threads_init_default();
    // A shared future, so Stopping() can poll it and the module's threads can wait on
    // StopFuture().
    stopped_ = stopPromise_.get_future().share();
    // Connected from the start, so that signals and calls work before Run()
    // (a failure here shows when Run() takes the name).
    bus_.Connect();
}

BusModule::~BusModule() = default;

Variant BusModule::Info() const { return ErrorDetails(OK, MakeModuleInfo(identity_.program)); }

bool BusModule::Stopping() const { return stopped_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

void BusModule::Stop() {
    // call_once, because setting the promise twice would throw; Wake() pulls the loop out of its
    // wait so it sees the stop at the top of its next pass.
    std::call_once(stopOnce_, [this] { stopPromise_.set_value(); });
    bus_.Wake();
}

// `pumper_` is set only while Serve() runs, so this is false before Run() and after the loop ends,
// and every CallModule then goes through a lent connection.
bool BusModule::OnLoopThread() const { return pumper_.load() == std::this_thread::get_id(); }

void BusModule::TakeName() {
    // A non-zero result throws DBUS_INIT with the connection's last error; a failed Connect() in
    // the constructor surfaces here.
    if (bus_.RequestName(busName_) != 0) {
        ThrowError(identity_.source, ErrorDetails(DBUS_INIT, bus_.GetLastError()), WHERE);
    }
}

BusModule::Tables BusModule::BuildTables() {
    Tables tables{Signals(), Methods(), DeferredMethods()};
    const auto add = [&tables](const std::string& member, MethodHandler handler) {
        const DBusHandlerKey key{kCommandInterface, member};
        // A standard member is skipped when the daemon serves it as a deferred method, and emplace
        // keeps a daemon's own method-table entry for the same key.
        if (tables.deferred.count(key) == 0) tables.methods.emplace(key, std::move(handler));
    };
    add(kInfoMember, [this](ReplyMessage&, BusMessage& reply) -> BusMessage& {
        AppendVariant(Info(), reply);
        return reply;
    });
    add(kExitMember, [this](ReplyMessage&, BusMessage& reply) -> BusMessage& {
        // The reply still goes out, because Dispatch transmits it before the loop reaches its next
        // stop test.
        Stop();
        AppendVariant(ErrorDetails(OK), reply);
        return reply;
    });
    add(kInitializationMember, [this](ReplyMessage&, BusMessage& reply) -> BusMessage& {
        AppendVariant(ErrorDetails(Initialized() ? OK : UNKNOWN, busName_), reply);
        return reply;
    });
    return tables;
}

int BusModule::Run() {
    TakeName();
    const Tables tables = BuildTables();
    // The set collapses the signal keys to distinct interfaces, so each match rule is added once.
    std::set<std::string> interfaces;
    for (const auto& entry : tables.signals) interfaces.insert(entry.first.first);
    for (const std::string& interface : interfaces) {
        if (bus_.AddMatch(interface) != 0) {
            ThrowError(identity_.source, ErrorDetails(DBUS_ADD_INTERFACE, bus_.GetLastError()), WHERE);
        }
    }
    try {
        Start();
    } catch (...) {
        // Finish() runs before the rethrow so that threads a partly completed Start() launched are
        // joined.
        Finish();
        throw;
    }
    // Set only after Start() returns, which makes the default Initialized() answer OK from here
    // on.
    started_ = true;
    LogEvent(LOG_NOTICE, identity_.source, OK_MODULE_STARTED, MakeModuleInfo(identity_.program));

    if (identity_.loopOnOwnThread) {
        // `tables` is captured by reference; the join before Run() returns keeps it alive for the
        // whole loop.
        std::thread loop = StartThread("dbus", [this, &tables] { Serve(tables); });
        FinishWhenServed();
        loop.join();
    } else {
        std::thread finisher = StartThread("finisher", [this] { FinishWhenServed(); });
        Serve(tables);
        finisher.join();
    }
    return 0;
}

void BusModule::FinishWhenServed() {
    {
        std::unique_lock<std::mutex> lock(servedMutex_);
        // Finish() waits until the loop has stopped dispatching, so no handler runs while the
        // module's threads are torn down.
        servedCondition_.wait(lock, [this] { return served_; });
    }
    try {
        Finish();
    } catch (...) {
        // A Finish() failure is logged rather than thrown, so Run() still joins the loop thread
        // and returns 0.
        ExceptionHandler(true);
    }
}

void BusModule::Serve(const Tables& tables) {
    // Set first, so that CallModule from a handler or task on this thread takes the pumping path.
    pumper_ = std::this_thread::get_id();
    while (!Stopping()) {
        try {
            Pass(tables);
        } catch (...) {
            // A failed pass is logged and the loop goes on; only Stop() ends it.
            ExceptionHandler(true);
        }
    }
    {
        std::lock_guard<std::mutex> lock(servedMutex_);
        served_ = true;
    }
    servedCondition_.notify_all();
    // Cleared after `served_` is flagged; messages still in the backlog are dropped with the
    // clear.
    pumper_ = std::thread::id();
    backlog_.clear();
}

void BusModule::Pass(const Tables& tables) {
    // A heartbeat before the wait and before each message and task keeps the daemon visibly alive
    // through a long pass.
    Heartbeat();
    bus_.Wait(WaitBudgetMs());
    for (ReplyMessage message = NextMessage(); message.IsValid(); message = NextMessage()) {
        Heartbeat();
        Dispatch(tables, message);
    }
    std::function<void()> task;
    // Tasks posted by a running task, and timed tasks falling due meanwhile, run in this same
    // pass.
    while (TakeTask(task)) {
        Heartbeat();
        task();
    }
}

void BusModule::Dispatch(const Tables& tables, ReplyMessage& message) {
    const int type = dbus_message_get_type(message.Raw());
    const DBusHandlerKey key{message.GetInterface(), message.GetMember()};
    if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
        const auto handler = tables.signals.find(key);
        // Signals nobody handles are ignored; a handler's failure goes to HandleSignalFailure and
        // never reaches the loop.
        if (handler == tables.signals.end()) return;
        try {
            handler->second(message);
        } catch (...) {
            dbus_detail::HandleSignalFailure();
        }
        return;
    }
    // Method returns and errors that Route() did not claim, for example late replies to calls that
    // timed out, are dropped here.
    if (type != DBUS_MESSAGE_TYPE_METHOD_CALL) return;

    if (const auto deferred = tables.deferred.find(key); deferred != tables.deferred.end()) {
        DeferredReply reply(
            std::make_shared<DeferredReply::State>(this, ReplyMessage(dbus_message_ref(message.Raw()))));
        try {
            deferred->second(message, reply);
        } catch (...) {
            // Sends the body ExceptionHandler reports; if the handler already answered, Claim()
            // drops this.
            reply.Send(std::get<1>(ExceptionHandler(true)));
        }
        return;
    }
    const auto method = tables.methods.find(key);
    if (method == tables.methods.end()) {
        // A failure to send the unknown-method error throws; Serve() logs it and carries on.
        if (!dbus_detail::AnswerUnknownMethod(bus_, message)) {
            ThrowError(identity_.source, ErrorDetails(DBUS_SEND_METHOD, bus_.GetLastError()), WHERE);
        }
        return;
    }
    BusMessage reply;
    if (!reply.NewMethodReturn(message)) {
        ThrowError(identity_.source, ErrorDetails(DBUS_SEND_METHOD, bus_.GetLastError()), WHERE);
    }
    try {
        method->second(message, reply);
    } catch (...) {
        // The handler's failure is written into `reply`, so the caller still receives an answer.
        dbus_detail::HandleMethodFailure(reply);
    }
    if (!Transmit(reply.Raw())) {
        ThrowError(identity_.source, ErrorDetails(DBUS_SEND_METHOD, bus_.GetLastError()), WHERE);
    }
}

void BusModule::Heartbeat() {
    if (!identity_.heartbeat) return;
    EmitSignal(kWatchdogInterface, kModuleAliveMember, MapVariant{{kModuleName, identity_.program}});
}

int BusModule::WaitBudgetMs() {
    if (!backlog_.empty()) return 0;
    std::lock_guard<std::mutex> lock(tasksMutex_);
    if (!tasks_.empty()) return 0;
    if (timedTasks_.empty()) return kLoopWaitMs;
    // Timed tasks are ordered by due time, so the first entry bounds the wait.
    const auto due = timedTasks_.begin()->first - Clock::now();
    // Rounded up, so that the task is due when the wait ends.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due).count();
    // For example, a task due in 250.3 ms gives 251; an overdue one gives 0, and one due later
    // than kLoopWaitMs gives 1000.
    return static_cast<int>(std::clamp<long long>(ms, 0, kLoopWaitMs));
}

bool BusModule::TakeTask(std::function<void()>& task) {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    // Due timed tasks come first, one per call; the multimap keeps equal due times in posting
    // order.
    if (!timedTasks_.empty() && timedTasks_.begin()->first <= Clock::now()) {
        task = std::move(timedTasks_.begin()->second);
        timedTasks_.erase(timedTasks_.begin());
        return true;
    }
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
    return true;
}

void BusModule::PostTask(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasks_.push_back(std::move(task));
    }
    // Wakes after the lock is released, so the loop recomputes its budget and finds the task.
    bus_.Wake();
}

void BusModule::PostTaskAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        timedTasks_.emplace(Clock::now() + delay, std::move(task));
    }
    bus_.Wake();
}

bool BusModule::Transmit(DBusMessage* message, dbus_uint32_t* serial) {
    DBusConnection* connection = bus_.Raw();
    if (connection == nullptr || message == nullptr) return false;
    if (!dbus_connection_send(connection, message, serial)) return false;
    dbus_connection_flush(connection);
    // Only messages the flush read are hidden from the loop's poll; bytes
    // still in the socket wake it by themselves.
    if (!OnLoopThread() && dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) {
        bus_.Wake();
    }
    return true;
}

void BusModule::EmitSignal(const std::string& interface, const std::string& member, const Variant& body) {
    BusMessage signal;
    if (!signal.NewSignal(kObjectPath, interface, member)) {
        LogEvent(LOG_ERR, identity_.source, DBUS_SEND_SIGNAL, member + " cannot be created on " + interface);
        return;
    }
    AppendVariant(body, signal);
    if (!Transmit(signal.Raw())) {
        LogEvent(LOG_ERR, identity_.source, DBUS_SEND_SIGNAL, member + " " + NotConnectedText());
    }
}

bool BusModule::Route(ReplyMessage& message) {
    const int type = dbus_message_get_type(message.Raw());
    if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) return false;
    std::shared_ptr<OutstandingCall> call;
    {
        std::lock_guard<std::mutex> lock(callsMutex_);
        // Replies are matched by the serial their call was sent under; the entry is removed under
        // the lock so that only one thread fulfils it.
        const auto found = calls_.find(dbus_message_get_reply_serial(message.Raw()));
        if (found == calls_.end()) return false;
        call = std::move(found->second);
        calls_.erase(found);
    }
    // Fulfilled outside the lock; the waiting AwaitReply() sees it on its next readiness test.
    call->reply.set_value(std::move(message));
    return true;
}

ReplyMessage BusModule::NextMessage() {
    // The backlog goes first, so messages parked while the loop awaited a reply are handled in
    // arrival order.
    if (!backlog_.empty()) {
        ReplyMessage message = std::move(backlog_.front());
        backlog_.pop_front();
        return message;
    }
    while (true) {
        ReplyMessage message = bus_.PopMessage();
        if (!message.IsValid() || !Route(message)) return message;
    }
}

void BusModule::PumpOnce(int budgetMs) {
    bus_.Wait(budgetMs);
    for (ReplyMessage message = bus_.PopMessage(); message.IsValid(); message = bus_.PopMessage()) {
        // Everything except replies waits in the backlog until NextMessage() hands it out.
        if (!Route(message)) backlog_.push_back(std::move(message));
    }
}

ReplyMessage BusModule::AwaitReply(std::future<ReplyMessage>& reply, Clock::time_point deadline) {
    const auto ready = [&reply] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    const auto remainingMs = [deadline] {
        return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    };
    // The loop pumps for its own call, keeping the heartbeat; other messages
    // wait their turn.
    while (!ready() && remainingMs() > 0) {
        Heartbeat();
        // Pumps in slices of at most kLoopWaitMs, with a heartbeat per slice; 2500 ms left gives
        // waits of 1000, 1000 and 500.
        PumpOnce(static_cast<int>(std::min<long long>(remainingMs(), kLoopWaitMs)));
    }
    return ready() ? reply.get() : ReplyMessage();
}

ReplyMessage BusModule::CallFromLoop(BusMessage& call, int timeoutMs, bool& sent) {
    auto outstanding = std::make_shared<OutstandingCall>();
    std::future<ReplyMessage> future = outstanding->reply.get_future();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    dbus_uint32_t serial = 0;
    sent = false;
    if (DBusConnection* connection = bus_.Raw(); connection != nullptr) {
        // Registered under the lock the router takes, so the reply cannot
        // overtake its entry.
        std::lock_guard<std::mutex> lock(callsMutex_);
        // Sending and registering happen under one lock; Route() takes the same lock, so a reply
        // arriving at once still finds its entry.
        sent = dbus_connection_send(connection, call.Raw(), &serial);
        if (sent) calls_.emplace(serial, outstanding);
    }
    if (!sent) return ReplyMessage();
    dbus_connection_flush(bus_.Raw());
    ReplyMessage answer = AwaitReply(future, deadline);
    std::lock_guard<std::mutex> lock(callsMutex_);
    // Removes the entry on a time-out; after a routed reply Route() has already erased it.
    calls_.erase(serial);
    return answer;
}

ReplyMessage BusModule::CallFromOwnConnection(BusMessage& call, int timeoutMs, bool& sent) {
    sent = false;
    std::optional<CallerConnections::Lease> lease = callers_.Borrow();
    // Without a lease, `sent` stays false and CallModule reports "Not connected".
    return lease ? (*lease)->Exchange(call, timeoutMs, sent) : ReplyMessage();
}

Variant BusModule::CallModule(const std::string& destination, const std::string& member, const Variant& argument,
                              int timeoutMs) {
    const std::string what = destination + " " + member + " ";
    BusMessage call;
    if (!call.NewMethodCall(destination, kObjectPath, kCommandInterface, member)) {
        const std::string text = what + "cannot be created";
        LogEvent(LOG_ERR, identity_.source, DBUS_SEND_METHOD, text);
        return ErrorDetails(UNKNOWN, text);
    }
    AppendVariant(argument, call);

    // The loop waits for its own calls while it keeps pumping; any other
    // thread waits on a connection of its own, so its reply neither waits for
    // the loop nor costs the loop a wake-up.
    bool sent = false;
    const ReplyMessage answer =
        OnLoopThread() ? CallFromLoop(call, timeoutMs, sent) : CallFromOwnConnection(call, timeoutMs, sent);

    // Only a method return carries a Variant body; error replies, time-outs and unsent calls each
    // get their own text below.
    if (answer.IsValid() && dbus_message_get_type(answer.Raw()) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        return ReadVariant(answer);
    }
    const std::string text =
        what + (answer.IsValid() ? ErrorTextOf(answer) : sent ? NoReplyText(timeoutMs) : NotConnectedText());
    LogEvent(LOG_ERR, identity_.source, DBUS_GET_METHOD, text);
    return ErrorDetails(DBUS_GET_METHOD, text);
}

}  // namespace vorn
