// Recording triggers: the timers daemon's "timer_start"/"timer_stop" and the
// media daemon's detector events land in the channel's trigger state in
// config.db and go out again on the signal interface, where the media daemon
// takes them up; "update_channel" follows a stop that leaves no trigger active.

#include <syslog.h>

#include <string>

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/dbus/bus_message.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/logging.h"
#include "control/control_channels.h"

namespace {

// Trigger states of a channel: switched off, on and idle, asking for recording.
constexpr long long kTriggerIdle = 1;
constexpr long long kTriggerActive = 2;

// The channel of a trigger signal; a body without a non-negative integer id
// raises before anything is logged, written or emitted.
long long ReadChannel(const ReplyMessage& message, const std::string& where) {
    return GetInt64Field(kRecordChannelId, ReadVariant(message), 0, kMaxId, where);
}

[[noreturn]] void ThrowUnknownChannel(const std::string& where) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kRecordChannelId), where);
}

Variant ChannelBody(long long channel) { return MapVariant{{kRecordChannelId, channel}}; }

bool StartTrigger(CommandPart& part, const ReplyMessage& message, const std::string& member, const std::string& column,
                  ERRORS notice) {
    const std::string where = WHERE;
    const long long channel = ReadChannel(message, where);
    LogEvent(LOG_NOTICE, SOURCE_BUSINESS, notice);
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        // A start for a channel that does not exist is not passed on: the
        // media daemon would start recording a channel nobody configured.
        if (!database->CheckId(kRecordChannelList, kRecordChannelId, std::to_string(channel), kDatabaseTimeout)) {
            ThrowUnknownChannel(where);
        }
        database->SetCommand(kRecordChannelList, std::to_string(channel), MapVariant{{column, kTriggerActive}},
                             kDatabaseTimeout);
    }
    part.SendSignal(member, ChannelBody(channel));
    return true;
}

// Both emissions happen inside the transaction, so no other writer of the
// channel's row comes between the state change and the media daemon's look.
bool StopTrigger(CommandPart& part, const ReplyMessage& message, const std::string& member, const std::string& column,
                 ERRORS notice) {
    const std::string where = WHERE;
    const long long channel = ReadChannel(message, where);
    LogEvent(LOG_NOTICE, SOURCE_BUSINESS, notice);
    auto database = MakeLockDatabaseTransaction(kConfigDatabasePath);
    const Variant row =
        database->GetCommand(kRecordChannelList, {column}, {WhereEqual(kRecordChannelId, channel)}, 1, kDatabaseTimeout);
    if (!row.IsMap()) ThrowUnknownChannel(where);
    if (GetInt64Field(column, row, 0, kMaxId, where) == kTriggerActive) {
        database->SetCommand(kRecordChannelList, std::to_string(channel), MapVariant{{column, kTriggerIdle}},
                             kDatabaseTimeout);
    }
    part.SendSignal(member, ChannelBody(channel));
    const bool result = CheckAndSendStop(part, database, channel);
    database->Commit();
    return result;
}

}  // namespace

bool CheckAndSendStop(CommandPart& part, LockDatabaseTransactionType& handle, int64_t channel) {
    const std::string where = WHERE;
    const Variant row = handle->GetCommand(
        kRecordChannelList, {kRecordTimerState, kRecordAudioActivityDetectorState, kRecordVideoActivityDetectorState},
        {WhereEqual(kRecordChannelId, channel)}, 1, kDatabaseTimeout);
    bool anyActive = false;
    for (const std::string* column :
         {&kRecordTimerState, &kRecordAudioActivityDetectorState, &kRecordVideoActivityDetectorState}) {
        if (GetInt64Field(*column, row, 0, kMaxId, where) == kTriggerActive) anyActive = true;
    }
    if (!anyActive) part.SendSignal(kUpdateChannelMember, ChannelBody(channel));
    return true;
}

bool ChannelsPart::StartTimer(ReplyMessage& message) {
    return StartTrigger(*this, message, kTimerStartMember, kRecordTimerState, OK_TIMER_START);
}

bool ChannelsPart::StopTimer(ReplyMessage& message) {
    return StopTrigger(*this, message, kTimerStopMember, kRecordTimerState, OK_TIMER_STOP);
}

bool ChannelsPart::StartAcousto(ReplyMessage& message) {
    return StartTrigger(*this, message, kAcoustoStartMember, kRecordAudioActivityDetectorState, OK_ACOUSTO_START);
}

bool ChannelsPart::StopAcousto(ReplyMessage& message) {
    return StopTrigger(*this, message, kAcoustoStopMember, kRecordAudioActivityDetectorState, OK_ACOUSTO_STOP);
}

bool ChannelsPart::StartMotion(ReplyMessage& message) {
    return StartTrigger(*this, message, kMotionStartMember, kRecordVideoActivityDetectorState, OK_MOTION_START);
}

bool ChannelsPart::StopMotion(ReplyMessage& message) {
    return StopTrigger(*this, message, kMotionStopMember, kRecordVideoActivityDetectorState, OK_MOTION_STOP);
}
