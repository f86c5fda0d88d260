#pragma once
// The recording's moves between slots, in the order they are made. A leave
// (a slot made busy, gone, found full, or refusing chunks) sends every
// channel off that slot at its next key frame, to the slot chosen then. A
// choice made before a leave (by a space refresh after a close, the end of
// a slot operation, a presence check) may name the slot left: it is made
// again before it is sent. Leaves and sends are serialised, so that no
// choice overtakes a leave that came after it.

#include <functional>
#include <mutex>

#include "media/storage/storage_manager.h"

namespace vorn {

class SlotMoves {
public:
    struct Senders {
        // Channels recording on `from` go on on `to` (NONE: on no slot).
        std::function<void(STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to)> leave;
        // The next chunk of every channel goes to `slot` (NONE: nowhere).
        std::function<void(STORAGE_SLOT_ID_LIST slot)> change;
    };

    SlotMoves(StorageManager& storage, Senders senders);
    SlotMoves(const SlotMoves&) = delete;
    SlotMoves& operator=(const SlotMoves&) = delete;

    // Recording leaves `slot`: `begin` takes it out of the selection and
    // returns the slot chosen next (NONE when a choice follows later).
    void Leave(STORAGE_SLOT_ID_LIST slot, const std::function<STORAGE_SLOT_ID_LIST()>& begin);
    // Sends a choice; one made before a leave is made again first.
    void Apply(SlotChoice choice);
    // Makes a choice with `choose` (which may take its time; leaves go on
    // meanwhile) and applies it.
    void Choose(const std::function<STORAGE_SLOT_ID_LIST()>& choose);

private:
    StorageManager& storage_;
    const Senders senders_;
    std::mutex mutex_;  // held by a leave from its begin to its send, and by a send
};

}  // namespace vorn
