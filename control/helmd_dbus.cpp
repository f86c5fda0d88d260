// helmd's tables on the daemon skeleton: the recording trigger signals, the
// JSON "command" method and the broadcasts of the control signals.

#include <syslog.h>

#include <chrono>
#include <string>

#include "common/constants.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/logging.h"
#include "control/command_parts.h"
#include "control/helmd.h"

namespace {

constexpr auto kCommandWait = std::chrono::seconds(60);

}  // namespace

Helmd::SignalTable Helmd::Signals() {
    ChannelsPart& channels = parts_->channels;
    // The table's callbacks capture the part by reference, so the table must not outlive parts_.
    const auto bind = [&channels](bool (ChannelsPart::*handler)(ReplyMessage&)) {
        return [&channels, handler](ReplyMessage& message) { return (channels.*handler)(message); };
    };
    return {
        {{kTimerInterface, kTimerStartMember}, bind(&ChannelsPart::StartTimer)},
        {{kTimerInterface, kTimerStopMember}, bind(&ChannelsPart::StopTimer)},
        {{kGstreamerInterface, kAcoustoStartMember}, bind(&ChannelsPart::StartAcousto)},
        {{kGstreamerInterface, kAcoustoStopMember}, bind(&ChannelsPart::StopAcousto)},
        {{kGstreamerInterface, kMotionStartMember}, bind(&ChannelsPart::StartMotion)},
        {{kGstreamerInterface, kMotionStopMember}, bind(&ChannelsPart::StopMotion)},
    };
}

Helmd::DeferredMethodTable Helmd::DeferredMethods() {
    return {{{kCommandInterface, kCommand},
             [this](ReplyMessage& call, vorn::DeferredReply reply) { DBusCommand(call, std::move(reply)); }}};
}

// The loop goes on serving while the command runs; whichever answer comes
// first, the command's or the time-out's, is the one the caller gets.
void Helmd::DBusCommand(ReplyMessage& call, vorn::DeferredReply reply) {
    Variant request;
    // A request that cannot be read or queued is answered at once with the handler's error and
    // gets no deadline entry.
    try {
        request = ReadVariant(call);
        requests_.Push(RequestItem{request, reply});
    } catch (...) {
        reply.Send(std::get<1>(ExceptionHandler(false)));
        return;
    }
    // The watch starts only once the push has succeeded. The same reply goes to the queue and to
    // the watch, and whichever Send comes first is the one the caller gets.
    WatchCommand(std::move(reply), std::move(request));
}

void Helmd::WatchCommand(vorn::DeferredReply reply, Variant request) {
    AssertOnLoopThread();
    DropAnsweredCommands();
    waiting_.push_back({std::chrono::steady_clock::now() + kCommandWait, std::move(reply), std::move(request)});
    // One timed task covers the whole deque. Every command waits the same 60 s, so a later arrival
    // never has a deadline earlier than the oldest one, which the armed task already watches.
    if (deadlineArmed_) return;
    deadlineArmed_ = true;
    PostTaskAfter(kCommandWait, [this] { CheckDeadlines(); });
}

void Helmd::CheckDeadlines() {
    AssertOnLoopThread();
    const auto now = std::chrono::steady_clock::now();
    // The loop starts at the front and stops at the first command still in time, because deadlines
    // rise along the deque. For example, entries due at 10 s and 25 s, checked at 10 s, answer
    // only the first.
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
        const WaitingCommand& command = waiting_.front();
        // Send reports false when the message thread answered first, so only a real time-out is
        // logged, together with the request's text.
        if (command.reply.Send(ErrorDetails(DBUS_GET_RESPONSE))) {
            LogEvent(LOG_ERR, SOURCE_BUSINESS, DBUS_GET_RESPONSE, VariantToText(command.request));
        }
        waiting_.pop_front();
    }
    DropAnsweredCommands();
    deadlineArmed_ = !waiting_.empty();
    if (!deadlineArmed_) return;
    // The delay is rounded up so the next check never fires before the oldest deadline. With 12.3
    // ms left it waits 13 ms; waiting 12 would find nothing due yet and need another round.
    PostTaskAfter(std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().deadline - now),
                  [this] { CheckDeadlines(); });
}

// Dropping stops at the first unanswered command. An answered one behind it leaves later, once
// everything ahead of it is gone.
void Helmd::DropAnsweredCommands() {
    AssertOnLoopThread();
    while (!waiting_.empty() && waiting_.front().reply.Answered()) waiting_.pop_front();
}

void Helmd::SendSignal(const std::string& member, const Variant& body) { EmitSignal(kSignalInterface, member, body); }
