/*
 * Decides, second by second, whether a channel's timers switch it on or off. Each timer answers
 * IsActive for an instant, and a weekly RepeatTimer works in the process's local time zone and
 * keeps a carried span. ChannelTimerList flags the active timers and turns their answers into a
 * begin when the first flag is set and an end when the last one clears.
 */
#include "timers/timer.h"

#include <time.h>

#include <algorithm>
#include <optional>

namespace vorn {

namespace {

tm LocalTime(UnixSeconds when) {
    const time_t seconds = static_cast<time_t>(when);
    tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// The local clock reading of an instant as seconds since 1970-01-01 00:00 of
// that clock.
int64_t LocalSeconds(UnixSeconds when) { return when + LocalTime(when).tm_gmtoff; }

}  // namespace

WeekPlace LocalWeekPlace(UnixSeconds when) {
    const tm local = LocalTime(when);
    return {local.tm_wday, local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec};
}

// Returns the instant when the local clock, on `day`'s local date, reads `secondOfDay`. If that
// reading occurs twice, the earlier instant wins. If it is skipped, the pre-change offset is used:
// Berlin's 02:30 on 29 March gives 01:30 UTC.
UnixSeconds LocalDayTime(UnixSeconds day, int64_t secondOfDay) {
    constexpr int64_t kDay = 86400;
    const int64_t dayStart = LocalSeconds(day) - LocalWeekPlace(day).secondOfDay;
    const int64_t wanted = dayStart + secondOfDay;
    // The offsets a day before and a day after: the reading has one of them,
    // both, or (skipped) neither.
    const int64_t offsetBefore = LocalTime(wanted - kDay).tm_gmtoff;
    const int64_t offsetAfter = LocalTime(wanted + kDay).tm_gmtoff;
    std::optional<UnixSeconds> first;
    for (const int64_t offset : {offsetBefore, offsetAfter}) {
        const UnixSeconds candidate = wanted - offset;
        if (LocalSeconds(candidate) == wanted && (!first || candidate < *first)) first = candidate;
    }
    return first ? *first : wanted - offsetBefore;
}

bool Timer::IsActive(UnixSeconds now) {
    // now - start cannot overflow once now >= start.
    return duration_ > 0 && now >= start_ && now - start_ < duration_;
}

bool RepeatTimer::CarriedSpanHolds(UnixSeconds now) const {
    return activeSince_ && now >= *activeSince_ && now < activeUntil_;
}

bool RepeatTimer::IsActive(UnixSeconds now) {
    if ((stop_ && now >= *stop_) || now < start_ || duration_ <= 0) {
        activeSince_.reset();
        return false;
    }
    const WeekPlace today = LocalWeekPlace(now);
    const int64_t dailyStart = LocalWeekPlace(start_).secondOfDay;
    // Only the local time of day of start_ is kept; weekday bits follow tm_wday, with 0 being
    // Sunday.
    bool dayWindow = days_.test(static_cast<size_t>(today.weekday)) && today.secondOfDay >= dailyStart;
    UnixSeconds windowStart = 0;
    if (dayWindow) {
        windowStart = LocalDayTime(now, dailyStart);
        dayWindow = now - windowStart < duration_;
    }
    if (dayWindow) {
        // A carried span that ran out (or lies ahead after the clock was set
        // back) gives way to a fresh activation from this second.
        if (!CarriedSpanHolds(now)) {
            activeSince_ = now;
            // A window that opened at 10:00 for an hour and is first seen at 10:30 runs to 11:30.
            // If the clock is still before windowStart, as in a skipped hour, the span counts from
            // windowStart.
            activeUntil_ = std::max(now, windowStart) + duration_;
        }
        return true;
    }
    // Past the window a carried span still holds: a two-hour Saturday 23:00 window stays on after
    // midnight, even with Sunday's bit unset.
    if (CarriedSpanHolds(now)) return true;
    activeSince_.reset();
    return false;
}

void ChannelTimerList::Add(std::unique_ptr<Timer> timer) { entries_.push_back({false, std::move(timer)}); }

bool ChannelTimerList::Remove(int64_t timerId) {
    const auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.timer->Id() == timerId; });
    if (found == entries_.end()) return false;
    entries_.erase(found);
    return true;
}

bool ChannelTimerList::Contains(int64_t timerId) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.timer->Id() == timerId; });
}

bool ChannelTimerList::AnyFlagged() const {
    return std::any_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.active; });
}

bool ChannelTimerList::CheckStart(UnixSeconds now) {
    const bool wasRunning = AnyFlagged();
    bool anyActive = false;
    for (auto& entry : entries_) {
        if (entry.timer->IsActive(now)) {
            entry.active = true;
            anyActive = true;
        }
    }
    return !wasRunning && anyActive;
}

bool ChannelTimerList::CheckStop(UnixSeconds now) {
    bool cleared = false;
    for (auto& entry : entries_) {
        if (!entry.timer->IsActive(now) && entry.active) {
            entry.active = false;
            cleared = true;
        }
    }
    return cleared && !AnyFlagged();
}

TimerChange ChannelTimerList::Evaluate(UnixSeconds now) {
    // Starts are checked first, so a timer starting in the second another ends is flagged before
    // the other clears, and neither an end nor a begin is reported.
    if (CheckStart(now)) return TimerChange::kBegin;
    if (CheckStop(now)) return TimerChange::kEnd;
    return TimerChange::kNone;
}

}  // namespace vorn
