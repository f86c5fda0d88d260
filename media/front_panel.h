#pragma once
// The front panel as the media daemon drives it besides the slot states: the
// indication switch (all storage LEDs dark while it is off), the LED test,
// and the slot selection by the front-panel key (hold the key to step through
// the slots that have space, release it to eject the one shown).
//
// The key is a plain state (pressed or not) under a mutex with a condition
// variable: the D-Bus loop only records presses and releases and never
// waits, and the "wait_key" thread waits for the release. No lock is kept
// from one call to the next, so nothing is ever unlocked on another thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "media/storage/storage_leds.h"
#include "media/storage/storage_manager.h"

namespace vorn {

// The module's hold on the LED panel. Hold() may wait while another owner
// (the LED test) has the panel; call it off the D-Bus loop.
class IndicationOverride {
public:
    IndicationOverride() = default;
    IndicationOverride(const IndicationOverride&) = delete;
    IndicationOverride& operator=(const IndicationOverride&) = delete;

    bool Held();
    // Takes the panel unless it is held already.
    void Hold();
    // Gives the panel back (it shows its true state again); nothing when not held.
    void Release();
    // Runs `use` on the held override; nothing when none is held.
    void With(const std::function<void(LedOverride&)>& use);

private:
    std::mutex mutex_;
    std::unique_ptr<LedOverride> override_;
};

// Four seconds of every LED: green with the full fill bar, then red.
// `pause` waits the given time (it may end early when the daemon stops).
void RunLedTest(const std::function<void(std::chrono::milliseconds)>& pause);

class KeySelection {
public:
    struct Hooks {
        std::function<SlotSpace(int slot)> space;
        // Takes the slot out of service; may take minutes.
        std::function<void(int slot)> eject;
    };

    KeySelection(IndicationOverride& indication, Hooks hooks,
                 std::chrono::milliseconds step = std::chrono::seconds(5));
    // Stop().
    ~KeySelection();
    KeySelection(const KeySelection&) = delete;
    KeySelection& operator=(const KeySelection&) = delete;

    // The key went down / up. Never wait: a press that comes while an eject
    // of the previous one runs is served when it is over. A release without
    // a press, and a second press without a release, change nothing.
    void Press();
    void Release();

    // Ends a selection in progress without an eject (an eject already
    // running completes) and joins the thread.
    void Stop();

private:
    void Run();
    // One press, from the first step to the eject or the end.
    void Serve();
    // Waits up to `time` for the release of the press being served; true when
    // it came (a new press after it counts too). False on time-out or stop.
    bool WaitRelease(std::chrono::milliseconds time);
    bool Stopping();

    IndicationOverride& indication_;
    const Hooks hooks_;
    const std::chrono::milliseconds step_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool pressed_ = false;
    bool stopping_ = false;
    bool threadBusy_ = false;
    std::uint64_t presses_ = 0;
    std::uint64_t served_ = 0;
    std::thread thread_;
};

}  // namespace vorn
