/*
 * Checks how messages reach handler tables, both on a private bus to the echo server and on
 * messages built in memory. A method that fails still gets a reply whose body carries the error
 * details, and exactly one LOG_ERR line is written for it. A call that no table serves is refused
 * with UnknownMethod. A throwing signal handler is logged and does not stop later signals. The
 * tables match on interface, member and message type together.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <thread>

#include "bus_test_support.h"
#include "common/testing/log_capture.h"
#include "common/testing/variant_printer.h"

namespace {

// A failing method is still answered: the reply carries the error details of
// the failure, and one error line names its source and code.
TEST(DispatchTest, HandlerErrorsBecomeReplyMaps) {
    // An empty Error() is taken as the server being up; every call below depends on it.
    EchoServer server;
    ASSERT_EQ(server.Error(), "");
    BusConnection client;
    // Each failing member with its expected reply arguments and its one log line, whose fields are
    // source, numeric code, code name and message. fail_no_code keeps its map as thrown and falls
    // back to UNKNOWN; fail_partial keeps what it appended before throwing, so its body has two
    // arguments.
    const struct {
        const char* member;
        std::vector<Variant> replyBody;
        std::string logLine;
    } cases[] = {
        {"fail_find",
         {ErrorDetails(UNKNOWN, "missing_key EchoModule::DBusFailFind")},
         "@Unknown|32784|UNKNOWN|missing_key EchoModule::DBusFailFind"},
        {"fail_triple",
         {ErrorDetails(DBUS_GET_METHOD, "no answer from the player")},
         "@Archive|32781|DBUS_GET_METHOD|no answer from the player EchoModule::DBusFailTriple"},
        {"fail_no_code",
         {MapVariant{{kReturnMessage, "code missing"}}},
         "@Timers|32784|UNKNOWN|code missing EchoModule::DBusFailNoCode"},
        {"fail_int", {ErrorDetails(UNKNOWN)}, "@Unknown|32784|UNKNOWN|"},
        {"fail_partial", {MapVariant{{"partial", 1}}, ErrorDetails(UNKNOWN, "half done")},
         "@Unknown|32784|UNKNOWN|half done"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the count of one line checks this call alone.
        LogCapture log;
        ReplyMessage reply = CallMember(client, server.Name(), c.member, MapVariant{{"present", 1}});
        ASSERT_TRUE(reply.IsValid()) << c.member << " " << client.GetLastError();
        std::vector<Variant> body;
        // Reads top-level arguments until the iterator reports DBUS_TYPE_INVALID.
        while (reply.GetArgType() != DBUS_TYPE_INVALID) {
            body.push_back(ReadVariant(reply));
            dbus_message_iter_next(reply.Iterator());
            // Stops at five arguments, which is already more than any expected body, so a runaway
            // reply fails the comparison instead of looping.
            if (body.size() > 4) break;
        }
        EXPECT_EQ(body, c.replyBody) << c.member;
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << c.member;
        EXPECT_EQ(lines[0].first, LOG_ERR);
        EXPECT_EQ(lines[0].second, c.logLine);
    }
    // Each of the five failing handlers counts its call before it fails.
    EXPECT_EQ(server.Module().Calls(), 5);
}

// A call that nothing serves is refused at once rather than left to time out.
TEST(DispatchTest, UnknownMethodIsAnswered) {
    EchoServer server;
    ASSERT_EQ(server.Error(), "");
    BusConnection client;
    const std::pair<std::string, std::string> calls[] = {
        {kCommandInterface, "no_such_member"},
        {kSignalInterface, "echo"},  // a served member on another interface
    };
    for (const auto& [interface, member] : calls) {
        BusMessage call;
        ASSERT_TRUE(call.NewMethodCall(server.Name(), kObjectPath, interface, member));
        // The refusal, not the NoReply the 30 s time-out would give.
        EXPECT_FALSE(client.CallBlocking(call, 30000).IsValid());
        // The member and interface are echoed back, so the second pair shows that "echo" is
        // matched only on its own interface.
        EXPECT_EQ(client.GetLastError(), "Name: org.freedesktop.DBus.Error.UnknownMethod. Message: No such method '" +
                                             member + "' in interface '" + interface + "' at object path '/'");
    }
    // Zero because neither call reached a handler.
    EXPECT_EQ(server.Module().Calls(), 0);
}

TEST(DispatchTest, SignalHandlersRunAndTheirFailuresAreLogged) {
    // The capture is created before the server so it sees what the server logs while handling the
    // signals.
    LogCapture log;
    EchoServer server;
    ASSERT_EQ(server.Error(), "");
    BusConnection listener;
    ASSERT_EQ(listener.AddMatch(kSignalInterface), 0);

    BusMessage failing;
    ASSERT_TRUE(failing.NewSignal(kObjectPath, kSignalInterface, "fail"));
    // "fail" goes first: an "echo_reply" to the later signal shows that the loop survived the
    // throwing handler.
    ASSERT_EQ(listener.SendSignal(failing), 0);
    BusMessage echo;
    ASSERT_TRUE(echo.NewSignal(kObjectPath, kSignalInterface, "echo"));
    AppendVariant(VectorVariant{"after", "failure"}, echo);
    ASSERT_EQ(listener.SendSignal(echo), 0);

    ReplyMessage echoed = AwaitSignal(listener, "echo_reply");
    ASSERT_TRUE(echoed.IsValid());
    EXPECT_EQ(ReadVariant(echoed), Variant(VectorVariant{"after", "failure"}));
    // Exactly one text: the failing handler is logged once and the echo logs nothing.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"@Unknown|32784|UNKNOWN|signal handler failed"});
}

// The tables themselves, on messages built in memory.
struct CountingModule {
    int timerStarts = 0;
    bool TimerStart(ReplyMessage&) {
        ++timerStarts;
        return false;
    }
    BusMessage& Info(ReplyMessage&, BusMessage& reply) {
        AppendVariant(ErrorDetails(OK), reply);
        return reply;
    }
};

ReplyMessage InMemory(DBusMessage* message) {
    // A freshly built message has serial 0, and a method return built from it needs a nonzero
    // serial to reply to.
    dbus_message_set_serial(message, 1);
    return ReplyMessage(message);
}

TEST(DispatchTest, TablesMatchInterfaceAndMember) {
    CountingModule module;
    const SignalHandlerMap<CountingModule> signals{{{kTimerInterface, "timer_start"}, &CountingModule::TimerStart}};
    const MethodHandlerMap<CountingModule> methods{{{kCommandInterface, "info"}, &CountingModule::Info}};
    const SignalHandlerMap<CountingModule> noSignals;
    const MethodHandlerMap<CountingModule> noMethods;

    ReplyMessage timerStart = InMemory(dbus_message_new_signal("/", kTimerInterface.c_str(), "timer_start"));
    EXPECT_TRUE(DBusDispatch(&module, timerStart, signals));  // whatever the handler returned
    EXPECT_EQ(module.timerStarts, 1);
    // The same signal with an empty table is unmatched.
    EXPECT_FALSE(DBusDispatch(&module, timerStart, noSignals));
    ReplyMessage elsewhere = InMemory(dbus_message_new_signal("/", kGstreamerInterface.c_str(), "timer_start"));
    // Same member on another interface: no match, and the handler count stays at 1.
    EXPECT_FALSE(DBusDispatch(&module, elsewhere, signals));
    EXPECT_EQ(module.timerStarts, 1);

    ReplyMessage info = InMemory(dbus_message_new_method_call("com.quorsel.x", "/", kCommandInterface.c_str(), "info"));
    // A method call offered to a signal table is not dispatched.
    EXPECT_FALSE(DBusDispatch(&module, info, signals));
    BusMessage unused;
    ASSERT_TRUE(unused.NewMethodReturn(info));
    EXPECT_FALSE(DBusDispatch(&module, info, unused, noMethods));
    BusMessage reply;
    ASSERT_TRUE(reply.NewMethodReturn(info));
    EXPECT_TRUE(DBusDispatch(&module, info, reply, methods));
    // The filled reply is read back through a copy.
    ReplyMessage filled(dbus_message_copy(reply.Raw()));
    EXPECT_EQ(ReadVariant(filled), ErrorDetails(OK));
    // A signal of the same member is no method call.
    ReplyMessage infoSignal = InMemory(dbus_message_new_signal("/", kCommandInterface.c_str(), "info"));
    BusMessage signalReturn;
    ASSERT_TRUE(signalReturn.NewMethodReturn(infoSignal));
    // Interface and member match, but a signal is not taken as a method call.
    EXPECT_FALSE(DBusDispatch(&module, infoSignal, signalReturn, methods));
}

}  // namespace
