// The board's manager: a slot object per entry of the slot table, an SD card
// slot for type "SD" and the disk slot for "SATA". Kept apart from the
// manager so that programs building their own slots do not need the media
// classes.

#include "common/constants.h"
#include "media/storage/storageHDD.h"
#include "media/storage/storageSD.h"
#include "media/storage/storage_manager.h"

namespace vorn {
namespace {

StorageManager::Slots BoardSlots() {
    StorageManager::Slots slots;
    for (const auto& entry : StorageSlotTable) {
        const auto slot = static_cast<STORAGE_SLOT_ID_LIST>(entry.id);
        if (entry.type == kSlotTypeSata) {
            slots.at(static_cast<size_t>(entry.id)) = std::make_unique<StorageLockHDD>(slot);
        } else {
            slots.at(static_cast<size_t>(entry.id)) = std::make_unique<StorageLockSD>(slot);
        }
    }
    return slots;
}

}  // namespace

std::shared_ptr<StorageManager> StorageManager::Instance() {
    static const std::shared_ptr<StorageManager> manager = std::make_shared<StorageManager>(BoardSlots());
    return manager;
}

}  // namespace vorn
