/*
 * Drives the storage LEDs from three places: IndicationOverride guards one optional LedOverride
 * under a mutex, RunLedTest lights a local override of its own, and KeySelection turns key presses
 * into a slot selection. Press and Release only update flags and counters under the mutex, and a
 * "wait_key" thread serves unserved presses one at a time through Serve. Serve borrows the
 * indication override to draw the stepping selection and puts it back as it found it.
 */
#include "media/front_panel.h"

#include <optional>

#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/devices/led_device.h"
#include "common/errors.h"

namespace vorn {
namespace {

// A slot whose four space figures and reserve are all zero is stepped over by the selection.
bool HasSpace(const SlotSpace& slot) {
    return slot.space.total != 0 || slot.space.free != 0 || slot.space.reclaimable != 0 || slot.space.blocked != 0 ||
           slot.reserve != 0;
}

}  // namespace

bool IndicationOverride::Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return override_ != nullptr;
}

void IndicationOverride::Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!override_) override_ = std::make_unique<LedOverride>();
}

// `released` is declared before the lock, so the old override is destroyed only after the mutex is
// unlocked.
void IndicationOverride::Release() {
    std::unique_ptr<LedOverride> released;
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(override_);
}

void IndicationOverride::With(const std::function<void(LedOverride&)>& use) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (override_) use(*override_);
}

void RunLedTest(const std::function<void(std::chrono::milliseconds)>& pause) {
    // The local override owns the panel for the whole test and gives it back when it goes out of
    // scope.
    LedOverride panel;
    StorageSpace full;
    full.total = 1;
    panel.ShowFill(full);
    for (const StorageSlotInfo& slot : StorageSlotTable) panel.SetSlotLeds(slot.id, kLedOn, kLedOff);
    pause(std::chrono::seconds(2));
    panel.ClearFill();
    for (const StorageSlotInfo& slot : StorageSlotTable) panel.SetSlotLeds(slot.id, kLedOff, kLedOn);
    pause(std::chrono::seconds(2));
}

KeySelection::KeySelection(IndicationOverride& indication, Hooks hooks, std::chrono::milliseconds step)
    : indication_(indication), hooks_(std::move(hooks)), step_(step) {}

KeySelection::~KeySelection() { Stop(); }

void KeySelection::Press() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pressed_ || stopping_) return;
    pressed_ = true;
    ++presses_;
    changed_.notify_all();
    if (threadBusy_) return;  // the running thread serves this press next
    // The previous thread has finished its last press (or is just returning).
    if (thread_.joinable()) thread_.join();
    // The join above cannot block for long: a thread that cleared threadBusy_ has already left its
    // locked section and only returns.
    threadBusy_ = true;
    thread_ = StartThread("wait_key", [this] { Run(); });
}

void KeySelection::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pressed_) return;
    pressed_ = false;
    changed_.notify_all();
}

void KeySelection::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

bool KeySelection::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void KeySelection::Run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // threadBusy_ is cleared in the same locked step that finds no unserved press, so
            // Press either sees a thread that will loop once more or starts a new one.
            if (stopping_ || served_ == presses_) {
                threadBusy_ = false;
                return;
            }
            served_ = presses_;
        }
        try {
            Serve();
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

bool KeySelection::WaitRelease(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, time, [this] { return stopping_ || !pressed_ || presses_ != served_; });
    // A release or a new press ends the wait with true; a stop always gives false, so a stopped
    // selection never ejects.
    return !stopping_ && (!pressed_ || presses_ != served_);
}

void KeySelection::Serve() {
    // While the key is down the panel shows the opposite of the indication
    // switch; afterwards it shows what the switch says.
    const bool heldBefore = indication_.Held();
    if (heldBefore) {
        indication_.Release();
    } else {
        indication_.Hold();
    }
    std::optional<int> selected;
    std::size_t position = 0;
    bool eject = false;
    for (;;) {
        if (WaitRelease(step_)) {
            eject = selected.has_value();
            break;
        }
        if (Stopping()) break;
        // This does nothing when the override is already held; when the indication was held
        // before, it takes the panel back at the first step to draw the selection.
        indication_.Hold();
        if (selected) indication_.With([&](LedOverride& panel) { panel.SetSlotLeds(*selected, kLedOff, kLedOff); });
        std::optional<SlotSpace> space;
        // With slots A, B and C where B has no space: after one step A lights and position is 1;
        // after the next, B is skipped, C lights and position is 3, the table's end, so one more
        // step is waited: a release then ejects C, and a longer hold ends with no eject.
        for (; position < StorageSlotTable.size() && !space; ++position) {
            const SlotSpace candidate = hooks_.space(StorageSlotTable[position].id);
            if (HasSpace(candidate)) {
                selected = StorageSlotTable[position].id;
                space = candidate;
            }
        }
        if (!space) break;
        indication_.With([&](LedOverride& panel) {
            panel.SetSlotLeds(*selected, kLedOn, kLedOn);
            panel.ShowFill(space->space);
        });
        if (position == StorageSlotTable.size()) {
            eject = WaitRelease(step_);
            break;
        }
    }
    if (eject) {
        indication_.With([&](LedOverride& panel) { panel.SetSlotLeds(*selected, kLedBlinkOneHz, kLedBlinkOneHz); });
        hooks_.eject(*selected);
    }
    if (heldBefore) {
        indication_.Hold();
    } else {
        indication_.Release();
    }
}

}  // namespace vorn
