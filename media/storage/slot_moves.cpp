#include "media/storage/slot_moves.h"

#include <utility>

namespace vorn {

SlotMoves::SlotMoves(StorageManager& storage, Senders senders) : storage_(storage), senders_(std::move(senders)) {}

void SlotMoves::Leave(STORAGE_SLOT_ID_LIST slot, const std::function<STORAGE_SLOT_ID_LIST()>& begin) {
    const uint64_t before = storage_.Leaves();
    const STORAGE_SLOT_ID_LIST next = begin();
    // Counted once the slot is out of the selection: a choice begun before
    // this point may still name it. The slot chosen next holds unless
    // another leave was counted while it was chosen.
    const uint64_t counted = storage_.CountLeave(slot);
    Send({next, counted == before + 1 ? counted : before},
         [this, slot](STORAGE_SLOT_ID_LIST to) { senders_.leave(slot, to); },
         // The slot is out of service already: the channels must leave it
         // whatever the selection meets.
         [this] { return storage_.SelectSlotOrNone(); });
}

void SlotMoves::Apply(SlotChoice choice) {
    Send(choice, senders_.change, [this] { return storage_.SelectSlot(); });
}

void SlotMoves::Choose(const std::function<STORAGE_SLOT_ID_LIST()>& choose) {
    const uint64_t leaves = storage_.Leaves();
    Apply({choose(), leaves});
}

STORAGE_SLOT_ID_LIST SlotMoves::Place(const std::function<STORAGE_SLOT_ID_LIST()>& choose,
                                      const std::function<void(STORAGE_SLOT_ID_LIST)>& place) {
    const uint64_t leaves = storage_.Leaves();
    return Send({choose(), leaves}, place, [this] { return storage_.SelectSlot(); });
}

STORAGE_SLOT_ID_LIST SlotMoves::Send(SlotChoice choice, const std::function<void(STORAGE_SLOT_ID_LIST)>& send,
                                     const std::function<STORAGE_SLOT_ID_LIST()>& remake) {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A leave is counted before its send, which takes this lock: a
            // choice that saw every leave counted so far holds.
            if (choice.leaves == storage_.Leaves()) {
                send(choice.slot);
                return choice.slot;
            }
        }
        const uint64_t leaves = storage_.Leaves();
        choice = {remake(), leaves};
    }
}

}  // namespace vorn
