// The daemon skeleton on the test's private bus: modules run in this process
// (so their log lines can be captured) and are talked to through a client
// connection of their own, as another daemon would.

#include "common/daemon/bus_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/dbus/dbus_wire.h"
#include "common/testing/bus_client.h"
#include "common/testing/heartbeat_watch.h"
#include "common/testing/log_capture.h"
#include "common/testing/variant_printer.h"
#include "common/testing/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string NextProgram(const std::string& stem) {
    static std::atomic<int> number{0};
    return stem + std::to_string(++number);
}

long long ReturnCodeOf(const Variant& reply) {
    const Variant code = GetFieldOr(kReturnCode, reply, Variant(-1LL));
    return code.is<long long>() ? code.get<long long>() : -1;
}

std::string MessageOf(const Variant& reply) {
    const Variant text = GetFieldOr(kReturnMessage, reply, Variant(""));
    return text.is<std::string>() ? text.get<std::string>() : "";
}

std::string MillisecondsText(Clock::duration time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time).count()) + " ms";
}

constexpr int kAnswerMs = BusClient::kAnswerMs;

const Variant kPreparedBody =
    MapVariant{{kReturnCode, OK}, {"list", VectorVariant{MapVariant{{"act", "a"}}, MapVariant{{"act", "b"}}}}};

// A module with one handler of each kind, and hooks for Start and Finish.
class TestModule : public vorn::BusModule {
public:
    explicit TestModule(const std::string& program, bool loopOnOwnThread = true)
        : BusModule({program, SOURCE_TIMERS, true, loopOnOwnThread}) {}

    std::function<void()> onStart;
    std::function<void()> onFinish;
    std::atomic<int> pings{0};
    std::atomic<int> lateSends{0};        // answers refused because the call was answered already
    std::atomic<int> preparedRefused{0};  // second answers of "prepared" calls
    std::atomic<bool> loopBusy{false};    // inside "busy"

protected:
    SignalTable Signals() override {
        return {
            {{kSignalInterface, "ping"}, [this](ReplyMessage&) { return ++pings > 0; }},
            {{kSignalInterface, "fail"}, [](ReplyMessage&) -> bool { throw std::logic_error("signal failed"); }},
        };
    }
    MethodTable Methods() override {
        return {
            {{kCommandInterface, "echo"},
             [](ReplyMessage& call, BusMessage& reply) -> BusMessage& {
                 AppendVariant(ReadVariant(call), reply);
                 return reply;
             }},
            {{kCommandInterface, "fail"},
             [](ReplyMessage&, BusMessage&) -> BusMessage& {
                 ThrowError(SOURCE_TIMERS, ErrorDetails(ARGUMENT, "bad body"), "TestModule fail");
             }},
            // Holds the loop's thread until ReleaseLoop(), or "ms" at the most.
            {{kCommandInterface, "busy"},
             [this](ReplyMessage& call, BusMessage& reply) -> BusMessage& {
                 const std::chrono::milliseconds most(GetInt64Field("ms", ReadVariant(call), 0, 120000, "busy"));
                 std::unique_lock<std::mutex> lock(holdMutex_);
                 loopBusy = true;
                 holdCondition_.wait_for(lock, most, [this] { return released_; });
                 loopBusy = false;
                 AppendVariant(ErrorDetails(OK), reply);
                 return reply;
             }},
            // Calls the module named in the body from the loop's own thread.
            {{kCommandInterface, "relay"},
             [this](ReplyMessage& call, BusMessage& reply) -> BusMessage& {
                 const Variant body = ReadVariant(call);
                 AppendVariant(CallModule(GetStringField("to", body, "relay"), GetStringField("member", body, "relay"),
                                          MapVariant{{"via", Identity().program}},
                                          static_cast<int>(GetInt64Field("timeout", body, 1, 60000, "relay"))),
                               reply);
                 return reply;
             }},
        };
    }
    DeferredMethodTable DeferredMethods() override {
        return {
            // Answered by a timed task after "ms"; a second answer from
            // another thread, once the task's is out, finds it answered.
            {{kCommandInterface, "later"},
             [this](ReplyMessage& call, vorn::DeferredReply reply) {
                 const Variant body = ReadVariant(call);
                 const auto ms = std::chrono::milliseconds(GetInt64Field("ms", body, 0, 10000, "later"));
                 auto answered = std::make_shared<std::promise<void>>();
                 std::shared_future<void> taskAnswered = answered->get_future().share();
                 PostTaskAfter(ms, [reply, answered] {
                     reply.Send(MapVariant{{kReturnCode, OK}, {"by", "task"}});
                     answered->set_value();
                 });
                 std::lock_guard<std::mutex> lock(workersMutex_);
                 workers_.emplace_back([this, reply, taskAnswered] {
                     taskAnswered.wait_for(kEventMargin);
                     if (!reply.Send(MapVariant{{"by", "thread"}})) ++lateSends;
                 });
             }},
            // Answered from a thread of its own with the prepared reply,
            // then once more, which is refused.
            {{kCommandInterface, "prepared"},
             [this](ReplyMessage&, vorn::DeferredReply reply) {
                 std::lock_guard<std::mutex> lock(workersMutex_);
                 workers_.emplace_back([this, reply] {
                     reply.Send(prepared_);
                     if (!reply.Send(prepared_)) ++preparedRefused;
                 });
             }},
            {{kCommandInterface, "later_fail"},
             [](ReplyMessage&, vorn::DeferredReply) { ThrowError(SOURCE_TIMERS, ErrorDetails(LOGIN), "later_fail"); }},
        };
    }
    void Start() override {
        if (onStart) onStart();
    }
    void Finish() override {
        {
            std::lock_guard<std::mutex> lock(workersMutex_);
            for (auto& worker : workers_) worker.join();
        }
        if (onFinish) onFinish();
    }

public:
    void ReleaseLoop() {
        {
            std::lock_guard<std::mutex> lock(holdMutex_);
            released_ = true;
        }
        holdCondition_.notify_all();
    }

private:
    std::mutex holdMutex_;
    std::condition_variable holdCondition_;
    bool released_ = false;
    const vorn::PreparedReply prepared_{kPreparedBody};
    std::mutex workersMutex_;
    std::vector<std::thread> workers_;
};

// Runs a module's Run() on a thread of the test; stops and joins it at the end.
class Running {
public:
    explicit Running(vorn::BusModule& module) : module_(module) {
        thread_ = std::thread([this] {
            try {
                status_ = module_.Run();
            } catch (...) {
                error_ = ExceptionHandler(false);
                failed_ = true;
            }
        });
    }
    ~Running() { Join(); }
    int Join() {
        if (thread_.joinable()) {
            module_.Stop();
            thread_.join();
        }
        return status_;
    }
    bool Failed() const { return failed_; }
    const ThrowType& Error() const { return error_; }

private:
    vorn::BusModule& module_;
    std::thread thread_;
    int status_ = -1;
    std::atomic<bool> failed_{false};
    ThrowType error_;
};

// A client on the test's bus.
class Client : public BusClient {
public:
    bool Emit(const std::string& member) {
        BusMessage signal;
        return signal.NewSignal(kObjectPath, kSignalInterface, member) && Connection().SendSignal(signal) == 0;
    }
    // Asks "initialization" until the module answers OK.
    bool AwaitReady(const std::string& busName) {
        return WaitUntil([&] { return ReturnCodeOf(Call(busName, kInitializationMember, MapVariant{}, 1000)) == OK; });
    }
};

class BusModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = std::make_unique<TestModule>(NextProgram("skeleton"));
        running_ = std::make_unique<Running>(*module_);
        ASSERT_TRUE(client_.AwaitReady(module_->BusName()));
    }
    void TearDown() override {
        running_.reset();
        module_.reset();
    }

    Client client_;
    std::unique_ptr<TestModule> module_;
    std::unique_ptr<Running> running_;
};

TEST_F(BusModuleTest, StandardMembersAndTheTables) {
    const std::string& name = module_->BusName();
    EXPECT_EQ(client_.Call(name, kInfoMember),
              Variant(MapVariant{{kReturnCode, OK}, {kReturnMessage, MakeModuleInfo(module_->Identity().program)}}));
    EXPECT_EQ(client_.Call(name, kInitializationMember),
              Variant(MapVariant{{kReturnCode, OK}, {kReturnMessage, name}}));
    EXPECT_EQ(client_.Call(name, "echo", MapVariant{{"x", 5}}), Variant(MapVariant{{"x", 5}}));

    LogCapture log;
    EXPECT_EQ(client_.Call(name, "fail"), Variant(ErrorDetails(ARGUMENT, "bad body")));
    EXPECT_TRUE(log.Contains("@Timers|32796|ARGUMENT|bad body TestModule fail"));
    EXPECT_EQ(client_.Call(name, "later_fail"), Variant(ErrorDetails(LOGIN)));

    EXPECT_FALSE(client_.Call(name, "no_such_member", MapVariant{}, kAnswerMs).valid());
    EXPECT_NE(client_.LastError().find("UnknownMethod"), std::string::npos) << client_.LastError();

    // A signal whose handler throws is logged and the loop goes on.
    ASSERT_TRUE(client_.Emit("fail"));
    ASSERT_TRUE(client_.Emit("ping"));
    ASSERT_TRUE(client_.Emit("ping"));
    EXPECT_EQ(ReturnCodeOf(client_.Call(name, kInfoMember)), OK);  // the signals went before
    EXPECT_EQ(module_->pings, 2);
    EXPECT_TRUE(log.Contains("|UNKNOWN|signal failed"));

    EXPECT_EQ(client_.Call(name, kExitMember), Variant(ErrorDetails(OK)));
    EXPECT_EQ(running_->Join(), 0);
}

// An idle loop beats again and again with no message to wake it, and no
// faster than once a second.
TEST_F(BusModuleTest, HeartbeatAboutOnceASecondWhenIdle) {
    HeartbeatWatch watch(module_->Identity().program);  // subscribed once built
    const auto from = Clock::now();
    EXPECT_TRUE(watch.WaitForBeats(3, from));
    const auto to = Clock::now();
    std::cout << watch.CountBetween(from, to) << " beats in " << MillisecondsText(to - from) << "\n";
    EXPECT_TRUE(watch.NoFasterThanOnceASecond(from, to)) << watch.CountBetween(from, to) << " beats";
}

// The first answer wins: the timed task's; the thread's later one is refused.
TEST_F(BusModuleTest, DeferredReplyIsSentOnceFromAnyThread) {
    const auto start = Clock::now();
    const Variant reply = client_.Call(module_->BusName(), "later", MapVariant{{"ms", 300}});
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, OK}, {"by", "task"}}));
    WaitUntil([&] { return module_->lateSends != 0; });
    EXPECT_EQ(module_->lateSends, 1);
}

// A body marshalled once answers every caller, each at its own call, from a
// thread that is not the loop's; the loop serves on between the answers.
TEST_F(BusModuleTest, PreparedReplyAnswersEachCallerOnce) {
    const std::string& name = module_->BusName();
    Client other;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(client_.Call(name, "prepared", MapVariant{}, kAnswerMs), kPreparedBody);
        EXPECT_EQ(other.Call(name, "prepared", MapVariant{}, kAnswerMs), kPreparedBody);
        EXPECT_EQ(other.Call(name, "echo", MapVariant{{"round", round}}, kAnswerMs),
                  Variant(MapVariant{{"round", round}}));
    }
    WaitUntil([&] { return module_->preparedRefused >= 6; });
    EXPECT_EQ(module_->preparedRefused, 6);
}

// Immediate tasks run in posting order and never wait for a timed task that
// is not due (one stays an hour in the queue); timed ones run by due time,
// none before it. A loop that comes round late rightly runs a due timed
// task first, so the order between the two kinds is not judged.
TEST_F(BusModuleTest, TasksRunOnTheLoopInOrderAndTimedOnesWhenDue) {
    struct Run {
        std::string name;
        Clock::time_point at;
        bool onLoop;
    };
    struct Runs {
        std::mutex mutex;
        std::vector<Run> list;
    };
    // Shared with the tasks: the one not due is dropped with the module.
    const auto runs = std::make_shared<Runs>();
    const auto task = [this, runs](const std::string& name) {
        return [this, runs, name] {
            std::lock_guard<std::mutex> lock(runs->mutex);
            runs->list.push_back({name, Clock::now(), module_->OnLoopThread()});
        };
    };
    const auto ran = [runs] {
        std::lock_guard<std::mutex> lock(runs->mutex);
        return runs->list;
    };
    const auto namesAmong = [](const std::vector<Run>& list, const std::set<std::string>& kind) {
        std::vector<std::string> names;
        for (const Run& run : list) {
            if (kind.count(run.name) != 0) names.push_back(run.name);
        }
        return names;
    };

    const auto posted = Clock::now();
    module_->PostTaskAfter(1h, task("not due"));
    module_->PostTaskAfter(600ms, task("late"));
    module_->PostTaskAfter(300ms, task("soon"));
    module_->PostTaskAfter(300ms, task("soon too"));
    module_->PostTask(task("first"));
    module_->PostTask(task("second"));
    ASSERT_TRUE(WaitUntil([&] { return ran().size() >= 5; })) << ran().size() << " tasks ran";

    const std::vector<Run> list = ran();
    EXPECT_EQ(list.size(), 5u) << "the task not due ran";
    EXPECT_EQ(namesAmong(list, {"first", "second"}), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(namesAmong(list, {"soon", "soon too", "late", "not due"}),
              (std::vector<std::string>{"soon", "soon too", "late"}));
    const std::map<std::string, std::chrono::milliseconds> delays = {
        {"soon", 300ms}, {"soon too", 300ms}, {"late", 600ms}};
    for (const Run& run : list) {
        EXPECT_TRUE(run.onLoop) << run.name;
        const auto delay = delays.find(run.name);
        if (delay != delays.end()) {
            EXPECT_GE(run.at - posted, delay->second) << run.name << " ran before it was due";
        }
    }
    EXPECT_FALSE(module_->OnLoopThread());
}

// Beats a loop that is held for a whole span cannot give inside it (a beat
// may straddle either end); one that keeps going beats again and again,
// about once a second and before each message it takes.
constexpr int kBeatsOfAFreeLoop = 5;

// The module keeps answering and beating while other threads wait for a
// peer that never answers; the caller gets the time-out map on its own
// time-out, while a call with a longer one still waits.
TEST_F(BusModuleTest, CallToASilentPeerHoldsNothingUp) {
    auto silent = std::make_unique<SilentPeer>(kBusNamePrefix + NextProgram("silent"));
    ASSERT_TRUE(silent->Owned());
    const std::string silentName = silent->Name();
    HeartbeatWatch watch(module_->Identity().program);
    LogCapture log;

    auto patient = std::async(std::launch::async,
                              [&] { return module_->CallModule(silentName, "patient", MapVariant{}, 120000); });
    const auto start = Clock::now();
    auto call = std::async(std::launch::async, [&] {
        Variant reply = module_->CallModule(silentName, "anything", MapVariant{}, 3000);
        return std::make_pair(reply, Clock::now());
    });
    // While the patient call is out, "info" is answered and the loop beats.
    int answeredMeanwhile = 0;
    Clock::duration slowest{0};
    EXPECT_TRUE(WaitUntil([&] {
        const auto asked = Clock::now();
        EXPECT_EQ(ReturnCodeOf(client_.Call(module_->BusName(), kInfoMember, MapVariant{}, kAnswerMs)), OK);
        slowest = std::max(slowest, Clock::now() - asked);
        if (patient.wait_for(0s) != std::future_status::ready) ++answeredMeanwhile;
        return answeredMeanwhile >= 1 && watch.CountBetween(start, Clock::now()) >= kBeatsOfAFreeLoop;
    }));
    EXPECT_NE(patient.wait_for(0s), std::future_status::ready) << "the patient call ended";
    const auto [reply, end] = call.get();
    EXPECT_NE(patient.wait_for(0s), std::future_status::ready) << "the patient call ended with the short one";

    EXPECT_EQ(ReturnCodeOf(reply), DBUS_GET_METHOD);
    EXPECT_NE(MessageOf(reply).find(silentName + " anything Name: org.freedesktop.DBus.Error.NoReply"),
              std::string::npos)
        << MessageOf(reply);
    std::cout << "time-out after " << MillisecondsText(end - start) << ", slowest info " << MillisecondsText(slowest)
              << ", " << watch.CountBetween(start, end) << " beats\n";
    EXPECT_GE(end - start, 3000ms);
    EXPECT_TRUE(log.Contains("@Timers|32781|DBUS_GET_METHOD|" + silentName + " anything "));

    // The peer leaving ends the longer call: it was still waiting, not timed out with the short one.
    silent.reset();
    const Variant patientReply = patient.get();
    EXPECT_NE(MessageOf(patientReply).find("disconnected"), std::string::npos) << MessageOf(patientReply);
}

// A handler on the loop's own thread calls out: the loop pumps for it and
// keeps beating; a name nobody owns fails at once, not on the time-out.
TEST_F(BusModuleTest, CallFromTheLoopThread) {
    TestModule peer(NextProgram("peer"));
    Running running(peer);
    ASSERT_TRUE(client_.AwaitReady(peer.BusName()));
    const std::string& name = module_->BusName();

    EXPECT_EQ(
        client_.Call(name, "relay", MapVariant{{"to", peer.BusName()}, {"member", "echo"}, {"timeout", kAnswerMs}},
                     2 * kAnswerMs),
        Variant(MapVariant{{"via", module_->Identity().program}}));

    const Variant missing = client_.Call(
        name, "relay", MapVariant{{"to", kBusNamePrefix + "nobody_here"}, {"member", "x"}, {"timeout", kAnswerMs}},
        2 * kAnswerMs);
    EXPECT_EQ(ReturnCodeOf(missing), DBUS_GET_METHOD);
    EXPECT_NE(MessageOf(missing).find("ServiceUnknown"), std::string::npos) << MessageOf(missing);

    // While the loop waits for a peer that never answers, it beats; the
    // call ends when that peer goes.
    auto gone = std::make_unique<SilentPeer>(kBusNamePrefix + NextProgram("silent"));
    HeartbeatWatch watch(module_->Identity().program);
    const auto waiting = Clock::now();
    auto pending = std::async(std::launch::async, [&] {
        return client_.Call(name, "relay", MapVariant{{"to", gone->Name()}, {"member", "x"}, {"timeout", 60000}},
                            120000);
    });
    EXPECT_TRUE(watch.WaitForBeats(kBeatsOfAFreeLoop, waiting));
    EXPECT_NE(pending.wait_for(0s), std::future_status::ready) << "the call ended before its peer went";
    gone.reset();
    const Variant ended = pending.get();
    EXPECT_EQ(ReturnCodeOf(ended), DBUS_GET_METHOD);
    EXPECT_NE(MessageOf(ended).find("NoReply"), std::string::npos) << MessageOf(ended);
    std::cout << watch.CountBetween(waiting, Clock::now()) << " beats in " << MillisecondsText(Clock::now() - waiting)
              << "\n";

    // A peer that stays silent: the time-out's answer, not before the time-out.
    SilentPeer silent(kBusNamePrefix + NextProgram("silent"));
    const auto start = Clock::now();
    const Variant timedOut =
        client_.Call(name, "relay", MapVariant{{"to", silent.Name()}, {"member", "x"}, {"timeout", 10000}}, 60000);
    const auto end = Clock::now();
    EXPECT_EQ(ReturnCodeOf(timedOut), DBUS_GET_METHOD);
    EXPECT_NE(MessageOf(timedOut).find("NoReply"), std::string::npos) << MessageOf(timedOut);
    EXPECT_GE(end - start, 10000ms);
}

// Many threads calling at once each get their own reply.
TEST_F(BusModuleTest, ConcurrentCallersGetTheirOwnReplies) {
    TestModule peer(NextProgram("peer"));
    Running running(peer);
    ASSERT_TRUE(client_.AwaitReady(peer.BusName()));
    constexpr int kThreads = 6;
    constexpr int kCalls = 25;
    std::atomic<int> right{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const Variant body = MapVariant{{"thread", t}, {"call", i}};
                if (module_->CallModule(peer.BusName(), "echo", body, kAnswerMs) == body) ++right;
            }
        });
    }
    // The loop thread calls out too, through "relay".
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(
            ReturnCodeOf(client_.Call(
                module_->BusName(), "relay",
                MapVariant{{"to", peer.BusName()}, {"member", kInfoMember}, {"timeout", kAnswerMs}}, 2 * kAnswerMs)),
            OK);
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(right, kThreads * kCalls);
}

// A thread of the module gets its reply while the loop's thread is held by
// a long handler: the reply does not wait for the loop to hand it over.
TEST_F(BusModuleTest, ACallOffTheLoopIsAnsweredWhileTheLoopIsBusy) {
    TestModule peer(NextProgram("peer"));
    Running running(peer);
    ASSERT_TRUE(client_.AwaitReady(peer.BusName()));
    // The loop is held until the echo is back (or two minutes at the most).
    auto busy = std::async(std::launch::async, [&] {
        return client_.Call(module_->BusName(), "busy", MapVariant{{"ms", 120000}}, 150000);
    });
    ASSERT_TRUE(WaitUntil([&] { return module_->loopBusy.load(); }));

    const Variant body = MapVariant{{"off", "loop"}};
    EXPECT_EQ(module_->CallModule(peer.BusName(), "echo", body, kAnswerMs), body);
    EXPECT_TRUE(module_->loopBusy) << "answered while the loop was still held";
    module_->ReleaseLoop();
    EXPECT_EQ(ReturnCodeOf(busy.get()), OK);
}

// Before the loop starts (Start) and after it stopped dispatching (Finish)
// a call is still answered: the caller pumps the connection itself, or the
// draining loop routes the reply.
TEST(BusModuleLifecycle, CallsFromStartAndFinish) {
    Client client;
    TestModule peer(NextProgram("peer"));
    Running peerRunning(peer);
    ASSERT_TRUE(client.AwaitReady(peer.BusName()));

    TestModule module(NextProgram("skeleton"));
    Variant fromStart;
    Variant fromFinish;
    module.onStart = [&] { fromStart = module.CallModule(peer.BusName(), "echo", MapVariant{{"at", "start"}}); };
    module.onFinish = [&] { fromFinish = module.CallModule(peer.BusName(), "echo", MapVariant{{"at", "finish"}}); };
    Running running(module);
    ASSERT_TRUE(client.AwaitReady(module.BusName()));
    EXPECT_EQ(fromStart, Variant(MapVariant{{"at", "start"}}));
    EXPECT_EQ(client.Call(module.BusName(), kExitMember), Variant(ErrorDetails(OK)));
    EXPECT_EQ(running.Join(), 0);
    EXPECT_EQ(fromFinish, Variant(MapVariant{{"at", "finish"}}));
}

// With the loop on Run()'s own thread, tasks run there.
TEST(BusModuleLifecycle, LoopOnTheCallingThread) {
    Client client;
    TestModule module(NextProgram("skeleton"), false);
    std::thread::id runThread;
    std::promise<std::thread::id> taskThread;
    module.onStart = [&] {
        runThread = std::this_thread::get_id();
        module.PostTask([&] { taskThread.set_value(std::this_thread::get_id()); });
    };
    Running running(module);
    ASSERT_TRUE(client.AwaitReady(module.BusName()));
    auto ran = taskThread.get_future();
    ASSERT_EQ(ran.wait_for(kEventMargin), std::future_status::ready);
    EXPECT_EQ(ran.get(), runThread);
    module.Stop();
    EXPECT_EQ(running.Join(), 0);
}

TEST(BusModuleLifecycle, TakenNameEndsRunWithDbusInit) {
    Client client;
    const std::string program = NextProgram("skeleton");
    TestModule first(program);
    Running firstRunning(first);
    ASSERT_TRUE(client.AwaitReady(first.BusName()));

    TestModule second(program);
    bool started = false;
    second.onStart = [&] { started = true; };
    Running secondRunning(second);
    secondRunning.Join();
    ASSERT_TRUE(secondRunning.Failed());
    EXPECT_EQ(ReturnCodeOf(std::get<1>(secondRunning.Error())), DBUS_INIT);
    EXPECT_FALSE(started);
    EXPECT_EQ(ReturnCodeOf(client.Call(first.BusName(), kInfoMember)), OK);
}

}  // namespace
