#include "media/storage/slot_moves.h"

#include <utility>

namespace vorn {

SlotMoves::SlotMoves(StorageManager& storage, Senders senders) : storage_(storage), senders_(std::move(senders)) {}

void SlotMoves::Leave(STORAGE_SLOT_ID_LIST slot, const std::function<STORAGE_SLOT_ID_LIST()>& begin) {
    std::lock_guard<std::mutex> lock(mutex_);
    const STORAGE_SLOT_ID_LIST next = begin();
    // Counted once the slot is out of the selection: a choice begun before
    // this point may still name it.
    storage_.CountLeave();
    senders_.leave(slot, next);
}

void SlotMoves::Apply(SlotChoice choice) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves are counted under the same lock: the choice made here holds.
    if (choice.leaves != storage_.Leaves()) choice.slot = storage_.SelectSlot();
    senders_.change(choice.slot);
}

void SlotMoves::Choose(const std::function<STORAGE_SLOT_ID_LIST()>& choose) {
    const uint64_t leaves = storage_.Leaves();
    Apply({choose(), leaves});
}

}  // namespace vorn
