#pragma once
// The slot's row of "storage_list" in config.db: a mirror of the slot's
// record for the control daemon, SNMP and the operator's slot list. The
// record in memory is the slot's truth: a change is made there first and the
// row follows on a thread of its own ("storage_row"), so that a config.db
// held by another program holds up no state change, no chunk and no choice
// of slot. A row that could not be written is written again, with the newest
// record, until it matches.
//
// The writer never waits inside the daemons' lock on config.db: an attempt
// that SQLite finds busy fails at once, and the pause before the next one
// is taken with the lock given up, so that a held config.db keeps the other
// daemons no longer than one normal statement does.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/variant.h"
#include "media/storage/storage_params.h"

namespace vorn {

class SlotRowMirror {
public:
    explicit SlotRowMirror(STORAGE_SLOT_ID_LIST slot);
    // Stop().
    ~SlotRowMirror();
    SlotRowMirror(const SlotRowMirror&) = delete;
    SlotRowMirror& operator=(const SlotRowMirror&) = delete;

    // The record as it is after a change. Called in the order of the
    // changes (under the slot mutex); the row gets the newest one. A record
    // whose mirrored fields are those of the one before wakes no writer.
    void Changed(const StorageParams& record);
    // Ends the writer, after one last attempt at a row that does not match
    // yet. Changes made later stay in memory alone.
    void Stop();

    // The pause after a write that failed, before the next attempt.
    static constexpr std::chrono::seconds kRetryPause{1};

private:
    void Run();
    // One attempt; false when config.db refused it (logged once a spell).
    bool Write(const MapVariant& row);

    const STORAGE_SLOT_ID_LIST slot_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<MapVariant> told_;     // the row of the newest record
    std::optional<MapVariant> pending_;  // that row, while it is not written yet
    bool stopping_ = false;
    bool failing_ = false;  // the writer's own: the last attempt failed
    std::thread writer_;
};

}  // namespace vorn
