#pragma once
// helmd's commands on record channels and live streams, and the recording
// triggers: the timers daemon's and the media daemon's start and stop signals.

#include <cstdint>

#include "common/database/database_lock.h"
#include "common/dbus/bus_message.h"
#include "control/command_part.h"

class ChannelsPart : public CommandPart {
public:
    using CommandPart::CommandPart;

    Variant GetRecordChannelList(const Variant& request);
    Variant GetRecordChannelState(const Variant& request);
    Variant GetRecordChannelLevel(const Variant& request);
    Variant StopRecordChannel(const Variant& request);
    Variant StartRecordChannel(const Variant& request);
    Variant EnableRecordChannel(const Variant& request);
    Variant DisableRecordChannel(const Variant& request);
    Variant SetRecordChannelConfiguration(const Variant& request);
    Variant GetStreamList(const Variant& request);
    Variant GetStreamTypeList(const Variant& request);
    Variant StopStream(const Variant& request);
    Variant StartStream(const Variant& request);
    Variant GetRTSPSessions(const Variant& request);

    // Trigger signals (on the "dbus" thread).
    bool StartTimer(ReplyMessage& message);
    bool StopTimer(ReplyMessage& message);
    bool StartAcousto(ReplyMessage& message);
    bool StopAcousto(ReplyMessage& message);
    bool StartMotion(ReplyMessage& message);
    bool StopMotion(ReplyMessage& message);
};

// Inside the caller's transaction on config.db: emits "update_channel" when no
// trigger of the channel is active any more. Commits nothing.
bool CheckAndSendStop(CommandPart& part, LockDatabaseTransactionType& handle, int64_t channel);
