#include "media/storage/slot_row.h"

#include <syslog.h>

#include <string>

#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"

namespace vorn {
namespace {

// SQLite's busy handler is not given any time: while another program holds
// config.db, the attempt fails at once instead of keeping the daemons' lock.
constexpr int kNoBusyWait = 0;

// The columns of "storage_list" the slot writes, as the record gives them.
MapVariant RowOf(const StorageParams& record) {
    return {{kStorageCid, record.cid},
            {kStorageState, static_cast<long long>(record.state)},
            {kStorageDescription, record.description},
            {kStorageTotalSpace, static_cast<long long>(record.space.total)},
            {kStorageFreeSpace, static_cast<long long>(record.space.free)},
            {kStorageBlockedSpace, static_cast<long long>(record.space.blocked)}};
}

}  // namespace

SlotRowMirror::SlotRowMirror(STORAGE_SLOT_ID_LIST slot) : slot_(slot) {
    // A slot outside the table has no row.
    if (slot_ != STORAGE_SLOT_NONE) writer_ = StartThread("storage_row", [this] { Run(); });
}

SlotRowMirror::~SlotRowMirror() { Stop(); }

void SlotRowMirror::Changed(const StorageParams& record) {
    MapVariant row = RowOf(record);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The space pass commits an idle slot's record every minute as it
        // was: the row holds it already, or will.
        if (told_ == row) return;
        told_ = row;
        pending_ = std::move(row);
    }
    changed_.notify_all();
}

void SlotRowMirror::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void SlotRowMirror::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
        if (!pending_) return;
        const MapVariant row = *pending_;
        pending_.reset();
        lock.unlock();
        const bool written = Write(row);
        lock.lock();
        if (written) continue;
        // A newer record, if one came meanwhile, is the one to write.
        if (!pending_) pending_ = row;
        if (stopping_) return;
        changed_.wait_for(lock, kRetryPause, [this] { return stopping_; });
    }
}

bool SlotRowMirror::Write(const MapVariant& row) {
    const std::string name = GetStorageSlotName(slot_);
    try {
        LockDatabaseType database = MakeLockDatabase(kConfigDatabasePath);
        database->SetCommand(kStorageList, std::to_string(static_cast<int>(slot_)), row, kNoBusyWait);
    } catch (...) {
        // Said once a spell: the attempts go on every second.
        if (!failing_) {
            ExceptionHandler(true);
            LogEvent(LOG_WARNING, SOURCE_STORAGE, STORAGE_FAILURE,
                     name + ": its row in storage_list could not be written; it is written again until it "
                            "matches the slot");
        }
        failing_ = true;
        return false;
    }
    if (failing_) {
        LogEvent(LOG_NOTICE, SOURCE_STORAGE, OK, name + ": its row in storage_list matches the slot again");
    }
    failing_ = false;
    return true;
}

}  // namespace vorn
