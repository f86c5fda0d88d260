#pragma once
// clockd: runs the recording timers. Keeps one timer list per record channel
// whose timers are switched on, evaluates every list once a second and
// announces "timer_start" / "timer_stop" {"record_channel_id"} on the timer
// interface. The control daemon keeps it in step with config.db through the
// signal and the method "timer_update"; clockd only reads the database.

#include <cstdint>
#include <thread>

#include "common/daemon/bus_module.h"
#include "timers/timer_lists.h"

namespace vorn {

class ClockDaemon : public BusModule {
public:
    ClockDaemon();
    ~ClockDaemon() override;

protected:
    SignalTable Signals() override;
    MethodTable Methods() override;
    void Start() override;
    void Finish() override;

private:
    // Signal "timer_update" {"timer_id"}: the timer was added, changed or deleted.
    bool UpdateTimer(ReplyMessage& signal);
    // Method "timer_update" {"record_channel_id", "record_channel_timers_enable"}.
    BusMessage& SwitchChannelTimers(ReplyMessage& call, BusMessage& reply);

    // Evaluation passes once a second on a steady schedule until the stop.
    void EvaluateLoop();
    void SendTimerSignal(int64_t channel, TimerChange change);

    SystemWallClock clock_;
    TimerLists lists_;
    std::thread evaluator_;
};

// Applies the device's time zone from "time_config" to this process, so that
// weekly timers follow the local weekday and time of day. Call before any
// other thread runs. An unreadable or odd zone leaves UTC (logged).
void ApplyDeviceTimeZone();

}  // namespace vorn
