#include <pthread.h>
#include <syslog.h>

#include <chrono>
#include <string>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_dispatch.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/logging.h"
#include "control/helmd.h"

namespace {

constexpr int kLoopWaitMs = 1000;
constexpr auto kCommandWait = std::chrono::seconds(60);
constexpr int kCallTimeoutMs = 60000;

// Emits one signal; a failure is logged. The caller holds the bus mutex.
void EmitSignal(BusConnection& bus, const std::string& interface, const std::string& member, const Variant& body) {
    BusMessage signal;
    if (!signal.NewSignal(kObjectPath, interface, member)) {
        LogEvent(LOG_ERR, SOURCE_BUSINESS, DBUS_SEND_SIGNAL, member + " " + bus.GetLastError());
        return;
    }
    AppendVariant(body, signal);
    if (bus.SendSignal(signal) != 0) LogEvent(LOG_ERR, SOURCE_BUSINESS, DBUS_SEND_SIGNAL, member + " " + bus.GetLastError());
}

}  // namespace

void Helmd::DBusTask(std::shared_future<void> stop) {
    const SignalHandlerMap<Helmd> signals{
        {{kTimerInterface, kTimerStartMember}, &Helmd::StartTimer},
        {{kTimerInterface, kTimerStopMember}, &Helmd::StopTimer},
        {{kGstreamerInterface, kAcoustoStartMember}, &Helmd::StartAcousto},
        {{kGstreamerInterface, kAcoustoStopMember}, &Helmd::StopAcousto},
        {{kGstreamerInterface, kMotionStartMember}, &Helmd::StartMotion},
        {{kGstreamerInterface, kMotionStopMember}, &Helmd::StopMotion},
    };
    const MethodHandlerMap<Helmd> methods{
        {{kCommandInterface, kInfoMember}, &Helmd::DBusInfo},
        {{kCommandInterface, kExitMember}, &Helmd::DBusExit},
        {{kCommandInterface, kCommand}, &Helmd::DBusCommand},
        {{kCommandInterface, kInitializationMember}, &Helmd::DBusInitialization},
    };
    pthread_setname_np(pthread_self(), "dbus");
    const Variant heartbeat = MapVariant{{kModuleName, kHelmdModule}};

    while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        try {
            SendModuleAlive(heartbeat);
            {
                std::lock_guard<std::mutex> lock(busMutex_);
                bus_->Wait(kLoopWaitMs);
            }
            while (true) {
                ReplyMessage message;
                {
                    std::lock_guard<std::mutex> lock(busMutex_);
                    message = bus_->PopMessage();
                }
                if (!message.IsValid()) break;
                SendModuleAlive(heartbeat);
                if (DBusDispatch(this, message, signals)) continue;
                if (dbus_message_get_type(message.Raw()) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;

                BusMessage reply;
                if (!reply.NewMethodReturn(message)) {
                    std::lock_guard<std::mutex> lock(busMutex_);
                    ThrowError(SOURCE_BUSINESS, ErrorDetails(DBUS_SEND_METHOD, bus_->GetLastError()), WHERE);
                }
                const bool served = DBusDispatch(this, message, reply, methods);
                std::lock_guard<std::mutex> lock(busMutex_);
                const bool sent = served ? bus_->SendReply(reply) == 0
                                         : dbus_detail::AnswerUnknownMethod(*bus_, message);
                if (!sent) ThrowError(SOURCE_BUSINESS, ErrorDetails(DBUS_SEND_METHOD, bus_->GetLastError()), WHERE);
            }
            while (!tasks_.Empty()) {
                SendModuleAlive(heartbeat);
                tasks_.Pop()();
            }
        } catch (...) {
            ExceptionHandler(true);
        }
    }
    // Every command this thread queued is ahead of this item, so each gets
    // its reply before the "message" thread ends.
    RequestItem last;
    last.last = true;
    requests_.Push(std::move(last));
}

BusMessage& Helmd::DBusCommand(ReplyMessage& call, BusMessage& reply) {
    std::promise<Variant> promise;
    std::future<Variant> future = promise.get_future();
    Variant request;
    try {
        request = ReadVariant(call);
        requests_.Push(RequestItem{request, std::move(promise)});
    } catch (...) {
        AppendVariant(std::get<1>(ExceptionHandler(false)), reply);
        return reply;
    }
    try {
        if (future.wait_until(std::chrono::system_clock::now() + kCommandWait) == std::future_status::ready) {
            AppendVariant(future.get(), reply);
        } else {
            LogEvent(LOG_ERR, SOURCE_BUSINESS, DBUS_GET_RESPONSE, VariantToText(request));
            AppendVariant(ErrorDetails(DBUS_GET_RESPONSE), reply);
        }
    } catch (...) {
        AppendVariant(std::get<1>(ExceptionHandler(false)), reply);
    }
    return reply;
}

BusMessage& Helmd::DBusInfo(ReplyMessage&, BusMessage& reply) {
    AppendVariant(ErrorDetails(OK, MakeModuleInfo(kHelmdModule)), reply);
    return reply;
}

BusMessage& Helmd::DBusExit(ReplyMessage&, BusMessage& reply) {
    Stop();
    AppendVariant(ErrorDetails(OK), reply);
    return reply;
}

BusMessage& Helmd::DBusInitialization(ReplyMessage&, BusMessage& reply) {
    AppendVariant(ErrorDetails(initialised_ ? OK : UNKNOWN, kHelmdBusName), reply);
    return reply;
}

void Helmd::SendSignal(const std::string& member, const Variant& body) {
    std::lock_guard<std::mutex> lock(busMutex_);
    EmitSignal(*bus_, kSignalInterface, member, body);
}

void Helmd::SendModuleAlive(const Variant& body) {
    std::lock_guard<std::mutex> lock(busMutex_);
    EmitSignal(*bus_, kWatchdogInterface, kModuleAliveMember, body);
}

Variant Helmd::CallModule(const std::string& destination, const std::string& member, const Variant& argument) {
    std::lock_guard<std::mutex> lock(busMutex_);
    BusMessage call;
    if (!call.NewMethodCall(destination, kObjectPath, kCommandInterface, member)) {
        const std::string text = destination + " " + member + " " + bus_->GetLastError();
        LogEvent(LOG_ERR, SOURCE_BUSINESS, DBUS_SEND_METHOD, text);
        return ErrorDetails(UNKNOWN, text);
    }
    AppendVariant(argument, call);
    ReplyMessage answer = bus_->CallBlocking(call, kCallTimeoutMs);
    if (!answer.IsValid()) {
        const std::string text = destination + " " + member + " " + bus_->GetLastError();
        LogEvent(LOG_ERR, SOURCE_BUSINESS, DBUS_GET_METHOD, text);
        return ErrorDetails(DBUS_GET_METHOD, text);
    }
    return ReadVariant(answer);
}
