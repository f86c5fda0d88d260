/*
 * Loads each record channel's timers from config.db into one ChannelTimerList per channel whose
 * timers are switched on, keeps those lists in step with single-timer updates and channel
 * switches, and evaluates them second by second. LoadAll fills the map through LoadChannel, which
 * builds each timer with LoadTimer; UpdateTimer and SwitchChannel edit the map afterwards. Every
 * public method that touches lists_ takes mutex_, and each begin or end reaches the announcer
 * through Announce while that lock is held. StartPasses has to run before the first Pass, because
 * it sets the base that lastEvaluated_ starts from.
 */
#include "timers/timer_lists.h"

#include <time.h>

#include <bitset>
#include <optional>
#include <string>

#include "common/constants.h"
#include "common/database/config_database.h"
#include "common/database/database_lock.h"
#include "common/database/sql_text.h"
#include "common/errors.h"
#include "common/paths.h"

namespace vorn {
namespace {

// The rows of a multi-row read: the empty Variant (no rows) as none.
VectorVariant Rows(const Variant& result) {
    if (result.IsVector()) return result.get<VectorVariant>();
    // A read that matched exactly one row gives a single map, so it is wrapped as a one-row
    // vector.
    if (result.IsMap()) return {result};
    return {};
}

}  // namespace

// time() gives whole seconds, widened to the 64-bit UnixSeconds.
UnixSeconds SystemWallClock::Now() const { return static_cast<UnixSeconds>(::time(nullptr)); }

std::unique_ptr<Timer> LoadTimer(int64_t timerId) {
    const std::string where = WHERE;
    Variant row;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        // The inner block ends the database handle's life before any field is parsed, so a parse
        // error cannot throw while the handle is still open.
        row = database->GetCommand(kTimerList, {}, {WhereEqual(kTimerId, timerId)}, 1, kDatabaseTimeout);
    }
    const long long start = GetInt64Field(kStartTimestamp, row, 0, kMaxId, where);
    const long long duration = GetInt64Field(kTimerDuration, row, 0, kMaxId, where);
    const long long repeat = GetInt64Field(kTimerRepeat, row, 0, 1, where);
    const long long id = GetInt64Field(kTimerId, row, 0, kMaxId, where);
    // The repeat column is range-checked to 0 or 1, so any value other than 0 here is 1, a weekly
    // timer.
    if (repeat == 0) return std::make_unique<Timer>(id, start, duration);

    std::bitset<7> days;
    const std::string dayColumns[7] = {kSunday, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday};
    // The columns are listed Sunday first, so bit i matches RepeatTimer's layout with weekday 0 as
    // Sunday.
    for (size_t day = 0; day < 7; ++day) days.set(day, GetInt64Field(dayColumns[day], row, 0, 1, where) == 1);
    std::optional<UnixSeconds> stop;
    try {
        stop = GetInt64Field(kStopTimestamp, row, 0, kMaxId, where);
    } catch (const FindException&) {
        // No readable end: the timer repeats for good.
    }
    return std::make_unique<RepeatTimer>(id, start, duration, stop, days);
}

TimerLists::TimerLists(const WallClock& clock, Announcer announce) : clock_(clock), announce_(std::move(announce)) {}

void TimerLists::LoadAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A reload starts from an empty map, so channels whose timers have been switched off since the
    // last load drop out.
    lists_.clear();
    Variant result;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        result = database->GetCommand(kRecordChannelList, {kRecordChannelId, kRecordChannelTimersEnable}, {}, 0,
                                      kDatabaseTimeout);
    }
    for (const Variant& row : Rows(result)) {
        try {
            const long long channel = GetInt64Field(kRecordChannelId, row, 0, kMaxId, WHERE);
            // A channel whose timers are switched off has no list: its timers
            // neither load nor fire until the method switches them on.
            if (GetInt64Field(kRecordChannelTimersEnable, row, 0, 1, WHERE) == 1) LoadChannel(channel);
        } catch (...) {
            // The failure of one channel row is handled and the loop goes on to the next row, so
            // one bad row does not stop the others from loading.
            ExceptionHandler(true);
        }
    }
}

void TimerLists::LoadChannel(int64_t channel) {
    // A channel that already has a list keeps it, with its flags, when it is switched on a second
    // time.
    if (lists_.count(channel) != 0) return;
    Variant result;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        result = database->GetCommand(kTimerList, {kTimerId}, {WhereEqual(kRecordChannelId, channel)}, 0,
                                      kDatabaseTimeout);
    }
    ChannelTimerList list;
    for (const Variant& row : Rows(result)) {
        try {
            list.Add(LoadTimer(GetInt64Field(kTimerId, row, 0, kMaxId, WHERE)));
        } catch (...) {
            ExceptionHandler(true);
        }
    }
    // A channel with no timers still gets an empty list, so a timer added to it later through
    // UpdateTimer has a list to join.
    lists_.emplace(channel, std::move(list));
}

void TimerLists::UpdateTimer(int64_t timerId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [channel, list] : lists_) {
        if (!list.Contains(timerId)) continue;
        // Only the end of the channel's last running timer ends its recording:
        // another active timer of the channel keeps it going.
        const bool wasRunning = list.AnyFlagged();
        list.Remove(timerId);
        // Example: two flagged timers, one of them changed, gives no announcement; if the changed
        // one was the only flagged timer, the end is announced.
        if (wasRunning && !list.AnyFlagged()) Announce(channel, TimerChange::kEnd);
        // Only the first list holding the id is edited.
        break;
    }
    Variant row;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        row = database->GetCommand(kTimerList, {kRecordChannelId}, {WhereEqual(kTimerId, timerId)}, 1,
                                   kDatabaseTimeout);
    }
    // When no row comes back, the timer has been deleted: removing the old copy was the whole
    // update.
    if (!row.IsMap()) return;  // deleted
    // Any configured channel: a timer of a channel without a list (unknown,
    // or its timers switched off) is not added.
    const long long channel = GetInt64Field(kRecordChannelId, row, 0, kMaxId, WHERE);
    const auto found = lists_.find(channel);
    // The re-read timer joins the list with its flag unset, so the next pass judges it afresh.
    if (found != lists_.end()) found->second.Add(LoadTimer(timerId));
}

void TimerLists::SwitchChannel(int64_t channel, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) {
        LoadChannel(channel);
    } else {
        lists_.erase(channel);
        // The end is announced whether or not the channel was running.
        Announce(channel, TimerChange::kEnd);
    }
}

// Starting one second back makes the first Pass judge exactly the current second.
void TimerLists::StartPasses() { lastEvaluated_ = clock_.Now() - 1; }

void TimerLists::Pass() {
    const UnixSeconds now = clock_.Now();
    UnixSeconds first = lastEvaluated_ + 1;
    // Example: last 100, now 103 judges 101, 102 and 103; now 106 is a gap of 6, more than 5, so
    // only 106 is judged; now 100 or earlier judges only now.
    if (now < first || now - lastEvaluated_ > kMaxCatchUpSeconds) first = now;
    // This is set before the lock is taken; only the passes' thread uses it.
    lastEvaluated_ = now;
    std::lock_guard<std::mutex> lock(mutex_);
    for (UnixSeconds second = first; second <= now; ++second) {
        for (auto& [channel, list] : lists_) Announce(channel, list.Evaluate(second));
    }
}

void TimerLists::Announce(int64_t channel, TimerChange change) {
    // kNone is dropped here, so the announcer only ever sees kBegin or kEnd.
    if (change != TimerChange::kNone) announce_(channel, change);
}

}  // namespace vorn
