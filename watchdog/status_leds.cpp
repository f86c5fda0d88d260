/*
 * Drives the red and green status LEDs as a three-state display, with every write serialized by
 * one mutex. The public Show and SetEnable calls lock the mutex and call private Enter helpers,
 * which record the state and draw it only while indication is enabled. The error state is sticky:
 * EnterStarting and EnterNormal return early once it is set, and nothing else clears it. SetEnable
 * redraws the recorded state, or darkens both LEDs when indication is disabled.
 */
#include "watchdog/status_leds.h"

#include <chrono>
#include <thread>

#include "common/devices/device_paths.h"

namespace vorn {

namespace {
constexpr std::chrono::seconds kTestStep{2};
}

DevLed::DevLed() : red_(LedDirectory(kRedLed)), green_(LedDirectory(kGreenLed)) {
    Draw(kLedOff, kLedOff);
    SetLedBlinkDelay(kBlinkMs);
}

void DevLed::Draw(int red, int green) {
    // A missing LED or a refused write leaves that LED as it was.
    red_.SetMode(red);
    green_.SetMode(green);
}

void DevLed::ApplyError() { Draw(kLedBlink, kLedOff); }

void DevLed::EnterStarting() {
    if (state_ == DEV_LED_ERROR) return;
    state_ = DEV_LED_STARTING;
    if (enabled_) Draw(kLedOn, kLedOn);
}

void DevLed::EnterNormal() {
    if (state_ == DEV_LED_ERROR) return;
    state_ = DEV_LED_NORMAL;
    if (enabled_) Draw(kLedOff, kLedOn);
}

void DevLed::EnterError() {
    state_ = DEV_LED_ERROR;
    if (enabled_) ApplyError();
}

void DevLed::SetEnable(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
    // Disabling keeps state_, so a later enable restores the same pattern.
    if (!enabled_) {
        Draw(kLedOff, kLedOff);
        return;
    }
    switch (state_) {
        case DEV_LED_ERROR: ApplyError(); break;
        case DEV_LED_STARTING: EnterStarting(); break;
        case DEV_LED_NORMAL: EnterNormal(); break;
    }
}

void DevLed::ShowError() {
    std::lock_guard<std::mutex> lock(mutex_);
    EnterError();
}

void DevLed::ShowStarting() {
    std::lock_guard<std::mutex> lock(mutex_);
    EnterStarting();
}

void DevLed::ShowNormal() {
    std::lock_guard<std::mutex> lock(mutex_);
    EnterNormal();
}

void DevLed::Test() {
    std::lock_guard<std::mutex> lock(mutex_);
    Draw(kLedOff, kLedOn);
    std::this_thread::sleep_for(kTestStep);
    Draw(kLedOn, kLedOff);
    std::this_thread::sleep_for(kTestStep);
    // A starting state ends as normal because EnterNormal overwrites it; an error is only redrawn,
    // and only while enabled.
    if (state_ != DEV_LED_ERROR) {
        EnterNormal();
    } else if (enabled_) {
        ApplyError();
    }
}

DEV_LED_STATE DevLed::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

}  // namespace vorn
