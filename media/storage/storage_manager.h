#pragma once
// The media daemon's owner of the three storage slots. It turns the
// recorder's file reports ("create" when the segmentation element opens a data
// or index file, "close" when it finishes one) into records and chunks of the
// slot's storage.db, keeps per slot the chunks whose files are still open,
// chooses the slot the recorder writes to (freeing space on the way), and
// runs the operations that take a slot out of service and bring it back.
//
// Every slot id and record channel id that reaches a public operation is
// checked before it indexes anything (the error triple {@Storage, ARGUMENT,
// the key} otherwise). Each slot's open-chunk list has a mutex taken by the
// create and close steps; nothing holds it across a sleep or a space refresh.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/database/variant.h"
#include "media/storage/storage.h"

namespace vorn {

using IdType = int64_t;

// Record channels whose current record a slot keeps: ids 0 to 2.
inline constexpr int kRecordChannelPlaces = 3;

// A "create" message of the recorder.
struct CreateAnswer {
    STORAGE_SLOT_ID_LIST slot = STORAGE_SLOT_NONE;  // by "file_path"; NONE when no slot's path
    int64_t counter = 0;
    int64_t create_time = 0;  // seconds since the epoch, UTC
    std::string file_name;
};

// A "close" message of the recorder.
struct CloseAnswer {
    STORAGE_SLOT_ID_LIST slot = STORAGE_SLOT_NONE;
    int64_t counter = 0;
    int64_t size = 0;
    int64_t duration = 0;  // whole seconds (the message carries nanoseconds)
    int64_t record_close = 0;
    std::string file_name;
};

// Read the keys in the recorder's order; FindException names a missing,
// mistyped or out-of-range key.
CreateAnswer GetCreateAnswer(const Variant& message);
CloseAnswer GetCloseAnswer(const Variant& message);

// A choice of the recording slot, with the leaves counted before it was
// made (StorageManager::Leaves).
struct SlotChoice {
    STORAGE_SLOT_ID_LIST slot = STORAGE_SLOT_NONE;
    uint64_t leaves = 0;
};

// A slot's space and reserve, as the key-selection thread shows them.
struct SlotSpace {
    StorageSpace space;
    uint64_t reserve = 0;
};

class StorageManager {
public:
    using Slots = std::array<std::unique_ptr<Storage>, 3>;

    // The process's manager with the board's slots (SD cards 0 and 1, disk 2),
    // made on first use.
    static std::shared_ptr<StorageManager> Instance();

    // Takes the three slot objects (indexed by slot id) and starts two
    // threads that end with the manager: "storage_temp", which reads the disk
    // temperature every `temperature_period`, and "storage_refresh", which
    // refreshes the spaces and the selection after the last open chunk of a
    // slot completed.
    explicit StorageManager(Slots slots, std::chrono::seconds temperature_period = std::chrono::seconds(300));
    // Stop().
    ~StorageManager();
    // Ends and joins the manager's own threads (a refresh under way runs to
    // its end first) and the slots' row writers. Before anything they use
    // goes away at the end of the process; a refresh asked for later is not
    // served, and a later change of a slot stays in memory.
    void Stop();
    StorageManager(const StorageManager&) = delete;
    StorageManager& operator=(const StorageManager&) = delete;

    // --- the chunk protocol
    // One "create" of record channel `channel`; importance goes to every new
    // chunk. A file_path that is no slot's mount path raises
    // std::out_of_range; a failure leaves no recording mark on a slot without
    // open chunks, and removes the file that no row names (its close is
    // dropped). A new chunk on a slot that is not mounted or out of service
    // is refused (STORAGE_FAILURE), and so is one whose rows find the medium
    // full (the room kept for the database is not for new chunks): its file
    // is removed from the mount point at once, its later closes are dropped,
    // and the refusal listener is told so that recording moves on.
    void CommandCreate(const Variant& message, IdType channel, int importance);
    // Called (on the element-message thread; it must not wait for a
    // channel) with the slot of each refused chunk, and of each medium the
    // recorder found without room (CommandMediumFull): recording must leave
    // that slot (SelectSlotLeaving).
    void SetRefusalListener(std::function<void(STORAGE_SLOT_ID_LIST)> listener);
    // One "medium_full": a write of the recorder found no room on the slot
    // of "file_path" (std::out_of_range when that is no slot's mount path).
    // Its chunks there end and it waits for the next slot, which the refusal
    // listener is asked for.
    void CommandMediumFull(const Variant& message);
    // Called (on "storage_refresh"; it must not wait for a channel) with the
    // choice made by each space refresh a close asked for, so that the next
    // chunk never goes to a slot that has no room for it.
    void SetSelectionListener(std::function<void(SlotChoice)> listener);
    // One "close": the slot id when it completed the chunk, -1 while other
    // files of the chunk are open. "Can't find chunk" (STORAGE_FAILURE) for a
    // file never announced. When the slot has no open chunk left it leaves
    // the recording state at once, and the space refresh with the new
    // selection (seconds of pauses, perhaps space freeing) is handed to
    // "storage_refresh", so the channel's next chunk is never held up by it.
    int CommandClose(const Variant& message, int channel);
    // Returns once no space refresh asked for by a close is pending or running.
    void FlushRefresh();
    // Each waits at most `count` seconds and never fails; the last two then
    // flush the slot's file system ("sync -f").
    void WaitChunkOpened(STORAGE_SLOT_ID_LIST slot, IdType channel, int open_files, int count);
    void WaitChunkClosed(STORAGE_SLOT_ID_LIST slot, IdType channel, int count);
    void WaitFilesClosed(STORAGE_SLOT_ID_LIST slot, int count);
    // Deletes a chunk on request, in one transaction; false when it does
    // not exist or its files could not be marked. A chunk still being
    // recorded is refused with the error triple {@Storage, CHUNK_USE, ...}.
    // On a full medium the deletion takes the room kept for the database.
    bool DeleteChunk(STORAGE_SLOT_ID_LIST slot, uint64_t chunk_id);
    // The slot's mount path ("" for NONE).
    static std::string GetMountPath(STORAGE_SLOT_ID_LIST slot);

    // --- selection and space
    // Both need the slot's medium mounted. HasRoom judges the free space as
    // it is now (Storage::RefreshFreeSpace).
    bool HasRoom(STORAGE_SLOT_ID_LIST slot, uint64_t threshold);
    bool IsUsable(STORAGE_SLOT_ID_LIST slot);
    time_t GetMinStartTime(STORAGE_SLOT_ID_LIST slot);
    time_t GetMaxStopTime(STORAGE_SLOT_ID_LIST slot);
    // The slot the recorder should write to (NONE: none), chosen among the
    // slots initialised so far and freeing space on the way; rotation points
    // are reset only once every slot was initialised, since a slot still
    // settling may have room.
    STORAGE_SLOT_ID_LIST SelectSlot();
    // SelectSlot once recording must leave `left` (it refused a chunk, or
    // had no room for a write): the files marked deleted there are swept
    // and its space is counted again first, so that it is chosen again only
    // when freeing space makes room on it, and then with that room there.
    STORAGE_SLOT_ID_LIST SelectSlotLeaving(STORAGE_SLOT_ID_LIST left);
    // SelectSlot where a slot was taken out of service and recording must
    // leave it whatever the selection meets: an error is logged, a space
    // refresh with a new choice is asked for, and the answer is NONE.
    STORAGE_SLOT_ID_LIST SelectSlotOrNone();
    STORAGE_SLOT_ID_LIST RefreshSpaces();
    void SweepDeletedFiles();
    // The periodic space pass: SweepDeletedFiles, then RefreshSpaces. A slot
    // that chunks are written to, left with less free space than its reserve
    // and not chosen again (nothing it may delete makes room), is reported
    // full and handed to `leaving`, which must end its open chunks: the
    // recording moves on before its writes fail. Returns the selection.
    STORAGE_SLOT_ID_LIST SpacePass(const std::function<void(STORAGE_SLOT_ID_LIST)>& leaving);
    STORAGE_SLOT_ID_LIST InitSlot(STORAGE_SLOT_ID_LIST slot);
    // A presence event for the slot: a medium that went away leaves at once
    // (Storage::DropVanishedMedium; `leaving` runs once the slot is out of
    // the selection, then the closes of the slot's open chunks are awaited
    // for a few seconds before its mount is detached), then InitSlot.
    STORAGE_SLOT_ID_LIST RecheckSlot(STORAGE_SLOT_ID_LIST slot, const std::function<void()>& leaving);
    // The operator's mount request: a medium the operator unmounted may be
    // mounted again (presence events keep it out), then InitSlot.
    STORAGE_SLOT_ID_LIST MountSlot(STORAGE_SLOT_ID_LIST slot);

    // --- leaves
    // How many times a slot was left: it stopped taking new chunks (made
    // busy, gone, full, or refusing them). A choice made before a leave may
    // name the slot left; it is made again before it is applied
    // (SlotMoves).
    uint64_t Leaves() const { return leaves_.load(); }
    // Counts a leave of `left`, once it is out of the selection; the count
    // it makes. The chunks still open there are cut by the move.
    uint64_t CountLeave(STORAGE_SLOT_ID_LIST left);

    // --- busy operations: Begin answers at once with the new selection
    // (SelectSlotOrNone: once the slot is busy, it raises nothing), the slow
    // End waits (at most 600 s) for the slot's open files first, then for a
    // check of the medium still under way.
    STORAGE_SLOT_ID_LIST BeginReadOnly(STORAGE_SLOT_ID_LIST slot);
    STORAGE_SLOT_ID_LIST BeginUnmount(STORAGE_SLOT_ID_LIST slot);
    STORAGE_SLOT_ID_LIST BeginFormat(STORAGE_SLOT_ID_LIST slot);
    // An update takes the slot's enabled flag as read once for both steps
    // (Storage::ReadEnabledFlag, Storage::BeginUpdateSlot).
    STORAGE_SLOT_ID_LIST BeginUpdateSlot(STORAGE_SLOT_ID_LIST slot, int enabled);
    void SetReadOnly(STORAGE_SLOT_ID_LIST slot);
    void Unmount(STORAGE_SLOT_ID_LIST slot);
    STORAGE_SLOT_ID_LIST SetReadWrite(STORAGE_SLOT_ID_LIST slot);
    STORAGE_SLOT_ID_LIST EndUpdateSlot(STORAGE_SLOT_ID_LIST slot, int enabled);
    STORAGE_SLOT_ID_LIST EndFormat(STORAGE_SLOT_ID_LIST slot, const std::string& description, bool with_password);

    SlotSpace GetSpace(STORAGE_SLOT_ID_LIST slot);
    int GetTemperature(STORAGE_SLOT_ID_LIST slot, bool refresh);

    // The storage object of a slot (checked id).
    Storage& GetStorage(STORAGE_SLOT_ID_LIST slot);

private:
    struct OpenChunk {
        IdType channel_id = 0;
        int64_t record_id = 0;
        int64_t chunk_id = 0;
        int64_t counter = 0;
        int open_files = 0;
        bool record_closed = false;
        // Whole seconds of the longest file closed so far: the chunk lasts as
        // long as its longest stream, whichever file closes last.
        int64_t duration = 0;
        // A data file closed so far holds bytes (an index file always holds
        // its header).
        bool holds_media = false;
        // Its slot was left while it was open (or it began on a slot being
        // left): a move cuts it, perhaps under a second in.
        bool cut_by_move = false;
    };

    // The chunks of one slot whose files are still open, and each record
    // channel's current record on the slot (0: none).
    struct OpenChunkList {
        std::array<int64_t, kRecordChannelPlaces> current_record_id{};
        std::vector<OpenChunk> chunks;
        // Files of refused chunks whose close is still to come.
        std::vector<std::string> refused;  // and of failed creates
        std::mutex mutex;
        std::condition_variable changed;
    };

    struct StorageSlot {
        std::unique_ptr<Storage> storage;
        OpenChunkList chunks;
        // Taken by the medium's check (InitSlot, RecheckSlot, MountSlot) and
        // by the slow end of each busy operation, so that a format or an
        // unmount never meets a check that still mounts the medium or holds
        // its storage.db open. Begin* stays free of it: it answers at once.
        std::mutex work;
    };

    StorageSlot& Slot(STORAGE_SLOT_ID_LIST slot);
    // Waits until `met` holds for the slot's list, at most count seconds.
    template <typename Condition>
    void WaitFor(StorageSlot& slot, int count, Condition met);
    void SyncFileSystem(STORAGE_SLOT_ID_LIST slot);
    // ClearSpace(slot, the minimum reserve) on a usable slot.
    bool ClearSlot(STORAGE_SLOT_ID_LIST slot);
    // A usable slot with open chunks whose free space is below its reserve:
    // reported full (when it was not yet); true then.
    bool ReportFullWhileWritten(STORAGE_SLOT_ID_LIST slot);
    void TemperatureThread(std::chrono::seconds period);
    void LogTemperature(int temperature);
    void RequestRefresh();
    void RefreshThread();
    // Refuses a new chunk on a slot that cannot take it (list mutex held);
    // false when the slot takes it.
    bool RefuseUnmountedChunk(StorageSlot& slot, STORAGE_SLOT_ID_LIST slot_id, const std::string& file_name);
    // Removes a recorded file that no row names (a refused chunk's, or one
    // whose create failed) and drops its close to come (list mutex held).
    void DropChunkFile(StorageSlot& slot, STORAGE_SLOT_ID_LIST slot_id, const std::string& file_name);
    // Drops the close of a refused chunk's file (list mutex held); true when it was one.
    bool DropRefusedClose(StorageSlot& slot, const std::string& file_name);
    // Recording leaves the slot: its open chunks are cut by the move.
    void MarkCutByMove(STORAGE_SLOT_ID_LIST slot);

    std::array<StorageSlot, 3> slots_;

    // Guards the flags of the two threads below.
    std::mutex thread_mutex_;
    std::condition_variable thread_changed_;
    bool stopping_ = false;
    bool refresh_requested_ = false;
    bool refresh_running_ = false;
    std::thread temperature_thread_;
    std::thread refresh_thread_;
    // Tells the refusal listener that recording must leave the slot.
    void TellRefusal(STORAGE_SLOT_ID_LIST slot);

    std::mutex listener_mutex_;
    std::function<void(STORAGE_SLOT_ID_LIST)> refusal_listener_;
    std::function<void(SlotChoice)> selection_listener_;
    std::atomic<uint64_t> leaves_{0};
};

}  // namespace vorn
