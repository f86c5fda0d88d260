#include "media/storage/storage.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/program_exec.h"
#include "media/storage/database_room.h"
#include "media/storage/database_rows.h"
#include "media/storage/mount_points.h"
#include "media/storage/storage_database.h"

namespace vorn {
namespace {

constexpr int kNotice = 5;
constexpr int kError = 3;
constexpr long long kTimeMax = std::numeric_limits<int64_t>::max();
// Reads of a present medium's identity before it counts as unreadable.
constexpr int kIdentityAttempts = 3;

bool InStates(STORAGE_STATE_LIST state, std::initializer_list<STORAGE_STATE_LIST> states) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

// The oldest chunks space freeing may delete (finished, unprotected, stopped
// at or before the switch time), as many as free `deficit` bytes with their
// files; nothing when all of them together free less. Read in pages in the
// order of their ids.
std::optional<std::vector<uint64_t>> ChunksToFree(const LockDatabaseType& database, const std::string& mountPath,
                                                  time_t switchTime, uint64_t deficit) {
    constexpr int kPage = 64;
    std::vector<uint64_t> chunks;
    uint64_t freed = 0;
    long long last = -1;
    while (freed < deficit) {
        const VectorVariant page = RowsOf(database->GetCommand(
            kChunk, {kChunkId, kChunkVideoFileName, kChunkVideoIndexFileName, kChunkAudioFileName},
            {WhereEqual(kChunkProtected, 0), WhereEqual(kChunkFinish, 1),
             WhereLessOrEqual(kChunkStopTime, static_cast<int64_t>(switchTime)), WhereGreater(kChunkId, last)},
            kPage, kDatabaseTimeout));
        for (const Variant& row : page) {
            if (freed >= deficit) break;
            last = GetInt64Field(kChunkId, row, 0, kTimeMax, WHERE);
            chunks.push_back(static_cast<uint64_t>(last));
            freed += GetChunkFilesSize(row, mountPath);
        }
        if (page.size() < static_cast<size_t>(kPage)) break;
    }
    if (freed < deficit) return std::nullopt;
    return chunks;
}

bool InUsableState(const StorageParams& params) {
    return InStates(params.state,
                    {STORAGE_STATE_READY, STORAGE_STATE_RECORDING, STORAGE_STATE_FULL, STORAGE_STATE_BLOCKED});
}

// The state the slot's room gives it: a full or blocked slot with its
// reserve free again is ready (room made by others, a foreign file deleted,
// brings it back into the selection); a ready one is full once neither its
// free space nor what it may delete (files marked deleted, reclaimable
// chunks) makes its reserve, as a full one is made ready by a switch time
// only when they do. A slot being written to is judged when its chunks end.
void JudgeRoom(StorageParams& params, const std::string& mountPath) {
    const StorageSpace& space = params.space;
    if (InStates(params.state, {STORAGE_STATE_FULL, STORAGE_STATE_BLOCKED}) && space.free >= params.reserve) {
        params.state = STORAGE_STATE_READY;
    } else if (params.state == STORAGE_STATE_READY && space.free < params.reserve &&
               space.free + space.reclaimable + GetDeletedFilesSize(mountPath) < params.reserve) {
        params.state = STORAGE_STATE_FULL;
    }
}

// A ready slot whose space cannot be freed says that it is full (a
// recording one does when its chunk closes). True when it changed.
bool ReportFull(Storage& storage) {
    while (true) {
        const StorageParams expected = storage.GetParams();
        if (expected.state != STORAGE_STATE_READY || expected.space.free >= expected.reserve) return false;
        StorageParams wanted = expected;
        wanted.state = STORAGE_STATE_FULL;
        if (storage.CommitParams(expected, wanted)) return true;
    }
}

}  // namespace

Storage::Storage(STORAGE_SLOT_ID_LIST slot) : slot_(slot), params_(slot, ""), row_(slot) {
    if (slot == STORAGE_SLOT_NONE) return;  // a slot of no row and no mount path
    while (true) {
        PauseBriefly();
        const StorageParams expected = GetParams();
        StorageParams wanted = expected;
        wanted.enabled = ReadEnabledFlag(WHERE);
        if (CommitParams(expected, wanted)) break;
    }
}

Storage::~Storage() {
    if (slot_ != STORAGE_SLOT_NONE) UnmountPath(GetMountPath());
}

StorageParams Storage::GetParams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
}

std::string Storage::GetName() const { return GetStorageSlotName(slot_); }

std::string Storage::GetMountPath() const { return GetStorageSlotPath(static_cast<unsigned>(slot_)); }

std::string Storage::GetDatabasePath() const { return GetStorageDatabasePath(slot_); }

void Storage::SetState(STORAGE_STATE_LIST state) {
    std::lock_guard<std::mutex> lock(mutex_);
    EnterStateLocked(state);
}

void Storage::EnterStateLocked(STORAGE_STATE_LIST state) {
    params_.ChangeState(state);
    row_.Changed(params_);
}

bool Storage::CommitParams(const StorageParams& expected, const StorageParams& wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!(params_ == expected)) return false;
    StorageParams next = wanted;
    next.slot = slot_;
    AdoptLocked(next);
    return true;
}

void Storage::AdoptLocked(const StorageParams& next) {
    if (params_.state != next.state) params_.ChangeState(next.state);
    params_ = next;
    row_.Changed(params_);
}

void Storage::ResetParams(bool keepCid) {
    while (true) {
        PauseBriefly();
        const StorageParams expected = GetParams();
        StorageParams wanted(slot_, keepCid ? expected.cid : "");
        wanted.state = STORAGE_STATE_EMPTY;
        wanted.enabled = expected.enabled;
        if (CommitParams(expected, wanted)) return;
    }
}

void Storage::FinishRow() { row_.Stop(); }

int Storage::ReadEnabledFlag(int timeout) const { return ReadEnabledFlag(WHERE, timeout); }

int Storage::ReadEnabledFlag(const std::string& where, int timeout) const {
    LockDatabaseType database = MakeLockDatabase(kConfigDatabasePath);
    const Variant row = database->GetCommand(kStorageList, {kStorageSlotState},
                                             {WhereEqual(kStorageSlotId, static_cast<int64_t>(slot_))}, 1, timeout);
    return static_cast<int>(GetInt64Field(kStorageSlotState, row, 0, 1, where));
}

void Storage::BeginRecording() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (params_.state != STORAGE_STATE_READY && params_.state != STORAGE_STATE_FULL) return;
    EnterStateLocked(STORAGE_STATE_RECORDING);
}

void Storage::EndRecording() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (params_.state != STORAGE_STATE_RECORDING) return;
    // Judged by the free space as it is now: the chunks that ended may have
    // filled the medium since the last count.
    StorageParams next = params_;
    next.UpdateFreeSpace();
    next.state = next.space.free < next.reserve ? STORAGE_STATE_FULL : STORAGE_STATE_READY;
    AdoptLocked(next);
}

void Storage::MarkBusy() { SetState(STORAGE_STATE_BUSY); }

void Storage::SetAttemptPause(std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(mutex_);
    attemptPause_ = pause;
}

void Storage::PauseBeforeAttempt() const {
    std::chrono::milliseconds pause;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pause = attemptPause_;
    }
    std::this_thread::sleep_for(pause);
}

void Storage::PauseBriefly() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

// --- operator holds

void Storage::AllowMount() {
    std::lock_guard<std::mutex> lock(mutex_);
    heldUnmounted_ = false;
}

bool Storage::HoldsMediumUnmounted(const std::string& cid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!heldUnmounted_) return false;
    // Another medium in the slot (or none) ends the operator's hold.
    if (cid.empty() || cid != params_.cid) {
        heldUnmounted_ = false;
        return false;
    }
    return true;
}

// --- initialisation

bool Storage::CommitFailure(const StorageParams& expected, StorageParams wanted, const std::string& text,
                            STORAGE_STATE_LIST state) {
    if (!text.empty()) {
        const bool empty = state == STORAGE_STATE_EMPTY;
        LogEvent(empty ? kNotice : kError, SOURCE_STORAGE, empty ? OK_STORAGE_EMPTY : STORAGE_FAILURE,
                 GetName() + ": " + text);
    }
    UnmountPath(GetMountPath());
    wanted.state = state;
    return CommitParams(expected, wanted);
}

bool Storage::Init() {
    while (true) {
        PauseBeforeAttempt();
        StorageParams expected = GetParams();
        StorageParams wanted = expected;
        if (!expected.enabled) {
            if (expected.state == STORAGE_STATE_UNKNOWN) SetState(STORAGE_STATE_EMPTY);
            return false;
        }
        // A format, unmount or remount marked the slot: the slot is its own
        // until it ends, and a check must not take it back.
        if (expected.state == STORAGE_STATE_BUSY) return false;
        const std::optional<bool> result = InitAttempt(expected, wanted);
        if (result) return *result;
    }
}

std::optional<bool> Storage::InitAttempt(StorageParams& expected, StorageParams& wanted) {
    const auto fail = [&](const std::string& text, STORAGE_STATE_LIST state) -> std::optional<bool> {
        if (CommitFailure(expected, wanted, text, state)) return false;
        return std::nullopt;
    };
    try {
        wanted.device = GetDevice();
        wanted.cid = ReadCID();
        if (wanted.device.empty() || wanted.cid.empty()) return fail("empty", STORAGE_STATE_EMPTY);
        if (HoldsMediumUnmounted(wanted.cid)) {
            LogEvent(kNotice, SOURCE_STORAGE, OK_STORAGE_EMPTY, GetName() + ": unmounted by the operator");
            return false;
        }
        // Entered only from the state the attempt began with: a slot marked
        // busy meanwhile stays busy.
        StorageParams checking = expected;
        checking.state = STORAGE_STATE_FSCK;
        if (!CommitParams(expected, checking)) return std::nullopt;
        expected = checking;

        const std::string partition = GetPartition();
        switch (CheckAndMount(GetMountPath(), wanted.device, partition)) {
            case CHECK_AND_MOUNT_READ_ONLY:
                if (!wanted.ReadLabel(partition)) return fail("file system check error", STORAGE_STATE_FAILURE);
                wanted.state = STORAGE_STATE_READ_ONLY;
                break;
            case CHECK_AND_MOUNT_READ_WRITE: {
                if (!wanted.ReadLabel(partition)) return fail("file system check error", STORAGE_STATE_FAILURE);
                const std::string databasePath = GetDatabasePath();
                if (!FileExists(databasePath)) return fail("database does not exist", STORAGE_STATE_FAILURE);
                // A medium filled meanwhile gives the repair the room kept
                // for the database.
                WriteWithDatabaseRoom(GetMountPath(), [&] {
                    LockDatabaseType database = MakeLockDatabase(databasePath);
                    RestoreDatabase(database, GetMountPath());
                    AddMissingCatalogs(database);
                });
                KeepDatabaseRoom(GetMountPath());
                {
                    LockDatabaseType database = MakeLockDatabase(databasePath);
                    const Variant oldest = database->GetCommand(kChunk, {kChunkStartTime}, {}, 1, kDatabaseTimeout);
                    wanted.switchTime = oldest.IsEmpty()
                                            ? ::time(nullptr)
                                            : static_cast<time_t>(GetInt64Field(kChunkStartTime, oldest, 0, kTimeMax, WHERE));
                }
                wanted.state = STORAGE_STATE_READY;
                if (!wanted.UpdateSpaces(databasePath)) return fail("space error", STORAGE_STATE_FAILURE);
                if (wanted.space.free < wanted.reserve) wanted.state = STORAGE_STATE_FULL;
                break;
            }
            default:
                return fail("file system check error", STORAGE_STATE_FAILURE);
        }
    } catch (...) {
        ExceptionHandler(true);
        return fail("", STORAGE_STATE_FAILURE);
    }
    if (!CommitParams(expected, wanted)) return HandOverToBusyOperation(wanted);
    return wanted.state == STORAGE_STATE_READ_ONLY || wanted.state == STORAGE_STATE_READY ||
           wanted.state == STORAGE_STATE_FULL;
}

// The slot was marked busy while its medium was checked: the operation that
// marked it keeps it, and gets what the check found (identity, device,
// label, switch time) for its own steps, such as a remount.
std::optional<bool> Storage::HandOverToBusyOperation(StorageParams found) {
    const StorageParams current = GetParams();
    if (current.state != STORAGE_STATE_BUSY) return std::nullopt;
    found.state = STORAGE_STATE_BUSY;
    found.enabled = current.enabled;
    if (CommitParams(current, found)) return false;
    return std::nullopt;
}

// A present medium: its device directory and its data partition's node.
// A lookup that fails says nothing about the medium.
std::optional<bool> Storage::MediumPresent() {
    try {
        return !GetDevice().empty() && FileExists(PartitionDevicePath(GetPartition()));
    } catch (...) {
        ExceptionHandler(true);
        return std::nullopt;
    }
}

bool Storage::MountChangedDevice() {
    try {
        return MountedFromAnotherDevice(GetMountPath(), GetPartition());
    } catch (...) {
        ExceptionHandler(true);
        return false;
    }
}

std::string Storage::ReadCID() {
    for (int attempt = 1;; ++attempt) {
        const std::string cid = GetCID();
        if (!cid.empty() || attempt == kIdentityAttempts || MediumPresent() == false) return cid;
        LogEvent(kError, SOURCE_STORAGE, STORAGE_FAILURE,
                 GetName() + ": the identity of the medium could not be read (attempt " + std::to_string(attempt) +
                     " of " + std::to_string(kIdentityAttempts) + ")");
        PauseBeforeAttempt();
    }
}

bool Storage::DropVanishedMedium(const std::function<void()>& leaving) {
    const StorageParams current = GetParams();
    if (!InStates(current.state, {STORAGE_STATE_READ_ONLY, STORAGE_STATE_READY, STORAGE_STATE_RECORDING,
                                  STORAGE_STATE_BUSY, STORAGE_STATE_FULL, STORAGE_STATE_BLOCKED})) {
        return false;
    }
    const std::optional<bool> present = MediumPresent();
    std::string why = ": medium removed";
    if (present != false) {
        // Only a medium that is really gone leaves: a failed read of its
        // identity is no removal, and the slot keeps recording.
        const std::string cid = ReadCID();
        if (cid.empty()) {
            LogEvent(kError, SOURCE_STORAGE, STORAGE_FAILURE,
                     GetName() + ": the identity of the medium could not be read; it stays in service");
            return false;
        }
        why = ": another medium in the slot";
        if (cid == current.cid) {
            // The same medium, taken out and put back before this event: its
            // mount belongs to the device that went.
            if (!MountChangedDevice()) return false;
            why = ": the medium came back on another device";
        }
    }
    LogEvent(kNotice, SOURCE_STORAGE, OK_STORAGE_EMPTY, GetName() + why);
    // Out of the selection first, so that nothing new starts on the slot;
    // then whatever writes there leaves before the mount goes.
    ResetParams(false);
    if (leaving) leaving();
    DetachPath(GetMountPath());
    return true;
}

// --- format and file system

bool Storage::CreateFileSystem(const std::string& deviceDirectory, const std::string& description,
                               bool mountAndCreateDatabase) {
    const std::string disk = Basename(deviceDirectory);
    if (disk.empty()) {
        LogEvent(kError, SOURCE_STORAGE, STORAGE_FAILURE, GetName() + ": no device to format");
        return false;
    }
    ExecProgram({kMakeSdRecordScript, RootPath("/dev/" + disk), description}, {0});
    if (!mountAndCreateDatabase) return true;
    if (CheckAndMount(GetMountPath(), deviceDirectory, GetPartition()) != CHECK_AND_MOUNT_READ_WRITE) return false;
    CreateStorageDatabase(GetDatabasePath());
    return true;
}

bool Storage::EndFormat(const std::string& description, bool /*withPassword*/) {
    AllowMount();
    try {
        SetState(STORAGE_STATE_FORMATTING);
        const StorageParams copy = GetParams();
        UnmountPath(GetMountPath());
        if (!CreateFileSystem(copy.device, description, true)) {
            LogEvent(kError, SOURCE_STORAGE, STORAGE_FAILURE, GetName() + ": failed to create filesystem");
            SetState(STORAGE_STATE_FAILURE);
            return false;
        }
        Init();
    } catch (...) {
        ExceptionHandler(true);
        SetState(STORAGE_STATE_FAILURE);
        return false;
    }
    return true;
}

// --- remounts and unmount

bool Storage::RemountReadOnly() {
    try {
        ExecProgram({"mount", "-o", "remount,ro", GetMountPath()}, {0});
    } catch (...) {
        SetState(STORAGE_STATE_FAILURE);
        ExceptionHandler(true);
        return false;
    }
    SetState(STORAGE_STATE_READ_ONLY);
    return true;
}

void Storage::RemountReadWrite() {
    if (GetParams().state != STORAGE_STATE_READ_ONLY) return;
    if (!UnmountPath(GetMountPath())) {
        SetState(STORAGE_STATE_FAILURE);
        return;
    }
    SetState(STORAGE_STATE_FSCK);
    const bool mounted = CheckAndMount(GetMountPath(), GetParams().device, GetPartition()) == CHECK_AND_MOUNT_READ_WRITE;
    SetState(mounted ? STORAGE_STATE_READY : STORAGE_STATE_FAILURE);
}

bool Storage::Unmount() {
    // The hold comes first: a presence event during the unmount or right
    // after the reset must not mount the medium again.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heldUnmounted_ = true;
    }
    // A mount left behind would be taken for the next medium put in.
    DetachPath(GetMountPath());
    ResetParams(true);
    return true;
}

// --- enabling and disabling

void Storage::BeginUpdateSlot(int enabled) {
    if (enabled != GetParams().enabled && enabled == 0) SetState(STORAGE_STATE_BUSY);
}

bool Storage::EndUpdateSlot(int enabled) {
    while (true) {
        const StorageParams expected = GetParams();
        StorageParams wanted = expected;
        if (enabled == expected.enabled) return true;
        wanted.enabled = enabled;
        if (enabled == 0) wanted.state = STORAGE_STATE_EMPTY;
        if (!CommitParams(expected, wanted)) continue;
        if (enabled == 0) {
            ResetParams(false);
        } else {
            AllowMount();
            Init();
        }
        return true;
    }
}

// --- space

void Storage::SetSwitchTime(time_t t) {
    while (true) {
        PauseBeforeAttempt();
        const StorageParams expected = GetParams();
        StorageParams wanted = expected;
        if (!InStates(expected.state,
                      {STORAGE_STATE_READY, STORAGE_STATE_RECORDING, STORAGE_STATE_FULL, STORAGE_STATE_BLOCKED})) {
            return;
        }
        wanted.switchTime = t;
        {
            LockDatabaseType database = MakeLockDatabase(GetDatabasePath());
            const Variant row = database->GetCommand(
                kChunk, {ChunkSizeSumColumn()},
                {WhereEqual(kChunkProtected, 0), WhereEqual(kChunkFinish, 1),
                 WhereLessOrEqual(kChunkStopTime, static_cast<int64_t>(t))},
                1, kDatabaseTimeout);
            wanted.space.reclaimable =
                row.IsEmpty() ? 0
                              : static_cast<uint64_t>(GetDoubleField(ChunkSizeSumColumn(), row, 0.0,
                                                                     9223372036854775807.0, WHERE));
        }
        // A full slot becomes ready only when deleting what is reclaimable
        // makes room; with nothing reclaimable it is blocked, with too little
        // it stays full.
        const bool makesRoom =
            wanted.space.free + GetDeletedFilesSize(GetMountPath()) + wanted.space.reclaimable >= wanted.reserve;
        if (wanted.space.reclaimable == 0) {
            if (wanted.state == STORAGE_STATE_FULL) wanted.state = STORAGE_STATE_BLOCKED;
        } else if (InStates(wanted.state, {STORAGE_STATE_FULL, STORAGE_STATE_BLOCKED})) {
            wanted.state = makesRoom ? STORAGE_STATE_READY : STORAGE_STATE_FULL;
        }
        if (CommitParams(expected, wanted)) return;
    }
}

bool Storage::RefreshSpaces() {
    // A slot without a medium in service (one still settling after the
    // start, say) has nothing to account and holds nobody up.
    if (!GetParams().HasSpaces()) return false;
    // The database's room is taken whole again once the medium has room
    // for recording: a full one keeps what its database has not used.
    StorageParams now = GetParams();
    if (InUsableState(now) && now.UpdateFreeSpace() && now.space.free >= now.reserve) {
        KeepDatabaseRoom(GetMountPath());
    }
    while (true) {
        if (!GetParams().HasSpaces()) return false;
        PauseBeforeAttempt();
        const StorageParams expected = GetParams();
        StorageParams wanted = expected;
        if (!wanted.UpdateSpaces(GetDatabasePath())) return false;
        JudgeRoom(wanted, GetMountPath());
        if (CommitParams(expected, wanted)) return true;
    }
}

bool Storage::RefreshFreeSpace() {
    while (true) {
        const StorageParams expected = GetParams();
        if (!InUsableState(expected)) return false;
        StorageParams wanted = expected;
        if (!wanted.UpdateFreeSpace()) return false;
        JudgeRoom(wanted, GetMountPath());
        if (wanted == expected) return true;
        if (!CommitParams(expected, wanted)) continue;
        // Back in the selection: the database's room first.
        if (expected.state != STORAGE_STATE_READY && wanted.state == STORAGE_STATE_READY) {
            KeepDatabaseRoom(GetMountPath());
        }
        return true;
    }
}

bool ClearSpace(Storage& storage, uint64_t amount) {
    // Judged by the free space as it is now: others may have taken it.
    storage.RefreshFreeSpace();
    const StorageParams params = storage.GetParams();
    const uint64_t target = std::max(amount, params.reserve);
    const std::string mountPath = storage.GetMountPath();
    // Files already marked deleted free their space at the next sweep.
    const auto available = [&] { return params.space.free + GetDeletedFilesSize(mountPath); };
    if (available() > target) return true;

    bool result = true;
    uint64_t deficit = 0;
    std::optional<std::vector<uint64_t>> chunks;
    // Planned again from the chunks left if the deletions find the medium full.
    WriteWithDatabaseRoom(mountPath, [&] {
        result = true;
        // Held from the plan to the last deletion; a freeing of the slot that
        // ran meanwhile is counted by its marked files.
        LockDatabaseType database = MakeLockDatabase(storage.GetDatabasePath());
        deficit = target - std::min(target, available());
        chunks = ChunksToFree(database, mountPath, params.switchTime, deficit);
        for (const uint64_t chunkId : chunks.value_or(std::vector<uint64_t>{})) {
            if (DeleteChunk(database, mountPath, chunkId) < 0) {
                // The chunk's files could not be marked (a read-only medium, say).
                result = false;
                break;
            }
        }
    });
    if (!storage.RefreshSpaces()) return false;
    if (!chunks) {
        if (ReportFull(storage)) {
            LogEvent(kNotice, SOURCE_STORAGE, OK_STORAGE_READY,
                     storage.GetName() + ": full; the chunks that may be deleted cannot free " +
                         std::to_string(deficit) + " bytes, none deleted");
        }
        return false;
    }
    return result;
}

}  // namespace vorn
