/*
 * Keeps the record of one storage slot and the figures derived from it. ChangeState maps each
 * state to an LED pair and a log line through IndicationOf. Under fillSlotMutex it also gives the
 * fill LEDs to a slot that starts recording and takes them back when that slot stops.
 * UpdateFreeSpace reads size, free blocks and the reserve from statvfs. UpdateSpaces runs that on
 * a copy and then adds two sums from the slot's chunk table, so a failure leaves the record
 * untouched. The minimum reserve is a process-wide atomic whose default is computed from the
 * catalogs on first use.
 */
#include "media/storage/storage_params.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/program_exec.h"
#include "media/storage/mount_points.h"
#include "media/storage/storage_leds.h"

namespace vorn {
namespace {

// Longest chunk and highest recording bit rate a channel may be given.
constexpr uint64_t kLongestChunkSeconds = 1800;
// 3,000,000 bits per second is 375,000 bytes per second, because every term of the reserve is
// counted in bytes.
constexpr uint64_t kHighestVideoByteRate = 3000000 / 8;
constexpr uint64_t kRecordChannels = 3;

// Bytes per second of the catalog's most demanding audio format: rate x channels x whole bytes per
// sample. For example, 48,000 Hz stereo at 16 bits gives 192,000. An empty catalog gives 0.
uint64_t RichestAudioByteRate() {
    uint64_t richest = 0;
    for (const AudioFormatInfo& format : AudioFormatCatalog) {
        const uint64_t rate = static_cast<uint64_t>(format.samplerate) * static_cast<uint64_t>(format.channelCount) *
                              static_cast<uint64_t>(format.bitsPerSample / 8);
        richest = std::max(richest, rate);
    }
    return richest;
}

std::atomic<uint64_t>& MinimumReserve() {
    // A function-local static is initialised once, on the first call, even across threads. The
    // atomic lets SetStorageMinimumReserve change the value while slots read it.
    static std::atomic<uint64_t> reserve{DefaultStorageMinimumReserve()};
    return reserve;
}

// The slot whose space the fill LEDs show (3: none); only ChangeState uses it.
std::mutex fillSlotMutex;
int fillSlot = STORAGE_SLOT_NONE;

struct StateIndication {
    int green;
    int red;
    int priority;
    int code;
};

// The LEDs and log line of a state; false for a state that shows nothing.
bool IndicationOf(int state, StateIndication& indication) {
    constexpr int kNotice = 5;
    constexpr int kError = 3;
    switch (state) {
        case STORAGE_STATE_UNKNOWN:
        case STORAGE_STATE_EMPTY:
            indication = {kLedOff, kLedOff, kNotice, OK_STORAGE_EMPTY};
            return true;
        case STORAGE_STATE_READ_ONLY:
            indication = {kLedOn, kLedOn, kNotice, OK_STORAGE_READ_ONLY};
            return true;
        case STORAGE_STATE_READY:
        case STORAGE_STATE_FULL:
            indication = {kLedOn, kLedOff, kNotice, OK_STORAGE_READY};
            return true;
        case STORAGE_STATE_RECORDING:
        case STORAGE_STATE_BUSY:
            indication = {kLedBlinkOneHz, kLedOff, kNotice, OK};
            return true;
        case STORAGE_STATE_LOCKED:
        case STORAGE_STATE_NO_PASSWORD:
        case STORAGE_STATE_BLOCKED:
            indication = {kLedOff, kLedOn, kError, STORAGE_BLOCKED};
            return true;
        case STORAGE_STATE_FORMATTING:
            indication = {kLedOff, kLedBlinkOneHz, kNotice, OK_STORAGE_FORMATING};
            return true;
        case STORAGE_STATE_FAILURE:
            indication = {kLedOff, kLedOn, kError, STORAGE_FAILURE};
            return true;
        case STORAGE_STATE_FSCK:
            indication = {kLedBlinkOneHz, kLedBlinkOneHz, kNotice, OK_STORAGE_FSCK};
            return true;
        default:
            return false;
    }
}

uint64_t ReadByteSum(const Variant& row, const std::string& where) {
    // SQLite's total() always yields a floating-point sum, so the column is read as a double
    // bounded to the signed 64-bit range and then truncated to whole bytes.
    return static_cast<uint64_t>(GetDoubleField(ChunkSizeSumColumn(), row, 0.0, 9223372036854775807.0, where));
}

}  // namespace

const std::string& ChunkSizeSumColumn() {
    // Built on first use: the column names are constants of another unit.
    static const std::string column =
        "total(" + kChunkAudioSize + ")+total(" + kChunkVideoSize + ")+total(" + kChunkVideoIndexSize + ")";
    return column;
}

uint64_t DefaultStorageMinimumReserve() {
    // Five index bytes per frame at the catalog's highest frame rate.
    const uint64_t indexByteRate = 5 * static_cast<uint64_t>(CatalogBounds.maxVideoFramerate);
    const uint64_t channelByteRate = kHighestVideoByteRate + RichestAudioByteRate() + indexByteRate;
    // One index header byte per chunk besides the per-second terms.
    return kRecordChannels * (kLongestChunkSeconds * channelByteRate + 1);
}

uint64_t StorageMinimumReserve() { return MinimumReserve().load(); }

void SetStorageMinimumReserve(uint64_t bytes) { MinimumReserve().store(bytes); }

std::string GetStorageSlotName(STORAGE_SLOT_ID_LIST slot) {
    for (const StorageSlotInfo& info : StorageSlotTable) {
        // The first table entry with this id supplies the name.
        if (info.id == slot) return info.name;
    }
    return "";
}

std::string GetStorageDatabasePath(STORAGE_SLOT_ID_LIST slot) {
    return GetStorageSlotPath(static_cast<unsigned>(slot)) + kStorageDatabaseFile;
}

StorageParams::StorageParams(STORAGE_SLOT_ID_LIST slotId, std::string identity)
    : slot(slotId), cid(std::move(identity)) {}

bool operator==(const StorageParams& left, const StorageParams& right) {
    return left.state == right.state && left.space == right.space && left.cid == right.cid &&
           left.device == right.device && left.description == right.description &&
           left.switchTime == right.switchTime;
}

void StorageParams::ChangeState(STORAGE_STATE_LIST newState) {
    const std::shared_ptr<LedManager> leds = LedManager::Instance();
    const STORAGE_STATE_LIST oldState = state;
    {
        std::lock_guard<std::mutex> lock(fillSlotMutex);
        // Only the slot that owns the fill LEDs clears them, and only when it leaves recording. A
        // recording on another slot keeps its display.
        if (oldState == STORAGE_STATE_RECORDING && newState != STORAGE_STATE_RECORDING && fillSlot == slot) {
            leds->ClearFill();
            fillSlot = STORAGE_SLOT_NONE;
        }
    }
    const std::string text = "State changed from " + std::to_string(oldState) + " to " + std::to_string(newState) +
                             " on slot " + GetStorageSlotName(slot);
    state = newState;

    // The error state only logs: the LEDs and the fill display stay as they were.
    if (newState == STORAGE_STATE_ERROR) {
        LogEvent(3, SOURCE_STORAGE, STORAGE_FAILURE, text);
        return;
    }
    StateIndication indication{};
    // A state without an indication changes no LED and writes no log line.
    if (!IndicationOf(newState, indication)) return;
    leds->SetSlotState(slot, indication.green, indication.red);
    if (newState == STORAGE_STATE_RECORDING) {
        std::lock_guard<std::mutex> lock(fillSlotMutex);
        // The fill shows the space as it stands when recording starts. fillSlot records the owner
        // so that only this slot's later exit from recording clears it.
        leds->ShowFill(space);
        fillSlot = slot;
    }
    LogEvent(indication.priority, SOURCE_STORAGE, indication.code, text);
}

bool StorageParams::HasSpaces() const {
    switch (state) {
        case STORAGE_STATE_READ_ONLY:
        case STORAGE_STATE_READY:
        case STORAGE_STATE_RECORDING:
        case STORAGE_STATE_FULL:
        case STORAGE_STATE_BLOCKED:
            return true;
        default:
            return false;
    }
}

bool StorageParams::UpdateFreeSpace() {
    // Both failures return before any write, so total, free and reserve keep their values.
    // Reclaimable and blocked are never touched here.
    if (!HasSpaces()) return false;
    struct statvfs fs {};
    // f_frsize is the unit of both f_blocks and f_bfree.
    if (::statvfs(GetStorageSlotPath(static_cast<unsigned>(slot)).c_str(), &fs) != 0) return false;
    const uint64_t fragment = fs.f_frsize;
    const uint64_t blocks = fs.f_blocks;
    space.total = blocks * fragment;
    // The blocks free to the super-user, which the daemons are (the blocks
    // kept for the owner included), as the recorder's writer counts them.
    space.free = static_cast<uint64_t>(fs.f_bfree) * fragment;
    // The division comes first. For example, 1,000,005 blocks of 4096 bytes give 100,000 x 4096 =
    // 409,600,000 bytes, and the larger of that and the minimum reserve wins.
    reserve = std::max<uint64_t>(blocks / 10 * fragment, StorageMinimumReserve());
    return true;
}

bool StorageParams::UpdateSpaces(const std::string& databasePath) {
    // Working on a copy means a statvfs failure or a thrown database error leaves this record as
    // it was. Only space and reserve are copied back.
    StorageParams counted = *this;
    if (!counted.UpdateFreeSpace()) return false;
    counted.space.reclaimable = 0;
    counted.space.blocked = 0;
    // Without a database file both sums keep the zeros set just above.
    if (FileExists(databasePath)) {
        const std::string where = WHERE;
        LockDatabaseType database = MakeLockDatabase(databasePath);
        const Variant blockedRow = database->GetCommand(
            kChunk, {ChunkSizeSumColumn()}, {WhereEqual(kChunkProtected, 1), WhereEqual(kChunkFinish, 1)}, 1,
            kDatabaseTimeout);
        // An empty result keeps the zero. When no chunk matches, total() gives 0.0 rather than
        // null.
        if (!blockedRow.IsEmpty()) counted.space.blocked = ReadByteSum(blockedRow, where);
        const Variant reclaimableRow = database->GetCommand(
            kChunk, {ChunkSizeSumColumn()},
            {WhereEqual(kChunkProtected, 0), WhereEqual(kChunkFinish, 1),
             WhereLessOrEqual(kChunkStopTime, static_cast<int64_t>(switchTime))},
            1, kDatabaseTimeout);
        if (!reclaimableRow.IsEmpty()) counted.space.reclaimable = ReadByteSum(reclaimableRow, where);
    }
    space = counted.space;
    reserve = counted.reserve;
    return true;
}

bool StorageParams::ReadLabel(const std::string& partition) {
    try {
        const std::string output = ExecProgram({"e2label", PartitionDevicePath(partition)}, {0});
        std::istringstream words(output);
        std::string first;
        // Only the first whitespace-delimited word is kept, and empty output leaves the
        // description empty.
        words >> first;
        description = first;
        return true;
    } catch (...) {
        ExceptionHandler(true);
        return false;
    }
}

}  // namespace vorn
