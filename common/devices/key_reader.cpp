/*
 * Tracks the three registered front-panel keys from a non-blocking input device, keeping for each
 * a press state, its last event value and a changed flag that the owner exchanges. The constructor
 * seeds the table from the keys already held down and asks for autorepeat. Poll waits on the
 * device, and optionally on a wake descriptor, then hands one event to ReadEvents, which updates
 * the table. Every access to the table, and the reopening of the device, happens under mutex_, so
 * one thread can poll while others read flags and set indexes.
 */
#include "common/devices/key_reader.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <utility>

#include "common/devices/device_paths.h"

namespace {

constexpr int kPressValue = 1;
constexpr int kAutorepeatValue = 2;
constexpr unsigned kAutorepeatDelayMs = 500;
constexpr unsigned kAutorepeatPeriodMs = 100;
constexpr std::size_t kKeyBitmapSize = 96;  // covers KEY_MAX

}  // namespace

KeyReader::KeyReader() {
    Open();
    // On a stand-in device (a FIFO) both requests fail: no key is down at
    // start and the events carry their own autorepeat.
    std::uint8_t down[kKeyBitmapSize] = {};
    // EVIOCGKEY fills one bit per key code. If the request fails, the bitmap is cleared so every
    // key starts up.
    if (device_.IsOpen() && ::ioctl(device_.Get(), EVIOCGKEY(sizeof down), down) < 0) {
        std::fill(std::begin(down), std::end(down), 0);
    }
    int index = 0;
    // Indexes follow this list order: code 60 gets 0, code 61 gets 1 and code 59 gets 2.
    for (const int code : {kKeyCsCode, kKeyDoorCode, kKeyDefCode}) {
        KeyState key;
        key.index = index++;
        // Bit code%8 of byte code/8: code 60 is byte 7, bit 4. A key held at start gets lastValue
        // 2 but state 0, so its eventual release (0 ≠ 2) still sets changed.
        key.lastValue = (down[code / 8] >> (code % 8)) & 1 ? kAutorepeatValue : 0;
        keys_[code] = key;
    }
    if (device_.IsOpen()) {
        // The result of EVIOCSREP is ignored.
        unsigned int repeat[2] = {kAutorepeatDelayMs, kAutorepeatPeriodMs};
        ::ioctl(device_.Get(), EVIOCSREP, repeat);
    }
}

void KeyReader::Open() {
    device_.Reset(::open(kKeyInputDevicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

int KeyReader::Poll(int timeoutMs) { return Poll(timeoutMs, -1); }

int KeyReader::Poll(int timeoutMs, int wakeFd) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so reopening after a hang-up does not lengthen the total wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd requests[2] = {{device_.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        pollfd& request = requests[0];
        // A negative time-out waits without limit. Otherwise the time left is clamped at 0, which
        // makes poll return at once.
        const int ready =
            ::poll(requests, wakeFd >= 0 ? 2 : 1, timeoutMs < 0 ? -1 : std::max(0, static_cast<int>(left.count())));
        // Timeout, a poll error or a readable wakeFd all give 0. The wake descriptor is left
        // unread, so every later call sees it too.
        if (ready <= 0 || (wakeFd >= 0 && requests[1].revents != 0)) return 0;
        // Only one event is taken per wake-up; further queued events wait for the next Poll.
        if (request.revents & POLLIN) return ReadEvents(1);
        // The device hung up (it went away, or the last writer of a stand-in
        // FIFO left) and would report so at once on every poll: open it again
        // and wait out the time-out instead of spinning.
        {
            // Reopening swaps the descriptor that ReadEvents reads under the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            Open();
        }
        // With a negative time-out the loop never ends here; it only returns on input, wake or
        // error.
        if (timeoutMs >= 0 && Clock::now() >= deadline) return 0;
    }
}

int KeyReader::ReadEvents(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    int applied = 0;
    for (int i = 0; i < count; ++i) {
        input_event event{};
        // The device is non-blocking, so a read with nothing queued fails and is skipped. It still
        // uses up one of the count attempts.
        if (::read(device_.Get(), &event, sizeof event) != static_cast<ssize_t>(sizeof event)) continue;
        const auto key = keys_.find(event.code);
        if (key == keys_.end()) continue;
        KeyState& state = key->second;
        // Autorepeat (2) leaves state as the last press or release set it.
        if (event.value == 0 || event.value == kPressValue) state.state = event.value;
        // Autorepeats never set changed, nor does a repeat of the last value. For the sequence 1,
        // 2, 2, 0, the 1 sets changed (≠0) and the 0 sets it again (≠2).
        if (event.value != kAutorepeatValue && event.value != state.lastValue) state.changed = true;
        state.lastValue = event.value;
        ++applied;
    }
    return applied;
}

std::vector<int> KeyReader::GetKeyCodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> codes;
    // The map is ordered, so codes come out ascending.
    for (const auto& [code, state] : keys_) codes.push_back(code);
    return codes;
}

bool KeyReader::ExchangeChanged(int code, bool newFlag) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = keys_.find(code);
    if (key == keys_.end()) return false;
    // The flag is read and replaced in one locked step, so a change arriving in between is not
    // lost.
    return std::exchange(key->second.changed, newFlag);
}

std::optional<KeyState> KeyReader::GetKeyState(int code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = keys_.find(code);
    if (key == keys_.end()) return std::nullopt;
    return key->second;
}

bool KeyReader::SetKeyIndex(int code, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = keys_.find(code);
    if (key == keys_.end()) return false;
    key->second.index = index;
    return true;
}
