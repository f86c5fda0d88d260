/*
 * Drives the storage panel LEDs through one process-wide LedManager, which owns a device per fill
 * LED and a green/red pair per slot, all switched off when it is built. Slot and fill requests are
 * written at once, or queued while an LedOverride holds the panel. The queue keeps only the latest
 * command per slot and one fill command, and is replayed when the override ends. An override waits
 * for the semaphore, sets the hold, snapshots the modes and blanks the panel, then writes
 * directly; its destructor restores the snapshot and replays the queue over it.
 */
#include "media/storage/storage_leds.h"

#include <semaphore>
#include <string>

#include "common/constants.h"
#include "common/devices/device_paths.h"

namespace vorn {
namespace {

// Bar order: fill_[i] gets modes[i], so index 0 is the first LED lit.
const char* const kFillLedNames[] = {"r340:green:l0", "r340:green:l1", "r340:green:l2", "r340:green:l3"};

// Held by the living override. A semaphore rather than a mutex: the panel
// may be given back on another thread than the one that took it (the key
// thread ends an override the main thread made, and the reverse).
std::binary_semaphore overrideSlot{1};

std::shared_ptr<ledDevice> MakeDarkLed(const std::string& name) {
    auto led = std::make_shared<ledDevice>(LedDirectory(name));
    led->SetMode(kLedOff);  // a missing LED stays in the manager, its writes fail quietly
    return led;
}

}  // namespace

// With 4 LEDs the step is 25 %; free 60 of 100 lights l0 and l1. With 10 reclaimable, usable is
// 70, giving a share of 2.8 and k = 2, so modes[1] blinks.
std::vector<int> FillModes(const StorageSpace& space, std::size_t ledCount, bool blink) {
    std::vector<int> modes(ledCount, kLedOff);
    // Guards the division by total and the ledCount - 1 below against zero.
    if (ledCount == 0 || space.total == 0) return modes;
    const double step = 100.0 / static_cast<double>(ledCount);
    const double total = static_cast<double>(space.total);
    const double freeShare = static_cast<double>(space.free) / total * 100.0;
    for (std::size_t t = 1; t <= ledCount; ++t) {
        // LED ledCount - t stays off only while the free share covers t steps.
        modes[ledCount - t] = freeShare >= static_cast<double>(t) * step ? kLedOff : kLedOn;
    }
    if (blink) {
        const double usable = static_cast<double>(space.free) + static_cast<double>(space.reclaimable);
        const double share = usable / total * 100.0 / step;
        std::size_t k = share <= 0 ? 0 : static_cast<std::size_t>(share);
        // Usable space of the whole bar or more makes l0 blink, not an index below zero.
        if (k > ledCount - 1) k = ledCount - 1;
        modes[ledCount - 1 - k] = kLedBlinkOneHz;
    }
    return modes;
}

std::shared_ptr<LedManager> LedManager::Instance() {
    // A failed construction leaves the static unset, so the next call tries again.
    static std::mutex creation;
    static std::shared_ptr<LedManager> instance;
    std::lock_guard<std::mutex> lock(creation);
    if (!instance) instance = std::make_shared<LedManager>();
    return instance;
}

LedManager::LedManager() {
    for (const char* name : kFillLedNames) fill_.push_back(MakeDarkLed(name));
    for (const auto& slot : StorageSlotTable) {
        // slots_ follows the table's order; only the LED names use the 1-based id.
        const std::string number = std::to_string(slot.id + 1);
        slots_.emplace_back(MakeDarkLed("r340:green:storage" + number), MakeDarkLed("r340:red:storage" + number));
    }
}

void LedManager::SetSlotState(int slot, int green, int red) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hold_) return ApplySlotUnlocked(slot, green, red);
    // Queued rather than written, so the override's view of the panel is not disturbed.
    QueueCommand(LedCommand{LedCommand::SLOT, slot, green, red, {}});
}

void LedManager::ShowFill(const StorageSpace& space) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The modes are taken now, not at replay.
    std::vector<int> modes = FillModes(space, fill_.size(), true);
    if (!hold_) return ApplyFillUnlocked(modes);
    QueueCommand(LedCommand{LedCommand::FILL, 0, kLedOff, kLedOff, std::move(modes)});
}

void LedManager::ClearFill() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> modes(fill_.size(), kLedOff);
    if (!hold_) return ApplyFillUnlocked(modes);
    QueueCommand(LedCommand{LedCommand::FILL, 0, kLedOff, kLedOff, std::move(modes)});
}

// At most one command per slot and one fill command, each the latest, in the
// order of their latest arrival.
void LedManager::QueueCommand(LedCommand command) {
    // A new fill command replaces any queued fill command; a slot command replaces only one for
    // the same slot. The replacement moves to the back of the queue.
    queue_.remove_if([&command](const LedCommand& queued) {
        return queued.kind == command.kind && (command.kind == LedCommand::FILL || queued.slot == command.slot);
    });
    queue_.push_back(std::move(command));
}

std::vector<LedCommand> LedManager::QueuedCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {queue_.begin(), queue_.end()};
}

LedSnapshot LedManager::TakeSnapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    LedSnapshot snapshot;
    for (const auto& led : fill_) snapshot.fill.push_back(led->Mode());
    for (const auto& [green, red] : slots_) snapshot.slots.emplace_back(green->Mode(), red->Mode());
    return snapshot;
}

void LedManager::HoldCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
}

void LedManager::ReplayCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LedCommand& command : queue_) {
        if (command.kind == LedCommand::FILL) {
            ApplyFillUnlocked(command.fill);
        } else {
            ApplySlotUnlocked(command.slot, command.green, command.red);
        }
    }
    // Cleared and released under the same lock as the replay, so a request arriving meanwhile is
    // applied directly after the queued ones.
    queue_.clear();
    hold_ = false;
}

// The override's direct writes: only its owner writes while the panel is held.
void LedManager::ApplySnapshot(const LedSnapshot& snapshot) {
    ApplyFillUnlocked(snapshot.fill);
    for (std::size_t slot = 0; slot < snapshot.slots.size(); ++slot) {
        ApplySlotUnlocked(static_cast<int>(slot), snapshot.slots[slot].first, snapshot.slots[slot].second);
    }
}

// Unlocked on purpose: only the override holding the panel calls these.
void LedManager::ApplyFill(const std::vector<int>& modes) { ApplyFillUnlocked(modes); }

void LedManager::ApplySlot(int slot, int green, int red) { ApplySlotUnlocked(slot, green, red); }

void LedManager::ApplyFillUnlocked(const std::vector<int>& modes) {
    for (std::size_t i = 0; i < fill_.size() && i < modes.size(); ++i) fill_[i]->SetMode(modes[i]);
}

void LedManager::ApplySlotUnlocked(int slot, int green, int red) {
    // A slot outside the built pairs is ignored.
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return;
    slots_[slot].first->SetMode(green);
    slots_[slot].second->SetMode(red);
}

LedOverride::LedOverride() {
    // Blocks while another override lives.
    overrideSlot.acquire();
    try {
        manager_ = LedManager::Instance();
        // Held before the snapshot, so any request made after it is queued and replayed over the
        // restored modes.
        manager_->HoldCommands();
        snapshot_ = manager_->TakeSnapshot();
        manager_->ApplyFill(std::vector<int>(manager_->FillLedCount(), kLedOff));
        for (std::size_t slot = 0; slot < manager_->SlotCount(); ++slot) {
            manager_->ApplySlot(static_cast<int>(slot), kLedOff, kLedOff);
        }
    } catch (...) {
        // A failed takeover ends the hold and frees the semaphore, or the panel would stay frozen
        // for good.
        if (manager_) manager_->ReplayCommands();
        overrideSlot.release();
        throw;
    }
}

LedOverride::~LedOverride() {
    // Snapshot first, queue second: the newer queued state wins over the saved one.
    manager_->ApplySnapshot(snapshot_);
    manager_->ReplayCommands();
    overrideSlot.release();
}

void LedOverride::SetSlotLeds(int slot, int green, int red) { manager_->ApplySlot(slot, green, red); }

void LedOverride::ClearFill() { manager_->ApplyFill(std::vector<int>(snapshot_.fill.size(), kLedOff)); }

void LedOverride::ShowFill(const StorageSpace& space) {
    // Without blink: the override shows only the used share.
    manager_->ApplyFill(FillModes(space, snapshot_.fill.size(), false));
}

}  // namespace vorn
