#pragma once
// The timer lists of clockd: one ChannelTimerList per record channel whose
// timers are switched on, loaded from config.db, kept in step with the
// control daemon's updates and evaluated once a second against a wall clock.
// What begins or ends goes out through the announcer the owner gives.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "timers/timer.h"

namespace vorn {

// Where the evaluation reads the current Unix second.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual UnixSeconds Now() const = 0;
};

// The system's real-time clock.
class SystemWallClock final : public WallClock {
public:
    UnixSeconds Now() const override;
};

class TimerLists {
public:
    // Told every begin and end of a channel's timer-driven recording, under
    // the lists' lock, so that the announcements of a handler and of a pass
    // for the same channel keep their order.
    using Announcer = std::function<void(int64_t channel, TimerChange change)>;

    // After a stall (or a clock step) longer than this, passes resume at the
    // current second instead of replaying every missed one.
    static constexpr UnixSeconds kMaxCatchUpSeconds = 5;

    TimerLists(const WallClock& clock, Announcer announce);
    TimerLists(const TimerLists&) = delete;
    TimerLists& operator=(const TimerLists&) = delete;

    // Loads the timers of every configured channel whose timers are switched on.
    void LoadAll();
    // The timer was added, changed or deleted in config.db.
    void UpdateTimer(int64_t timerId);
    // The channel's timers were switched on (loaded) or off (dropped, its
    // recording announced as ended).
    void SwitchChannel(int64_t channel, bool on);

    // The passes: the first one judges every second from the clock's now at
    // this call on. One thread runs the passes.
    void StartPasses();
    // Evaluates every second since the last pass once; after a long gap or a
    // clock step only the current one.
    void Pass();

private:
    // The callers hold mutex_.
    void LoadChannel(int64_t channel);
    void Announce(int64_t channel, TimerChange change);

    const WallClock& clock_;
    const Announcer announce_;
    std::mutex mutex_;
    std::map<int64_t, ChannelTimerList> lists_;  // by record channel id, only channels with timers on
    UnixSeconds lastEvaluated_ = 0;              // passes' thread only
};

// Builds one timer from its "timer_list" row; FindException when the row is
// missing or malformed.
std::unique_ptr<Timer> LoadTimer(int64_t timerId);

}  // namespace vorn
