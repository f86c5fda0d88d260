#pragma once
// The storage LEDs of the media daemon: a green and a red LED per slot and a
// bar of four fill LEDs (l0..l3) showing how full the recording slot is.
// One process-wide LedManager drives them; a slot state change tells it the
// slot's pair and shows or clears the fill. A temporary owner of the panel
// (LED test, slot selection by key, indication off) takes it over with an
// LedOverride: while one lives, the manager only queues what it is asked
// and plays it back when the override ends, so the panel returns to the
// true state.
//
// Lock order: override mutex, then manager mutex; a slot's mutex, then the
// manager mutex.

#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/devices/led_device.h"
#include "media/storage/storage_params.h"

namespace vorn {

// One request queued while the panel is held.
struct LedCommand {
    enum Kind : int { SLOT = 0, FILL = 1 };
    Kind kind = SLOT;
    int slot = 0;  // slot command
    int green = kLedOff;
    int red = kLedOff;
    std::vector<int> fill;  // fill command: one mode per fill LED, bar order
};

// The modes of the whole panel.
struct LedSnapshot {
    std::vector<int> fill;
    std::vector<std::pair<int, int>> slots;  // (green, red) per slot

    friend bool operator==(const LedSnapshot&, const LedSnapshot&) = default;
};

// The fill bar of a space on n LEDs: the used share lit from l0 on; with
// `blink` the LED at the free-plus-reclaimable share blinks once a second.
// A space of total 0 shows all LEDs off.
std::vector<int> FillModes(const StorageSpace& space, std::size_t ledCount, bool blink);

class LedManager {
public:
    static std::shared_ptr<LedManager> Instance();

    // Direct while no override lives, queued otherwise.
    void SetSlotState(int slot, int green, int red);
    void ShowFill(const StorageSpace& space);
    void ClearFill();

    LedSnapshot TakeSnapshot();

    // The override's side.
    void HoldCommands();
    void ReplayCommands();
    void ApplySnapshot(const LedSnapshot& snapshot);
    void ApplyFill(const std::vector<int>& modes);
    void ApplySlot(int slot, int green, int red);
    std::size_t FillLedCount() const { return fill_.size(); }
    std::size_t SlotCount() const { return slots_.size(); }

    // The queue as it stands (for the panel's owner and its checks).
    std::vector<LedCommand> QueuedCommands();

    LedManager();
    LedManager(const LedManager&) = delete;
    LedManager& operator=(const LedManager&) = delete;

private:
    void QueueCommand(LedCommand command);
    void ApplyFillUnlocked(const std::vector<int>& modes);
    void ApplySlotUnlocked(int slot, int green, int red);

    std::vector<std::shared_ptr<ledDevice>> fill_;
    std::vector<std::pair<std::shared_ptr<ledDevice>, std::shared_ptr<ledDevice>>> slots_;
    std::list<LedCommand> queue_;
    bool hold_ = false;
    std::mutex mutex_;
};

// Takes the panel over for its life: a second override waits until the
// first ends. It may be given back on any thread.
class LedOverride {
public:
    LedOverride();
    ~LedOverride();
    LedOverride(const LedOverride&) = delete;
    LedOverride& operator=(const LedOverride&) = delete;

    void SetSlotLeds(int slot, int green, int red);
    void ClearFill();
    void ShowFill(const StorageSpace& space);
    const LedSnapshot& Saved() const { return snapshot_; }

private:
    std::shared_ptr<LedManager> manager_;
    LedSnapshot snapshot_;
};

}  // namespace vorn
