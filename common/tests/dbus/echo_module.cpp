/*
 * Runs the echo daemon's module. Start connects, takes the bus name and subscribes to the signal
 * interface. Run then builds the handler tables and loops: it waits for traffic, drains the queue
 * and hands each message to DBusServeMessage, until Stop fulfils the promise behind `stop_`. Any
 * exception in a round goes to ExceptionHandler and the loop carries on. The method handlers count
 * their calls in `calls_`; some of them fail on purpose so tests can check how failures reach the
 * caller.
 */
#include "echo_module.h"

#include <chrono>
#include <stdexcept>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/errors.h"

std::string EchoModule::Start(const std::string& busName) {
    connection_.Connect();
    // A nonzero result from RequestName means the name was not taken; the error text carries the
    // last bus error.
    if (connection_.RequestName(busName) != 0) return "RequestName " + busName + " " + connection_.GetLastError();
    if (connection_.AddMatch(kSignalInterface) != 0) return "AddMatch " + connection_.GetLastError();
    return std::string();
}

void EchoModule::Run() {
    // The tables are keyed on interface and member; a message that matches none is left to
    // DBusServeMessage.
    const SignalHandlerMap<EchoModule> signals{
        {{kSignalInterface, "echo"}, &EchoModule::SignalEcho},
        {{kSignalInterface, "fail"}, &EchoModule::SignalFail},
    };
    const MethodHandlerMap<EchoModule> methods{
        {{kCommandInterface, kInfoMember}, &EchoModule::DBusInfo},
        {{kCommandInterface, kExitMember}, &EchoModule::DBusExit},
        {{kCommandInterface, "echo"}, &EchoModule::DBusEcho},
        {{kCommandInterface, "bad_values"}, &EchoModule::DBusBadValues},
        {{kCommandInterface, "calls"}, &EchoModule::DBusCalls},
        {{kCommandInterface, "fail_find"}, &EchoModule::DBusFailFind},
        {{kCommandInterface, "fail_triple"}, &EchoModule::DBusFailTriple},
        {{kCommandInterface, "fail_no_code"}, &EchoModule::DBusFailNoCode},
        {{kCommandInterface, "fail_int"}, &EchoModule::DBusFailInt},
        {{kCommandInterface, "fail_partial"}, &EchoModule::DBusFailPartial},
    };
    // wait_for with zero time polls the future without blocking; it is ready once Stop has run.
    while (stop_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        try {
            // Returns after at most 1000 ms, or earlier when Stop wakes the connection.
            connection_.Wait(1000);
            // Drains every queued message before checking for stop again.
            for (ReplyMessage message = connection_.PopMessage(); message.IsValid();
                 message = connection_.PopMessage()) {
                // A reply that could not be sent becomes a thrown error with the bus error text,
                // caught below.
                if (DBusServeMessage(this, connection_, message, signals, methods) == DBusServeResult::kSendFailed) {
                    ThrowError(SOURCE_BUSINESS, ErrorDetails(DBUS_SEND_METHOD, connection_.GetLastError()), WHERE);
                }
            }
        } catch (...) {
            // Whatever was thrown in this round is handed to ExceptionHandler, and the loop goes
            // on.
            ExceptionHandler(true);
        }
    }
}

void EchoModule::Stop() {
    // test_and_set lets only the first call fulfil the promise; setting it a second time would
    // throw.
    if (!stopped_.test_and_set()) stopPromise_.set_value();
    // Wakes a Run blocked in Wait so it sees the stop without waiting out its timeout.
    connection_.Wake();
}

BusMessage& EchoModule::DBusInfo(ReplyMessage&, BusMessage& reply) {
    ++calls_;
    AppendVariant(ErrorDetails(OK, MakeModuleInfo("busecho")), reply);
    return reply;
}

BusMessage& EchoModule::DBusExit(ReplyMessage&, BusMessage& reply) {
    ++calls_;
    // Stop only sets the flag; the loop leaves after this round, so the OK reply is still handed
    // back for sending.
    Stop();
    AppendVariant(ErrorDetails(OK), reply);
    return reply;
}

BusMessage& EchoModule::DBusEcho(ReplyMessage& call, BusMessage& reply) {
    ++calls_;
    AppendVariant(ReadVariant(call), reply);
    return reply;
}

// Values libdbus would abort on if they went out as they are.
BusMessage& EchoModule::DBusBadValues(ReplyMessage&, BusMessage& reply) {
    ++calls_;
    AppendVariant(MapVariant{{"text", "ok\xD0\xD0"},
                             {"empty", Variant()},
                             {"key\xFF", 1},
                             {"list", VectorVariant{Variant(), "\xC0\xAF", MapVariant{{"inner", Variant()}}}}},
                  reply);
    return reply;
}

BusMessage& EchoModule::DBusCalls(ReplyMessage&, BusMessage& reply) {
    // Does not count itself, so reading the count leaves it unchanged.
    AppendVariant(MapVariant{{kReturnCode, static_cast<long long>(OK)}, {"calls", calls_.load()}}, reply);
    return reply;
}

BusMessage& EchoModule::DBusFailFind(ReplyMessage& call, BusMessage& reply) {
    ++calls_;
    // The test's body has no "missing_key", and its reply carries UNKNOWN with the key and this
    // location.
    AppendVariant(GetStringField("missing_key", ReadVariant(call), "EchoModule::DBusFailFind"), reply);
    return reply;
}

BusMessage& EchoModule::DBusFailTriple(ReplyMessage&, BusMessage&) {
    ++calls_;
    // Nothing is appended; the reply the caller gets holds these details.
    ThrowError(SOURCE_ARCHIVE, ErrorDetails(DBUS_GET_METHOD, "no answer from the player"), "EchoModule::DBusFailTriple");
}

BusMessage& EchoModule::DBusFailNoCode(ReplyMessage&, BusMessage&) {
    ++calls_;
    ThrowError(SOURCE_TIMERS, MapVariant{{kReturnMessage, "code missing"}}, "EchoModule::DBusFailNoCode");
}

BusMessage& EchoModule::DBusFailInt(ReplyMessage&, BusMessage&) {
    ++calls_;
    // A thrown int carries no details; the test expects UNKNOWN with an empty message.
    throw 7;
}

BusMessage& EchoModule::DBusFailPartial(ReplyMessage&, BusMessage& reply) {
    ++calls_;
    // What is appended before the throw stays in the reply, ahead of the error details.
    AppendVariant(MapVariant{{"partial", 1}}, reply);
    throw std::runtime_error("half done");
}

bool EchoModule::SignalEcho(ReplyMessage& signal) {
    BusMessage echo;
    if (!echo.NewSignal(kObjectPath, kSignalInterface, "echo_reply")) return false;
    AppendVariant(ReadVariant(signal), echo);
    // True only when the bus accepted the reply signal.
    return connection_.SendSignal(echo) == 0;
}

bool EchoModule::SignalFail(ReplyMessage&) { throw std::logic_error("signal handler failed"); }
