#pragma once
// The device status LED pair (red and green): starting (both on), normal
// (green), error (red blinking, for the rest of the process's life), all dark
// while the operator's indication setting is off; and the LED test.

#include <mutex>

#include "common/devices/led_device.h"

namespace vorn {

enum DEV_LED_STATE { DEV_LED_ERROR = 0, DEV_LED_STARTING = 1, DEV_LED_NORMAL = 2 };

class DevLed {
public:
    static constexpr unsigned kBlinkMs = 200;
    static constexpr const char* kRedLed = "r340:red:dev";
    static constexpr const char* kGreenLed = "r340:green:dev";

    // Both LEDs off, indication off, state starting.
    DevLed();

    void SetEnable(bool enabled);
    void ShowError();
    void ShowStarting();
    void ShowNormal();
    // Green, 2 s, red, 2 s, then the state again (a starting state ends as
    // normal); holds the LEDs throughout, so tests run one after the other.
    void Test();

    DEV_LED_STATE State() const;

private:
    void Draw(int red, int green);
    void ApplyError();
    void EnterStarting();
    void EnterNormal();
    void EnterError();

    mutable std::mutex mutex_;
    DEV_LED_STATE state_ = DEV_LED_STARTING;
    ledDevice red_;
    ledDevice green_;
    bool enabled_ = false;
};

}  // namespace vorn
