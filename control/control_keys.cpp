// Front-panel keys: the "key" thread, the key event task, the hold of the
// factory-reset key and the "get_key_state" command.

#include <sys/eventfd.h>
#include <unistd.h>
#include <syslog.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/constants.h"
#include "common/devices/key_reader.h"
#include "common/errors.h"
#include "common/logging.h"
#include "control/control_device.h"

namespace {

// The key thread wakes at least this often; a stop wakes it at once through
// the wake descriptor.
constexpr int kKeyPeriodMs = 1000;
// How long the factory-reset key must stay down.
constexpr auto kDefaultKeyHold = std::chrono::seconds(5);
// A key whose index is this (or beyond the names) is not reported.
constexpr int kKeyNotReported = 3;

}  // namespace

DevicePart::DevicePart(Helmd& module)
    : CommandPart(module), keys_(std::make_unique<KeyReader>()), keyWake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void DevicePart::WakeKeyLoop() {
    const std::uint64_t one = 1;
    if (keyWake_.IsOpen() && ::write(keyWake_.Get(), &one, sizeof one) < 0) {
        // Full counter: the descriptor is readable already.
    }
}

DevicePart::~DevicePart() = default;

void DevicePart::KeyLoop(const std::shared_future<void>& stop) {
    static const std::array<std::string, kKeyNotReported> names = {kKeyCsMember, kKeyDoorMember, kKeyDefMember};
    while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        try {
            if (keys_->Poll(kKeyPeriodMs, keyWake_.Get()) == 0) continue;
            for (const int code : keys_->GetKeyCodes()) {
                if (!keys_->ExchangeChanged(code, false)) continue;
                const std::optional<KeyState> key = keys_->GetKeyState(code);
                if (!key || key->index < 0 || key->index >= kKeyNotReported) continue;
                const Variant event =
                    MapVariant{{kKeyName, names[key->index]}, {kState, static_cast<long long>(key->state)}};
                Defer([this, event] { InternalKeyHandler(event); });
            }
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

void DevicePart::InternalKeyHandler(const Variant& event) {
    const std::string where = WHERE;
    const long long state = GetInt64Field(kState, event, 0, std::numeric_limits<long long>::max(), where);
    const std::string name = GetStringField(kKeyName, event, where);
    SendSignal(name, MapVariant{{kState, state}});
    if (name == kKeyDefMember) SetKeyDefaultConfig(state);
    if (name == kKeyDoorMember) {
        ++doorSensorCount_;
        // The door switch is down while the housing is closed.
        LogEvent(LOG_NOTICE, SOURCE_BUSINESS, INTRUSION_SENSOR, state != 0 ? "closed" : "opened");
    }
}

// A press schedules the factory reset for the end of the hold time; any later
// change of the key (a release or a newer press) makes that task do nothing.
// A hold still running when the daemon stops ends with the loop's tasks.
void DevicePart::SetKeyDefaultConfig(long long state) {
    const unsigned change = ++keyChanges_;
    if (state != 1) return;
    Defer(kDefaultKeyHold, [this, change] {
        if (keyChanges_ == change) InternalDefaultKeyHandler();
    });
}

// Reading the keys here also switches their reporting off until helmd
// restarts: no more key signals, door events or factory reset from the key.
Variant DevicePart::GetKeyState(const Variant&) {
    VectorVariant keys;
    for (const int code : keys_->GetKeyCodes()) {
        keys_->SetKeyIndex(code, kKeyNotReported);
        const std::optional<KeyState> key = keys_->GetKeyState(code);
        keys.push_back(MapVariant{{std::to_string(code), key && key->lastValue != 0 ? 1 : 0}});
    }
    keys.push_back(kKeysState);
    return keys;
}
