#pragma once
// helmd's commands on the device: information, indication, serial number,
// sensors, temperature, the front-panel keys and the factory configuration.

#include <atomic>
#include <future>
#include <memory>

#include "common/unique_fd.h"
#include "control/command_part.h"

class KeyReader;

class DevicePart : public CommandPart {
public:
    explicit DevicePart(Helmd& module);
    ~DevicePart() override;

    Variant GetSensorState(const Variant& request);
    Variant GetInfo(const Variant& request);
    Variant GetAllInfo(const Variant& request);
    Variant SetInfo(const Variant& request);
    Variant SetSerial(const Variant& request);
    Variant GetTemperatureInstantly(const Variant& request);
    Variant GetTemperaturePeriod(const Variant& request);
    Variant GetIndication(const Variant& request);
    Variant SetIndication(const Variant& request);
    Variant SetDefaultConfig(const Variant& request);
    Variant SetDefaultAutotestConfig(const Variant& request);
    Variant GetKeyState(const Variant& request);

    // The bodies of the "key" and "temperature" threads, until `stop`.
    void KeyLoop(const std::shared_future<void>& stop);
    void TemperatureLoop(const std::shared_future<void>& stop);
    // Ends the "key" thread's wait at once; any thread, after the stop.
    void WakeKeyLoop();

    // On the "dbus" thread: a key event of the "key" thread, and the factory
    // reset at the end of a hold of the default key.
    void InternalKeyHandler(const Variant& event);
    void InternalDefaultKeyHandler();
    // A press (1) of the default key starts a hold; any other state ends it.
    void SetKeyDefaultConfig(long long state);

private:
    std::unique_ptr<KeyReader> keys_;
    UniqueFd keyWake_;  // eventfd: readable once the "key" thread must look at the stop
    std::atomic<long long> doorSensorCount_{0};
    // Counts the default key's changes: a hold's timed task resets the
    // device only when no change came after the press that started it.
    std::atomic<unsigned> keyChanges_{0};
};
