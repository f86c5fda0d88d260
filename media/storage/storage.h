#pragma once
// One storage slot: its record (storage_params.h) behind the slot mutex with
// the compare-and-swap every multi-step operation publishes through, its
// mirror in "storage_list" of config.db, and the lifecycle that turns a
// present medium into a checked, mounted, accounted recording target and
// back: initialisation, format, remounts, unmount, enabling and disabling,
// the switch time and the freeing of space.
//
// The slot finds nothing by itself: its subclasses name the medium's device,
// partition and identity (storageSD.h, storageHDD.h) and add the password
// policy (lockable_storage.h). No operation holds the slot mutex across a
// command, a sleep or a database query; each works on copies and retries from
// a fresh copy when another thread changed the record meanwhile.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/database/config_database.h"
#include "media/storage/slot_row.h"
#include "media/storage/storage_params.h"

namespace vorn {

class Storage {
public:
    // Reads the slot's enabled flag from "storage_list"; the record starts
    // in state -1 with empty identity and zero space, and the row follows
    // on the slot's writer (slot_row.h).
    explicit Storage(STORAGE_SLOT_ID_LIST slot);
    // Unmounts the slot's mount path.
    virtual ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // --- the record
    StorageParams GetParams() const;
    STORAGE_SLOT_ID_LIST GetSlot() const { return slot_; }
    std::string GetName() const;          // "SD1", "SD2", "HDD"
    std::string GetMountPath() const;     // rooted mount path
    std::string GetDatabasePath() const;  // mount path + "/storage.db"

    // Enters the state unconditionally (LEDs, log line). The record is the
    // slot's truth: its row in "storage_list" follows (slot_row.h), and
    // nothing here waits for config.db or fails because it is busy.
    void SetState(STORAGE_STATE_LIST state);
    // Compare-and-swap of the whole record: false when the record differs
    // from expected; otherwise the state change (when the state differs)
    // and the copy, which the row then follows; true.
    bool CommitParams(const StorageParams& expected, const StorageParams& wanted);
    // Back to state 0 with zero space; the identity is kept when asked.
    void ResetParams(bool keepCid);
    // Ends the thread that writes the slot's row, after one last attempt at
    // a row that does not match the record yet: before the process's
    // statics go. Later changes stay in memory.
    void FinishRow();

    // Around chunk files: 2 or 8 -> 3; 3 -> 8 (free < reserve, counted as
    // it is now) or 2; any -> 4.
    void BeginRecording();
    void EndRecording();
    void MarkBusy();

    // --- what the medium's class tells
    virtual std::string GetPartition() = 0;  // data partition under /dev ("mmcblk0p1")
    virtual std::string GetDevice() = 0;     // block-device directory in sysfs; "" without a medium
    virtual std::string GetCID() = 0;        // the medium's identity; "" when unreadable
    virtual int GetTemperature(bool refresh) = 0;

    // For a slot that holds a medium in a working state: when the medium is
    // gone (no device, no partition node), another one is in the slot, or the
    // same one came back on another device than its mount's, the
    // record is reset (out of the selection), `leaving` runs, and the mount is
    // detached; true when that happened. An identity that cannot be read from
    // a medium still present is logged and read again, and the medium stays.
    bool DropVanishedMedium(const std::function<void()>& leaving = {});

    // --- lifecycle
    // Checks, mounts and accounts the medium: true when the slot ends mounted
    // (states 1, 2, 8). A slot the operator unmounted stays unmounted while
    // the same medium is present, until AllowMount. A slot marked busy (4),
    // before or during the check, stays busy for the operation that marked it.
    virtual bool Init();
    // Formats the medium with the label `description` and initialises it again.
    virtual bool EndFormat(const std::string& description, bool withPassword);
    // Makes the file system (the board's format script) and, when asked,
    // mounts it and creates an empty recording database.
    bool CreateFileSystem(const std::string& deviceDirectory, const std::string& description,
                          bool mountAndCreateDatabase);
    bool RemountReadOnly();
    void RemountReadWrite();
    // Unmounts and resets the record (identity kept). The medium stays
    // unmounted on later presence events until AllowMount.
    bool Unmount();
    // An explicit mount request: the next Init may mount a medium that the
    // operator unmounted.
    void AllowMount();

    // Enabling and disabling from "storage_slot_state" of the slot's row:
    // its value (0 to 1), read with the busy time-out `timeout`; raises what
    // the read raises.
    int ReadEnabledFlag(int timeout) const;
    // `enabled` is that value, read once for the whole update: the begin
    // makes a slot being disabled busy; the end, once its open files are
    // closed, disables it (state 0, identity cleared, still mounted) or
    // enables and initialises it. Neither reads config.db, which another
    // program may hold by then.
    void BeginUpdateSlot(int enabled);
    bool EndUpdateSlot(int enabled);

    // Only chunks stopped at or before t may be deleted from now on; the
    // reclaimable count and the full/blocked states follow.
    void SetSwitchTime(time_t t);
    // UpdateSpaces on a copy, committed; false when the slot is not usable.
    // A full slot (8, 9) with its reserve free again is ready (2); a ready
    // one without room above its reserve, nor chunks it may delete to make
    // it, is full (8). The room kept for the slot's database is taken whole
    // again first when the medium has room above its reserve.
    bool RefreshSpaces();
    // The same judgement on the medium's free space as it is now (statvfs
    // alone: no pause, no database); a slot it brings back into the
    // selection takes its database's room again. False when the slot is not
    // usable.
    bool RefreshFreeSpace();

    // The pause before every attempt of Init, SetSwitchTime and
    // RefreshSpaces (1 s), which bounds how often a slot is re-examined.
    void SetAttemptPause(std::chrono::milliseconds pause);

protected:
    // One attempt of the common initialisation (check, mount, label,
    // database, space): its result, or nothing when the commit lost and the
    // attempt must be made again.
    std::optional<bool> InitAttempt(StorageParams& expected, StorageParams& wanted);
    // The end of an attempt whose commit lost to MarkBusy: the findings are
    // committed with the busy state (false); nothing when the slot changed
    // otherwise and the attempt must be made again.
    std::optional<bool> HandOverToBusyOperation(StorageParams found);
    // True while the operator's unmount holds this medium out; another
    // medium (or none) ends the hold.
    bool HoldsMediumUnmounted(const std::string& cid);
    // Logs "<name>: <text>" (notice for state 0, error otherwise), unmounts,
    // and commits the failure state; false when the commit lost.
    bool CommitFailure(const StorageParams& expected, StorageParams wanted, const std::string& text,
                       STORAGE_STATE_LIST state);
    // The medium's identity, read again (after the attempt pause) while it
    // cannot be read from a medium that is present; "" without a medium.
    std::string ReadCID();
    // True with the device and the partition node there, false when either
    // is gone, nothing when the lookup itself failed.
    std::optional<bool> MediumPresent();
    // True when the slot's mount is of another device than the medium's
    // partition node names now; a failed lookup says false.
    bool MountChangedDevice();
    void PauseBeforeAttempt() const;
    static void PauseBriefly();  // 100 us, between compare-and-swap attempts
    int ReadEnabledFlag(const std::string& where, int timeout = kDatabaseTimeout) const;

private:
    // SetState under mutex_.
    void EnterStateLocked(STORAGE_STATE_LIST state);
    // The record becomes `next` (under mutex_), and its row follows.
    void AdoptLocked(const StorageParams& next);

    const STORAGE_SLOT_ID_LIST slot_;
    mutable std::mutex mutex_;
    StorageParams params_;
    bool heldUnmounted_ = false;  // guarded by mutex_
    std::chrono::milliseconds attemptPause_{1000};
    SlotRowMirror row_;  // told of every change under mutex_
};

// Frees space on the slot by deleting its oldest finished, unprotected
// chunks that stopped at or before its switch time, until free space plus
// the bytes already marked deleted reach the larger of amount and the
// slot's reserve; then refreshes the slot's space. When all those chunks
// together cannot make that room (the medium is filled by something else),
// none of them is deleted: the result is false and a ready slot is reported
// full. False as well when a chunk's files could not be marked or the
// refresh failed.
bool ClearSpace(Storage& storage, uint64_t amount);

}  // namespace vorn
