// Recording timers: "get_timer_list", "add_timer", "delete_timer" and
// "set_timers_enable". The rows live in "timer_list" of config.db; the timers
// daemon learns of every change, by the signal "timer_update" for a timer and
// by its method "timer_update" for a channel's switch.

#include <array>
#include <string>

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "control/control_channels.h"
#include "control/control_timers.h"

namespace {

// Seconds; AddTimer refuses any shorter recording period.
constexpr long long kMinTimerDuration = 60;

// Values of a channel's timer-state column: CheckAndSendStop in control_triggers treats 2 as
// active, and the trigger code there uses 1 for idle.
constexpr long long kTimerStateOff = 0;
constexpr long long kTimerStateIdle = 1;
constexpr long long kTimerStateActive = 2;

// Monday to Sunday, so both loops of AddWeekdays read the fields in the same order.
const std::array<const std::string*, 7> kWeekdays = {&kMonday, &kTuesday, &kWednesday, &kThursday,
                                                     &kFriday, &kSaturday, &kSunday};

// Marked noreturn so the callers' one-line guards need no return after them; the message is either
// a field name or a free text.
[[noreturn]] void ThrowArgument(const std::string& message, const std::string& where) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, message), where);
}

bool ChannelExists(ConfigDatabase& database, long long channel) {
    return database.CheckId(kRecordChannelList, kRecordChannelId, std::to_string(channel), kDatabaseTimeout);
}

// The weekday columns of a repeating timer; at least one day must be chosen.
void AddWeekdays(const Variant& request, MapVariant& row, const std::string& where) {
    // The first pass only looks for a chosen day and stops at it; days after it are range-checked
    // by the second pass.
    bool anyDay = false;
    for (const std::string* day : kWeekdays) {
        if (GetInt64Field(*day, request, 0, 1, where) == 1) {
            anyDay = true;
            break;
        }
    }
    if (!anyDay) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT), where);
    // Every weekday field is read again here, so any of them outside 0..1 fails the command even
    // after a chosen day was found.
    for (const std::string* day : kWeekdays) row[*day] = GetInt64Field(*day, request, 0, 1, where);
}

}  // namespace

Variant TimersPart::AddTimer(const Variant& request) {
    const std::string where = WHERE;
    // All four fields are read and range-checked before the database is opened.
    const long long channel = GetInt64Field(kRecordChannelId, request, 0, kMaxId, where);
    const long long start = GetInt64Field(kStartTimestamp, request, 0, kMaxId, where);
    const long long duration = GetInt64Field(kTimerDuration, request, 0, kMaxId, where);
    const long long repeat = GetInt64Field(kTimerRepeat, request, 0, 1, where);

    // The lock is held until the method returns, which covers the insert and the signal.
    auto database = MakeLockDatabase(kConfigDatabasePath);
    if (!ChannelExists(*database, channel)) ThrowArgument(kRecordChannelId, where);
    if (duration < kMinTimerDuration) ThrowArgument("Error timer_duration to small", where);
    // The end of the first period must be a time the timers daemon can reckon with.
    if (start > kMaxId - duration) ThrowArgument("Error timer_duration to big", where);

    MapVariant row{{kStartTimestamp, start}, {kTimerDuration, duration}, {kTimerRepeat, repeat}, {kRecordChannelId, channel}};
    if (repeat == 1) {
        // The stop time is optional; without it the row gets no stop column.
        if (HasField(kStopTimestamp, request)) {
            const long long stop = GetInt64Field(kStopTimestamp, request, 0, kMaxId, where);
            // The stop must lie at or after the end of the first period: start 1000 with duration
            // 600 needs a stop of at least 1600.
            if (stop < start + duration) ThrowArgument("Error stop_time to small", where);
            row[kStopTimestamp] = stop;
        }
        AddWeekdays(request, row, where);
    }
    // The new row id is both the signal body and the reply, so the timers daemon learns which
    // timer to load.
    const MapVariant result{{kTimerId, static_cast<long long>(database->AddCommand(kTimerList, row, kDatabaseTimeout))}};
    SendSignal(kTimerUpdateMember, result);
    return result;
}

Variant TimersPart::DeleteTimer(const Variant& request) {
    const std::string where = WHERE;
    const long long id = GetInt64Field(kTimerId, request, 0, kMaxId, where);
    {
        // The block releases the lock before the signal goes out.
        auto database = MakeLockDatabase(kConfigDatabasePath);
        if (!database->CheckId(kTimerList, kTimerId, std::to_string(id), kDatabaseTimeout)) ThrowArgument(kTimerId, where);
        database->DeleteCommand(kTimerList, std::to_string(id), kDatabaseTimeout);
    }
    SendSignal(kTimerUpdateMember, MapVariant{{kTimerId, id}});
    return Variant();
}

Variant TimersPart::GetTimerList(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = GetInt64Field(kRecordChannelId, request, 0, kMaxId, where);
    auto database = MakeLockDatabase(kConfigDatabasePath);
    if (!ChannelExists(*database, channel)) ThrowArgument(kRecordChannelId, where);

    VectorVariant list;
    // Repeating timers come first, with their weekday and stop columns; one-shot timers follow
    // with four columns only.
    AppendVectorVariant(list, database->GetCommand(kTimerList,
                                                   {kTimerDuration, kTimerRepeat, kTimerId, kMonday, kTuesday,
                                                    kThursday, kFriday, kSaturday, kSunday, kStartTimestamp,
                                                    kStopTimestamp, kWednesday},
                                                   {WhereEqual(kRecordChannelId, channel), WhereEqual(kTimerRepeat, 1)},
                                                   0, kDatabaseTimeout));
    AppendVectorVariant(list, database->GetCommand(kTimerList, {kTimerDuration, kTimerRepeat, kTimerId, kStartTimestamp},
                                                   {WhereEqual(kRecordChannelId, channel), WhereEqual(kTimerRepeat, 0)},
                                                   0, kDatabaseTimeout));
    // After every row, the list ends with the table name as a plain string.
    list.emplace_back(kTimerList);
    return list;
}

Variant TimersPart::SetTimersEnable(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = GetInt64Field(kRecordChannelId, request, 0, kMaxId, where);
    const long long enable = GetInt64Field(kRecordChannelTimersEnable, request, 0, 1, where);
    {
        // One transaction, so the state read below and both writes see no other writer in between.
        auto database = MakeLockDatabaseTransaction(kConfigDatabasePath);
        const Variant row = database->GetCommand(kRecordChannelList, {kRecordTimerState},
                                                 {WhereEqual(kRecordChannelId, channel)}, 1, kDatabaseTimeout);
        // No map means no row, that is, no such channel.
        if (!row.IsMap()) ThrowArgument(kRecordChannelId, where);
        const std::string id = std::to_string(channel);
        database->SetCommand(kRecordChannelList, id, MapVariant{{kRecordChannelTimersEnable, enable}}, kDatabaseTimeout);
        // The state as it was before the write above.
        const long long oldState = GetInt64Field(kRecordTimerState, row, 0, kMaxId, where);
        if (enable == 1) {
            // Enabling only wakes a switched-off state; an idle or active state is left as it is.
            if (oldState == kTimerStateOff) {
                database->SetCommand(kRecordChannelList, id, MapVariant{{kRecordTimerState, kTimerStateIdle}},
                                     kDatabaseTimeout);
            }
        } else {
            database->SetCommand(kRecordChannelList, id, MapVariant{{kRecordTimerState, kTimerStateOff}},
                                 kDatabaseTimeout);
            // The state is already off, so CheckAndSendStop sends update_channel when neither
            // detector is active either.
            if (oldState == kTimerStateActive) CheckAndSendStop(*this, database, channel);
        }
        database->Commit();
    }
    // The timers daemon reads config.db under its file lock while it answers,
    // so the transaction is committed and released before the call.
    const Variant answer = CallModule(kClockdBusName, kTimerUpdateMember,
                                      MapVariant{{kRecordChannelId, channel}, {kRecordChannelTimersEnable, enable}});
    // The change is stored (the timers daemon reads it when it starts), but a
    // timers daemon that did not take it up is no success.
    if (GetFieldOr(kReturnCode, answer, Variant()) != Variant(static_cast<long long>(OK))) {
        // An answer that carries its own return code is passed on as the error; anything else,
        // including no answer, becomes a missing-reply error.
        ThrowError(SOURCE_BUSINESS,
                   answer.IsMap() && HasField(kReturnCode, answer)
                       ? answer
                       : ErrorDetails(DBUS_GET_METHOD, kClockdBusName + " " + kTimerUpdateMember + " no answer"),
                   where);
    }
    // On success the timers daemon's answer is the reply.
    return answer;
}
