#pragma once
// The recording's moves between slots, in the order they are sent. A leave
// (a slot made busy, gone, found full, or refusing chunks) sends every
// channel off that slot at its next key frame, to the slot chosen then. A
// choice (a space refresh after a close, the end of a slot operation, a
// presence check, a channel's start) made before a leave may name the slot
// left: it is made again before it is sent. Only the sends are serialised;
// choices, with their pauses and deletions, are made outside the lock, so
// that a leave never waits behind another's choice.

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
    // returns the slot chosen next (NONE when a choice follows later); it
    // raises only while the slot is still in service, and then nothing is sent.
    void Leave(STORAGE_SLOT_ID_LIST slot, const std::function<STORAGE_SLOT_ID_LIST()>& begin);
    // Sends a choice to every channel; one made before a leave is made again first.
    void Apply(SlotChoice choice);
    // Makes a choice with `choose` (which may take its time; leaves go on
    // meanwhile) and applies it.
    void Choose(const std::function<STORAGE_SLOT_ID_LIST()>& choose);
    // A channel's start: the choice `choose` makes is handed to `place`,
    // which tells that channel's recorder, as a send; returns the slot.
    STORAGE_SLOT_ID_LIST Place(const std::function<STORAGE_SLOT_ID_LIST()>& choose,
                               const std::function<void(STORAGE_SLOT_ID_LIST)>& place);

private:
    // Hands the choice to `send` once no leave came since it was made;
    // otherwise `remake` chooses again, without the lock. Returns the slot
    // sent.
    STORAGE_SLOT_ID_LIST Send(SlotChoice choice, const std::function<void(STORAGE_SLOT_ID_LIST)>& send,
                              const std::function<STORAGE_SLOT_ID_LIST()>& remake);

    StorageManager& storage_;
    const Senders senders_;
    std::mutex mutex_;  // held by each send and the check of its choice before it
};

}  // namespace vorn
