#include "media/storage/storage_manager.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <stdexcept>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/database/database_lock.h"
#include "common/logging.h"
#include "common/program_exec.h"
#include "common/recorded_file_name.h"
#include "media/storage/chunk_rows.h"
#include "media/storage/database_room.h"
#include "media/storage/mount_points.h"
#include "media/storage/storageHDD.h"
#include "media/storage/storage_database.h"

namespace vorn {
namespace {

constexpr long long kMaxValue = LLONG_MAX;
constexpr long long kNanosecondsPerSecond = 1000000000LL;
// How long the open chunks of a medium that went away may take to close
// before its mount is detached all the same.
constexpr int kLeavingSeconds = 10;

// The slot whose mount path is exactly `file_path`; NONE when there is none.
STORAGE_SLOT_ID_LIST SlotOfPath(const std::string& file_path) {
    STORAGE_SLOT_ID_LIST slot = STORAGE_SLOT_NONE;
    for (int i = 0; i < 3; ++i) {
        if (GetStorageSlotPath(static_cast<unsigned>(i)) == file_path) slot = static_cast<STORAGE_SLOT_ID_LIST>(i);
    }
    return slot;
}

[[noreturn]] void RefuseArgument(const std::string& key, const std::string& where) {
    ThrowError(SOURCE_STORAGE, ErrorDetails(ARGUMENT, key), where);
}

void CheckChannel(IdType channel, const std::string& where) {
    if (channel < 0 || channel >= kRecordChannelPlaces) RefuseArgument(kRecordChannelId, where);
}

bool IsUsableState(STORAGE_STATE_LIST state) {
    return state == STORAGE_STATE_READY || state == STORAGE_STATE_RECORDING || state == STORAGE_STATE_FULL ||
           state == STORAGE_STATE_BLOCKED;
}

// A slot that chunks may be written to: usable, or busy while its last
// chunks close.
bool TakesChunks(STORAGE_STATE_LIST state) { return IsUsableState(state) || state == STORAGE_STATE_BUSY; }

bool IsMounted(STORAGE_SLOT_ID_LIST slot) {
    return GetMountState(StorageManager::GetMountPath(slot)) != MOUNT_STATE_NONE;
}

// A slot known to exist: the routes of a message or a request are checked
// before they get here.
STORAGE_SLOT_ID_LIST MessageSlot(STORAGE_SLOT_ID_LIST slot, const std::string& file_path) {
    if (slot == STORAGE_SLOT_NONE) throw std::out_of_range("no storage slot is mounted at " + file_path);
    return slot;
}

}  // namespace

CreateAnswer GetCreateAnswer(const Variant& message) {
    CreateAnswer answer;
    answer.counter = GetInt64Field("counter", message, 0, kMaxValue, WHERE);
    answer.create_time = GetInt64Field("create_time", message, 0, kMaxValue, WHERE);
    answer.file_name = GetStringField("file_name", message, WHERE);
    answer.slot = SlotOfPath(GetStringField("file_path", message, WHERE));
    return answer;
}

CloseAnswer GetCloseAnswer(const Variant& message) {
    CloseAnswer answer;
    answer.counter = GetInt64Field("counter", message, 0, kMaxValue, WHERE);
    answer.duration = GetInt64Field("duration", message, 0, kMaxValue, WHERE) / kNanosecondsPerSecond;
    answer.record_close = GetInt64Field("record_close", message, 0, 1, WHERE);
    answer.file_name = GetStringField("file_name", message, WHERE);
    answer.size = GetInt64Field("size", message, 0, kMaxValue, WHERE);
    answer.slot = SlotOfPath(GetStringField("file_path", message, WHERE));
    return answer;
}

StorageManager::StorageManager(Slots slots, std::chrono::seconds temperature_period) {
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (!slots[i]) throw std::invalid_argument("storage slot " + std::to_string(i) + " missing");
        slots_[i].storage = std::move(slots[i]);
    }
    temperature_thread_ =
        StartThread("storage_temp", [this, temperature_period] { TemperatureThread(temperature_period); });
    refresh_thread_ = StartThread("storage_refresh", [this] { RefreshThread(); });
}

StorageManager::~StorageManager() { Stop(); }

void StorageManager::Stop() {
    {
        std::lock_guard<std::mutex> lock(thread_mutex_);
        stopping_ = true;
    }
    thread_changed_.notify_all();
    if (temperature_thread_.joinable()) temperature_thread_.join();
    if (refresh_thread_.joinable()) refresh_thread_.join();
    for (StorageSlot& slot : slots_) slot.storage->FinishRow();
}

void StorageManager::SetRefusalListener(std::function<void(STORAGE_SLOT_ID_LIST)> listener) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    refusal_listener_ = std::move(listener);
}

void StorageManager::SetSelectionListener(std::function<void(SlotChoice)> listener) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    selection_listener_ = std::move(listener);
}

void StorageManager::TellRefusal(STORAGE_SLOT_ID_LIST slot) {
    std::function<void(STORAGE_SLOT_ID_LIST)> listener;
    {
        std::lock_guard<std::mutex> lock(listener_mutex_);
        listener = refusal_listener_;
    }
    if (listener) listener(slot);
}

StorageManager::StorageSlot& StorageManager::Slot(STORAGE_SLOT_ID_LIST slot) {
    if (slot < STORAGE_SLOT_SD1 || slot > STORAGE_SLOT_HDD) RefuseArgument(kStorageSlotId, WHERE);
    return slots_[static_cast<size_t>(slot)];
}

Storage& StorageManager::GetStorage(STORAGE_SLOT_ID_LIST slot) { return *Slot(slot).storage; }

std::string StorageManager::GetMountPath(STORAGE_SLOT_ID_LIST slot) {
    return slot >= STORAGE_SLOT_SD1 && slot <= STORAGE_SLOT_HDD ? GetStorageSlotPath(static_cast<unsigned>(slot)) : "";
}

// --- the chunk protocol

void StorageManager::CommandCreate(const Variant& message, IdType channel, int importance) {
    const CreateAnswer answer = GetCreateAnswer(message);
    const STORAGE_SLOT_ID_LIST slot_id = MessageSlot(answer.slot, GetStringField("file_path", message, WHERE));
    CheckChannel(channel, WHERE);
    StorageSlot& slot = Slot(slot_id);
    OpenChunkList& list = slot.chunks;
    const std::string mount_path = GetMountPath(slot_id);

    std::unique_lock<std::mutex> lock(list.mutex);
    if (RefuseUnmountedChunk(slot, slot_id, answer.file_name)) {
        lock.unlock();
        TellRefusal(slot_id);
        ThrowError(SOURCE_STORAGE,
                   ErrorDetails(STORAGE_FAILURE, "Chunk file " + answer.file_name + " refused: " +
                                                     slot.storage->GetName() + " is not mounted for recording"),
                   WHERE);
    }
    slot.storage->BeginRecording();
    try {
        const auto open = std::find_if(list.chunks.begin(), list.chunks.end(), [&](const OpenChunk& chunk) {
            return chunk.counter == answer.counter && chunk.channel_id == channel && !chunk.record_closed;
        });
        const bool new_chunk = open == list.chunks.end();
        // The rows first, in one transaction; the list follows once they are
        // committed.
        int64_t record_id = list.current_record_id[static_cast<size_t>(channel)];
        int64_t chunk_id = 0;
        if (!new_chunk) {
            // A further file of a chunk already listed (its index, its
            // sound): the room kept for the database is its, so that a chunk
            // begun before the medium filled can still be played whole.
            chunk_id = open->chunk_id;
            WriteWithDatabaseRoom(mount_path, [&] {
                ChunkTransaction step(mount_path + kStorageDatabaseFile);
                SetChunkFileName(step.Database(), chunk_id, answer.file_name);
                step.Commit();
            });
        } else {
            // A new chunk: a medium found full refuses it, the room being for
            // the chunks already there.
            ChunkTransaction step(mount_path + kStorageDatabaseFile);
            if (answer.counter == 0 || record_id == 0) {
                record_id = AddRecordToDatabase(step.Database(), mount_path, static_cast<uint64_t>(channel), message);
                if (record_id == -1) ThrowError(SOURCE_STORAGE, ErrorDetails(STORAGE_FAILURE), WHERE);
            }
            chunk_id = InsertChunkRow(step.Database(), record_id, answer.create_time, importance, answer.file_name);
            step.Commit();
        }
        if (new_chunk) {
            // Begun on a slot being left, before the recorder heard of it:
            // the move cuts it too.
            const bool leaving = std::any_of(list.chunks.begin(), list.chunks.end(),
                                             [](const OpenChunk& chunk) { return chunk.cut_by_move; });
            list.current_record_id[static_cast<size_t>(channel)] = record_id;
            OpenChunk& chunk = list.chunks.emplace_back(OpenChunk{channel, record_id, chunk_id, answer.counter, 1});
            chunk.cut_by_move = leaving;
        } else {
            ++open->open_files;
        }
        LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, OK_CREATE_CHUNK,
                 mount_path + "|" + std::to_string(list.current_record_id[static_cast<size_t>(channel)]) + "|" +
                     std::to_string(chunk_id) + "|" + answer.file_name);
    } catch (...) {
        // No row names the file, nor ever will: it goes, as a refused
        // chunk's file does, and its close is dropped.
        DropChunkFile(slot, slot_id, answer.file_name);
        // Nothing is being written to a slot without open chunks: it must not
        // go on reporting that it records.
        if (list.chunks.empty()) slot.storage->EndRecording();
        const bool medium_full = MediumFullInFlight();
        lock.unlock();
        // A medium without room for a new chunk's rows takes no chunk:
        // recording moves on, as from a refused one.
        if (medium_full) TellRefusal(slot_id);
        throw;
    }
    lock.unlock();
    list.changed.notify_all();
}

void StorageManager::CommandMediumFull(const Variant& message) {
    const std::string file_path = GetStringField("file_path", message, WHERE);
    const STORAGE_SLOT_ID_LIST slot = MessageSlot(SlotOfPath(file_path), file_path);
    LogEvent(LOG_NOTICE, SOURCE_STORAGE, OK_STORAGE_READY,
             GetStorage(slot).GetName() + ": no room left for the recording; it moves on");
    // Before the closes of the files it cut, which follow on this thread.
    MarkCutByMove(slot);
    TellRefusal(slot);
}

uint64_t StorageManager::CountLeave(STORAGE_SLOT_ID_LIST left) {
    MarkCutByMove(left);
    return ++leaves_;
}

void StorageManager::MarkCutByMove(STORAGE_SLOT_ID_LIST slot) {
    if (slot < STORAGE_SLOT_SD1 || slot > STORAGE_SLOT_HDD) return;
    OpenChunkList& list = Slot(slot).chunks;
    std::lock_guard<std::mutex> lock(list.mutex);
    for (OpenChunk& chunk : list.chunks) chunk.cut_by_move = true;
}

int StorageManager::CommandClose(const Variant& message, int channel) {
    const CloseAnswer answer = GetCloseAnswer(message);
    const STORAGE_SLOT_ID_LIST slot_id = MessageSlot(answer.slot, GetStringField("file_path", message, WHERE));
    CheckChannel(channel, WHERE);
    StorageSlot& slot = Slot(slot_id);
    OpenChunkList& list = slot.chunks;
    const std::string mount_path = GetMountPath(slot_id);
    const bool closing = answer.record_close != 0;

    std::unique_lock<std::mutex> lock(list.mutex);
    if (DropRefusedClose(slot, answer.file_name)) return -1;
    const auto matches = [&](bool record_closed) {
        return [&, record_closed](const OpenChunk& chunk) {
            return chunk.counter == answer.counter && chunk.channel_id == channel && chunk.record_closed == record_closed;
        };
    };
    auto chunk = std::find_if(list.chunks.begin(), list.chunks.end(), matches(closing));
    if (chunk == list.chunks.end()) chunk = std::find_if(list.chunks.begin(), list.chunks.end(), matches(false));
    if (chunk == list.chunks.end()) {
        ThrowError(SOURCE_STORAGE, ErrorDetails(STORAGE_FAILURE, "Can't find chunk"), WHERE);
    }
    // The file is closed whatever becomes of its rows.
    chunk->record_closed = closing;
    --chunk->open_files;
    // An audio file of a whole second reports a few nanoseconds less: the
    // chunk is judged by its longest file, not by the one that closes last.
    chunk->duration = std::max(chunk->duration, answer.duration);
    if (answer.size > 0 && GetChunkSizeColumn(answer.file_name) != kChunkVideoIndexSize) chunk->holds_media = true;
    const bool complete = chunk->open_files == 0;
    OpenChunk closed = *chunk;
    // A chunk of no whole second is deleted at once, as one that holds
    // nothing worth keeping (a recording switched off as it began); but what
    // a move cut short was recorded, and stays, listed as the one second a
    // kept chunk lasts at least (every repair deletes chunks of 0 s).
    if (complete && closed.duration == 0 && closed.cut_by_move && closed.holds_media) closed.duration = 1;

    bool now_empty = false;
    bool record_gone = false;
    const auto forget_chunk = [&] {
        // A record that lost its only chunk as too short is gone: the
        // channel's next chunk starts a new one instead of joining no record.
        if (closing || record_gone) list.current_record_id[static_cast<size_t>(channel)] = 0;
        list.chunks.erase(chunk);
        now_empty = list.chunks.empty();
        if (now_empty) slot.storage->EndRecording();
    };
    try {
        // A chunk cut by a full medium is finished too: the room kept for the
        // database is its.
        WriteWithDatabaseRoom(mount_path, [&] {
            ChunkTransaction step(mount_path + kStorageDatabaseFile);
            WriteFileClose(step.Database(), mount_path, closed.chunk_id, closed.record_id,
                           {answer.file_name, answer.size, closed.duration}, complete, closing);
            record_gone = complete && closed.duration == 0 &&
                          !step.Database()->CheckId(kRecord, kRecordId, std::to_string(closed.record_id),
                                                    kDatabaseTimeout);
            step.Commit();
        });
    } catch (...) {
        // The recorder has no file of this chunk open any more: the list
        // says so too, and the rows are mended by the slot's next repair.
        if (complete) forget_chunk();
        lock.unlock();
        list.changed.notify_all();
        throw;
    }
    if (!complete) return -1;
    forget_chunk();
    lock.unlock();
    list.changed.notify_all();
    if (now_empty) RequestRefresh();
    return slot_id;
}

bool StorageManager::RefuseUnmountedChunk(StorageSlot& slot, STORAGE_SLOT_ID_LIST slot_id,
                                          const std::string& file_name) {
    if (TakesChunks(slot.storage->GetParams().state) && GetMountState(GetMountPath(slot_id)) != MOUNT_STATE_NONE) {
        return false;
    }
    // In no database, and perhaps on the board's own flash under a bare
    // mount point.
    DropChunkFile(slot, slot_id, file_name);
    return true;
}

void StorageManager::DropChunkFile(StorageSlot& slot, STORAGE_SLOT_ID_LIST slot_id, const std::string& file_name) {
    // The recorder writes on to the unlinked file until the chunk closes.
    if (IsRecordedFileName(file_name)) {
        std::error_code ignored;
        std::filesystem::remove(GetMountPath(slot_id) + "/" + file_name, ignored);
    }
    slot.chunks.refused.push_back(file_name);
}

bool StorageManager::DropRefusedClose(StorageSlot& slot, const std::string& file_name) {
    std::vector<std::string>& refused = slot.chunks.refused;
    const auto found = std::find(refused.begin(), refused.end(), file_name);
    if (found == refused.end()) return false;
    refused.erase(found);
    return true;
}

template <typename Condition>
void StorageManager::WaitFor(StorageSlot& slot, int count, Condition met) {
    std::unique_lock<std::mutex> lock(slot.chunks.mutex);
    slot.chunks.changed.wait_for(lock, std::chrono::seconds(std::max(count, 0)), [&] { return met(slot.chunks); });
}

void StorageManager::WaitChunkOpened(STORAGE_SLOT_ID_LIST slot, IdType channel, int open_files, int count) {
    WaitFor(Slot(slot), count, [&](const OpenChunkList& list) {
        return std::any_of(list.chunks.begin(), list.chunks.end(), [&](const OpenChunk& chunk) {
            return chunk.channel_id == channel && chunk.open_files == open_files;
        });
    });
}

void StorageManager::WaitChunkClosed(STORAGE_SLOT_ID_LIST slot, IdType channel, int count) {
    WaitFor(Slot(slot), count, [&](const OpenChunkList& list) {
        return std::none_of(list.chunks.begin(), list.chunks.end(),
                            [&](const OpenChunk& chunk) { return chunk.channel_id == channel; });
    });
    SyncFileSystem(slot);
}

void StorageManager::WaitFilesClosed(STORAGE_SLOT_ID_LIST slot, int count) {
    WaitFor(Slot(slot), count, [](const OpenChunkList& list) { return list.chunks.empty(); });
    SyncFileSystem(slot);
}

void StorageManager::SyncFileSystem(STORAGE_SLOT_ID_LIST slot) {
    ExecProgram({"sync", "-f", GetMountPath(slot) + "/."}, {0});
}

bool StorageManager::DeleteChunk(STORAGE_SLOT_ID_LIST slot_id, uint64_t chunk_id) {
    StorageSlot& slot = Slot(slot_id);
    // Held across the deletion, so the chunk cannot start being written meanwhile.
    std::lock_guard<std::mutex> lock(slot.chunks.mutex);
    const bool recording = std::any_of(slot.chunks.chunks.begin(), slot.chunks.chunks.end(), [&](const OpenChunk& c) {
        return static_cast<uint64_t>(c.chunk_id) == chunk_id;
    });
    if (recording) {
        ThrowError(SOURCE_STORAGE,
                   ErrorDetails(CHUNK_USE, "Chunk " + std::to_string(chunk_id) + " is being recorded on " +
                                               slot.storage->GetName()),
                   WHERE);
    }
    // One transaction, made again with the room kept for the database when
    // the medium is full.
    const std::string mount_path = GetMountPath(slot_id);
    return WriteWithDatabaseRoom(mount_path, [&] {
        ChunkTransaction step(mount_path + kStorageDatabaseFile);
        const bool deleted = vorn::DeleteChunk(step.Database(), mount_path, chunk_id) != -1;
        step.Commit();
        return deleted;
    });
}

// --- selection and space

bool StorageManager::HasRoom(STORAGE_SLOT_ID_LIST slot, uint64_t threshold) {
    if (!IsMounted(slot)) return false;
    // Judged by the free space as it is now: others may have taken it since
    // the last pass.
    GetStorage(slot).RefreshFreeSpace();
    const StorageParams params = GetStorage(slot).GetParams();
    return (params.state == STORAGE_STATE_READY || params.state == STORAGE_STATE_RECORDING) &&
           params.space.free >= std::max(threshold, params.reserve);
}

// A slot whose mount is gone would have every chunk refused: it is passed over.
bool StorageManager::IsUsable(STORAGE_SLOT_ID_LIST slot) {
    return IsUsableState(GetStorage(slot).GetParams().state) && IsMounted(slot);
}

time_t StorageManager::GetMinStartTime(STORAGE_SLOT_ID_LIST slot) {
    if (!IsUsable(slot)) return 0;
    const auto db = MakeLockDatabase(GetStorage(slot).GetDatabasePath());
    const Variant row = db->GetCommand(kChunk, {kChunkStartTime}, {}, 1, kDatabaseTimeout);
    return row.IsEmpty() ? 0 : static_cast<time_t>(GetInt64Field(kChunkStartTime, row, 0, kMaxValue, WHERE));
}

time_t StorageManager::GetMaxStopTime(STORAGE_SLOT_ID_LIST slot) {
    if (!IsUsable(slot)) return 0;
    const std::string column = "max(" + kChunkStopTime + ")";
    const auto db = MakeLockDatabase(GetStorage(slot).GetDatabasePath());
    const Variant row = db->GetCommand(kChunk, {column}, {}, 1, kDatabaseTimeout);
    return HasField(column, row) ? static_cast<time_t>(GetInt64Field(column, row, 0, kMaxValue, WHERE)) : 0;
}

bool StorageManager::ClearSlot(STORAGE_SLOT_ID_LIST slot) {
    return IsUsable(slot) && ClearSpace(GetStorage(slot), StorageMinimumReserve());
}

STORAGE_SLOT_ID_LIST StorageManager::SelectSlot() {
    // A slot still settling after the start is no candidate yet; the others
    // are chosen among as usual, so recording starts on the first one ready.
    const bool every_slot_known = std::none_of(slots_.begin(), slots_.end(), [](const StorageSlot& slot) {
        return slot.storage->GetParams().state == STORAGE_STATE_UNKNOWN;
    });
    const uint64_t reserve = StorageMinimumReserve();
    if (HasRoom(STORAGE_SLOT_HDD, reserve)) return STORAGE_SLOT_HDD;
    if (IsUsable(STORAGE_SLOT_HDD)) {
        if (ClearSpace(GetStorage(STORAGE_SLOT_HDD), reserve)) return STORAGE_SLOT_HDD;
        if (every_slot_known) {
            const time_t now = time(nullptr);
            LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, OK_STORAGE_READY,
                     "Failed to clear space on HDD, attempting rotation reset, switch time " + std::to_string(now));
            GetStorage(STORAGE_SLOT_HDD).SetSwitchTime(now);
            if (ClearSpace(GetStorage(STORAGE_SLOT_HDD), reserve)) return STORAGE_SLOT_HDD;
        }
    }
    if (HasRoom(STORAGE_SLOT_SD1, reserve)) return STORAGE_SLOT_SD1;
    if (HasRoom(STORAGE_SLOT_SD2, reserve)) return STORAGE_SLOT_SD2;

    const time_t m0 = GetMinStartTime(STORAGE_SLOT_SD1);
    const time_t m1 = GetMinStartTime(STORAGE_SLOT_SD2);
    if (m0 == 0 && m1 == 0) return STORAGE_SLOT_NONE;
    const bool sd2_older = m1 != 0 && (m0 == 0 || m1 < m0);
    const STORAGE_SLOT_ID_LIST older = sd2_older ? STORAGE_SLOT_SD2 : STORAGE_SLOT_SD1;
    const STORAGE_SLOT_ID_LIST other = sd2_older ? STORAGE_SLOT_SD1 : STORAGE_SLOT_SD2;
    if (ClearSlot(older)) return older;
    if (ClearSlot(other)) return other;
    if (!every_slot_known) return STORAGE_SLOT_NONE;

    const time_t s0 = GetMaxStopTime(STORAGE_SLOT_SD1);
    const time_t s1 = GetMaxStopTime(STORAGE_SLOT_SD2);
    const time_t switch_time = s0 == 0 && s1 == 0 ? time(nullptr) : s1 != 0 && (s0 == 0 || s1 < s0) ? s1 : s0;
    LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, OK_STORAGE_READY,
             "Failed to clear space on all storages, attempting rotation reset, switch time " +
                 std::to_string(switch_time));
    GetStorage(older).SetSwitchTime(switch_time);
    if (ClearSlot(older)) return older;
    GetStorage(other).SetSwitchTime(switch_time);
    if (ClearSlot(other)) return other;
    LogEvent(LOG_WARNING, SOURCE_GSTREAMER, STORAGE_FAILURE, "Storage lookup completely failed");
    return STORAGE_SLOT_NONE;
}

STORAGE_SLOT_ID_LIST StorageManager::SelectSlotLeaving(STORAGE_SLOT_ID_LIST left) {
    const std::string mount_path = GetMountPath(left);
    try {
        if (IsUsable(left)) {
            RemoveDeletedFiles(mount_path);
            GetStorage(left).RefreshSpaces();
        }
    } catch (...) {
        // Counted as it was: the selection judges the slot's room as it is now.
        ExceptionHandler(true);
    }
    const STORAGE_SLOT_ID_LIST selected = SelectSlotOrNone();
    // Chosen again: what its freeing marked must be gone before the
    // recorder writes there.
    if (selected == left) RemoveDeletedFiles(mount_path);
    return selected;
}

STORAGE_SLOT_ID_LIST StorageManager::SelectSlotOrNone() {
    try {
        return SelectSlot();
    } catch (...) {
        ExceptionHandler(true);
    }
    RequestRefresh();
    return STORAGE_SLOT_NONE;
}

STORAGE_SLOT_ID_LIST StorageManager::RefreshSpaces() {
    for (auto& slot : slots_) slot.storage->RefreshSpaces();
    return SelectSlot();
}

STORAGE_SLOT_ID_LIST StorageManager::SpacePass(const std::function<void(STORAGE_SLOT_ID_LIST)>& leaving) {
    SweepDeletedFiles();
    const STORAGE_SLOT_ID_LIST selected = RefreshSpaces();
    for (int i = STORAGE_SLOT_SD1; i <= STORAGE_SLOT_HDD; ++i) {
        const auto slot = static_cast<STORAGE_SLOT_ID_LIST>(i);
        if (slot != selected && ReportFullWhileWritten(slot) && leaving) leaving(slot);
    }
    return selected;
}

bool StorageManager::ReportFullWhileWritten(STORAGE_SLOT_ID_LIST slot_id) {
    StorageSlot& slot = Slot(slot_id);
    // Held so that no chunk starts or ends on the slot meanwhile.
    std::lock_guard<std::mutex> lock(slot.chunks.mutex);
    while (true) {
        const StorageParams expected = slot.storage->GetParams();
        if (slot.chunks.chunks.empty() || !IsUsableState(expected.state) || expected.space.free >= expected.reserve) {
            return false;
        }
        if (expected.state == STORAGE_STATE_FULL || expected.state == STORAGE_STATE_BLOCKED) return true;
        StorageParams wanted = expected;
        wanted.state = STORAGE_STATE_FULL;
        if (slot.storage->CommitParams(expected, wanted)) {
            LogEvent(LOG_NOTICE, SOURCE_STORAGE, OK_STORAGE_READY,
                     slot.storage->GetName() + ": free space below the reserve; its open chunks end");
            return true;
        }
    }
}

void StorageManager::SweepDeletedFiles() {
    for (int i = STORAGE_SLOT_SD1; i <= STORAGE_SLOT_HDD; ++i) {
        const auto slot = static_cast<STORAGE_SLOT_ID_LIST>(i);
        if (IsUsable(slot)) RemoveDeletedFiles(GetMountPath(slot));
    }
}

STORAGE_SLOT_ID_LIST StorageManager::InitSlot(STORAGE_SLOT_ID_LIST slot) {
    {
        std::lock_guard<std::mutex> work(Slot(slot).work);
        GetStorage(slot).Init();
    }
    return SelectSlot();
}

STORAGE_SLOT_ID_LIST StorageManager::RecheckSlot(STORAGE_SLOT_ID_LIST slot, const std::function<void()>& leaving) {
    StorageSlot& checked = Slot(slot);
    {
        std::lock_guard<std::mutex> work(checked.work);
        // The recorder, told to leave, closes the chunks it has open there:
        // their closes are awaited, so that their rows are finished and the
        // mount goes with no file of the recorder left open on it.
        GetStorage(slot).DropVanishedMedium([&] {
            if (leaving) leaving();
            WaitFor(checked, kLeavingSeconds, [](const OpenChunkList& list) { return list.chunks.empty(); });
        });
        GetStorage(slot).Init();
    }
    return SelectSlot();
}

STORAGE_SLOT_ID_LIST StorageManager::MountSlot(STORAGE_SLOT_ID_LIST slot) {
    GetStorage(slot).AllowMount();
    return InitSlot(slot);
}

// --- busy operations

STORAGE_SLOT_ID_LIST StorageManager::BeginReadOnly(STORAGE_SLOT_ID_LIST slot) {
    GetStorage(slot).MarkBusy();
    // Busy now: recording must leave the slot, and the operation must run,
    // whatever the selection meets.
    return SelectSlotOrNone();
}

STORAGE_SLOT_ID_LIST StorageManager::BeginUnmount(STORAGE_SLOT_ID_LIST slot) { return BeginReadOnly(slot); }

STORAGE_SLOT_ID_LIST StorageManager::BeginFormat(STORAGE_SLOT_ID_LIST slot) { return BeginReadOnly(slot); }

STORAGE_SLOT_ID_LIST StorageManager::BeginUpdateSlot(STORAGE_SLOT_ID_LIST slot, int enabled) {
    GetStorage(slot).BeginUpdateSlot(enabled);
    return SelectSlotOrNone();
}

void StorageManager::SetReadOnly(STORAGE_SLOT_ID_LIST slot) {
    WaitFilesClosed(slot, 600);
    std::lock_guard<std::mutex> work(Slot(slot).work);
    GetStorage(slot).RemountReadOnly();
}

void StorageManager::Unmount(STORAGE_SLOT_ID_LIST slot) {
    WaitFilesClosed(slot, 600);
    std::lock_guard<std::mutex> work(Slot(slot).work);
    GetStorage(slot).Unmount();
}

STORAGE_SLOT_ID_LIST StorageManager::SetReadWrite(STORAGE_SLOT_ID_LIST slot) {
    {
        std::lock_guard<std::mutex> work(Slot(slot).work);
        GetStorage(slot).RemountReadWrite();
    }
    return SelectSlot();
}

STORAGE_SLOT_ID_LIST StorageManager::EndUpdateSlot(STORAGE_SLOT_ID_LIST slot, int enabled) {
    if (GetStorage(slot).GetParams().state == STORAGE_STATE_BUSY) WaitFilesClosed(slot, 600);
    bool updated = false;
    {
        std::lock_guard<std::mutex> work(Slot(slot).work);
        updated = GetStorage(slot).EndUpdateSlot(enabled);
    }
    return updated ? SelectSlot() : STORAGE_SLOT_NONE;
}

STORAGE_SLOT_ID_LIST StorageManager::EndFormat(STORAGE_SLOT_ID_LIST slot, const std::string& description,
                                               bool with_password) {
    WaitFilesClosed(slot, 600);
    bool formatted = false;
    {
        std::lock_guard<std::mutex> work(Slot(slot).work);
        formatted = GetStorage(slot).EndFormat(description, with_password);
    }
    return formatted ? SelectSlot() : STORAGE_SLOT_NONE;
}

SlotSpace StorageManager::GetSpace(STORAGE_SLOT_ID_LIST slot) {
    const StorageParams params = GetStorage(slot).GetParams();
    return {params.space, params.reserve};
}

int StorageManager::GetTemperature(STORAGE_SLOT_ID_LIST slot, bool refresh) {
    return GetStorage(slot).GetTemperature(refresh);
}

// --- the space refresh after a close

void StorageManager::RequestRefresh() {
    {
        std::lock_guard<std::mutex> lock(thread_mutex_);
        refresh_requested_ = true;
    }
    thread_changed_.notify_all();
}

void StorageManager::FlushRefresh() {
    std::unique_lock<std::mutex> lock(thread_mutex_);
    thread_changed_.wait(lock, [this] { return stopping_ || (!refresh_requested_ && !refresh_running_); });
}

// Requests made while a refresh runs are served by one more refresh.
void StorageManager::RefreshThread() {
    std::unique_lock<std::mutex> lock(thread_mutex_);
    while (true) {
        thread_changed_.wait(lock, [this] { return stopping_ || refresh_requested_; });
        if (stopping_) return;
        refresh_requested_ = false;
        refresh_running_ = true;
        lock.unlock();
        try {
            const uint64_t leaves = Leaves();
            const STORAGE_SLOT_ID_LIST selected = RefreshSpaces();
            std::function<void(SlotChoice)> listener;
            {
                std::lock_guard<std::mutex> listener_lock(listener_mutex_);
                listener = selection_listener_;
            }
            if (listener) listener({selected, leaves});
        } catch (...) {
            ExceptionHandler(true);
        }
        lock.lock();
        refresh_running_ = false;
        thread_changed_.notify_all();
    }
}

// --- disk temperature

void StorageManager::TemperatureThread(std::chrono::seconds period) {
    std::unique_lock<std::mutex> lock(thread_mutex_);
    while (!stopping_) {
        lock.unlock();
        for (int i = STORAGE_SLOT_SD1; i <= STORAGE_SLOT_HDD; ++i) {
            if (GetStorageSlotType(static_cast<unsigned>(i)) != kSlotTypeSata) continue;
            // No value this time: the next pass tries again.
            ReportDiskTemperature(*slots_[static_cast<size_t>(i)].storage);
        }
        lock.lock();
        thread_changed_.wait_for(lock, period, [this] { return stopping_; });
    }
}

}  // namespace vorn
