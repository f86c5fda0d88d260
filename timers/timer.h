#pragma once
// Recording timers and the per-channel list whose evaluation once a second
// tells whether timer-driven recording of the channel begins or ends.
// Nothing here touches the database, the bus or a lock: the caller
// serialises all access to a list.

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vorn {

// Unix seconds, 64-bit so that windows after 2038 work.
using UnixSeconds = int64_t;

// A second's place in the device's week: weekday (0 Sunday ... 6 Saturday)
// and second of the day, in the process's local time zone.
struct WeekPlace {
    int weekday = 0;
    int64_t secondOfDay = 0;
};
WeekPlace LocalWeekPlace(UnixSeconds when);

// A one-shot timer: active in [start, start + duration).
class Timer {
public:
    Timer(int64_t timerId, UnixSeconds start, int64_t duration) : timerId_(timerId), start_(start), duration_(duration) {}
    virtual ~Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    virtual bool IsActive(UnixSeconds now);
    int64_t Id() const { return timerId_; }

protected:
    const int64_t timerId_;
    const UnixSeconds start_;     // for a weekly timer also the first day and the daily start time
    const int64_t duration_;      // seconds; 0 or less is never active
};

// The instant at which the local clock shows `secondOfDay` on the local date
// of `day`: of two such instants (the hour repeated when the clock goes
// back) the first; when the clock skips that time, the instant the offset in
// force before the skip gives it.
UnixSeconds LocalDayTime(UnixSeconds day, int64_t secondOfDay);

// A weekly timer: on the selected weekdays, a window at the local time of day
// of `start`, from the day of `start` until `stop` (none: no end). A day's
// window opens at the first second whose local time of day reaches the daily
// start (after a skipped hour, the first second after it) and closes
// `duration` seconds after the daily start: a repeated hour opens no second
// window, and a window first seen after its start (the daemon started late)
// runs on by the delay. A window that crosses midnight runs on into the next
// day.
class RepeatTimer : public Timer {
public:
    RepeatTimer(int64_t timerId, UnixSeconds start, int64_t duration, std::optional<UnixSeconds> stop,
                std::bitset<7> days)
        : Timer(timerId, start, duration), stop_(stop), days_(days) {}

    bool IsActive(UnixSeconds now) override;

private:
    bool CarriedSpanHolds(UnixSeconds now) const;

    const std::optional<UnixSeconds> stop_;
    const std::bitset<7> days_;  // bit i: weekday i, 0 Sunday
    // The activation carried: [since, until).
    std::optional<UnixSeconds> activeSince_;
    UnixSeconds activeUntil_ = 0;
};

// What an evaluation says about the channel's timer-driven recording.
enum class TimerChange { kNone = 0, kBegin = 1, kEnd = 2 };

// The timers of one record channel, in insertion order, each with the flag
// "counted as active at the last evaluation".
class ChannelTimerList {
public:
    ChannelTimerList() = default;
    ChannelTimerList(ChannelTimerList&&) = default;
    ChannelTimerList& operator=(ChannelTimerList&&) = default;

    void Add(std::unique_ptr<Timer> timer);
    // Removes the first timer with this id, its flag with it; false when none.
    bool Remove(int64_t timerId);
    bool Contains(int64_t timerId) const;
    // Whether the channel's recording was last announced as running.
    bool AnyFlagged() const;
    bool Empty() const { return entries_.empty(); }

    // Begin when the first timer became active, end when the last active
    // one ended, otherwise none.
    TimerChange Evaluate(UnixSeconds now);

private:
    bool CheckStart(UnixSeconds now);
    bool CheckStop(UnixSeconds now);

    struct Entry {
        bool active = false;
        std::unique_ptr<Timer> timer;
    };
    std::vector<Entry> entries_;
};

}  // namespace vorn
