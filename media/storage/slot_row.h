#pragma once
// The slot's row of "storage_list" in config.db: a mirror of the slot's
// record for the control daemon, SNMP and the operator's slot list. The
// record in memory is the slot's truth: a change is made there first and the
// row follows on a thread of its own ("storage_row"), so that a config.db
// held by another program past its lock limit holds up no state change, no
// chunk and no choice of slot. A row that could not be written is written
// again, with the newest record, until it matches.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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
    // changes (under the slot mutex); the row gets the newest one.
    void Changed(const StorageParams& record);
    // Ends the writer, after one last attempt at a row that does not match
    // yet. Changes made later stay in memory alone.
    void Stop();

    // The pause after a write that failed, before the next attempt.
    static constexpr std::chrono::seconds kRetryPause{5};

private:
    void Run();
    // One attempt; false when config.db refused it (logged once a spell).
    bool Write(const StorageParams& record);

    const STORAGE_SLOT_ID_LIST slot_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<StorageParams> pending_;  // the newest record the row does not hold yet
    bool stopping_ = false;
    bool failing_ = false;  // the writer's own: the last attempt failed
    std::thread writer_;
};

}  // namespace vorn
