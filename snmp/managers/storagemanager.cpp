/*
 * Reads the storage slots and the stored card passwords from helmd, joins them into one list, and
 * sends the slot, password and format commands. getValues issues two list acts and matches each
 * slot to a password row by the card id field. It then stores the merged map in cache_ and stamps
 * the refresh clock. Every change command except formatting expires that clock, so the next table
 * update refills. SendSlotCommand is the shared path for the four commands that take only a slot
 * id.
 */
#include "snmp/managers/storagemanager.h"

#include "common/constants.h"
#include "common/errors.h"

namespace vorn {

MapVariant StorageManager::getValues(const Variant&) {
    const MapVariant slots = Commands().Send("get_storage_list");
    const MapVariant passwords = Commands().Send("get_storage_password_list");
    // A password reply without its list key raises an error through ThrowError, whereas a slot
    // reply without its list fails inside ListAt.
    if (passwords.find(kStoragePasswordList) == passwords.end()) {
        ThrowError(SOURCE_SNMP, passwords, "No passwords in response!");
    }
    const VectorVariant& rows = passwords.at(kStoragePasswordList).get<VectorVariant>();
    VectorVariant merged;
    for (const Variant& entry : ListAt(slots, kStorageList)) {
        MapVariant slot = entry.get<MapVariant>();
        // Every slot starts with an empty password, so the field exists even when no row matches
        // its card id.
        slot[kStoragePassword] = std::string();
        for (const Variant& row : rows) {
            const MapVariant& password = row.get<MapVariant>();
            // The first row whose card id equals the slot's wins, because of the break. For
            // example, with slots X and Y and a single row for Y, X gets "" and Y gets that row's
            // password. A row or slot lacking the card id key makes at fail and aborts the whole
            // read.
            if (password.at(kStorageCid) == slot.at(kStorageCid)) {
                slot[kStoragePassword] = password.at(kStoragePassword);
                break;
            }
        }
        merged.push_back(std::move(slot));
    }
    // The clock is touched only after both lists were read and merged, so a failure in either
    // leaves it as it was.
    refresh_.Touch();
    cache_ = MapVariant{{kStorageList, std::move(merged)}};
    return cache_;
}

void StorageManager::SendSlotCommand(const std::string& act, long long slot) {
    Commands().Send(act, MapVariant{{kStorageSlotId, slot}});
    // The clock is expired after the send, so the next update sees IsExpired true and rereads both
    // lists.
    refresh_.Expire();
}

void StorageManager::SetSlotParameters(long long slot, long long state, long long priority, long long first) {
    Commands().Send("set_storage_slot_parameters", MapVariant{{kStorageSlotId, slot},
                                                             {kStorageSlotState, state},
                                                             {kStorageSlotPriority, priority},
                                                             {kStorageSlotFirst, first}});
    refresh_.Expire();
}

void StorageManager::MountSlot(long long slot) { SendSlotCommand("storage_mount", slot); }
void StorageManager::UnmountSlot(long long slot) { SendSlotCommand("storage_unmount", slot); }
void StorageManager::SetSlotReadOnly(long long slot) { SendSlotCommand("set_storage_read_only", slot); }
void StorageManager::SetSlotReadWrite(long long slot) { SendSlotCommand("set_storage_read_write", slot); }

void StorageManager::AddStoragePassword(const std::string& cid, const std::string& description,
                                        const std::string& password, long long totalSpace) {
    Commands().Send("add_storage_password", MapVariant{{kStorageCid, cid},
                                                      {kStorageDescription, description},
                                                      {kStoragePassword, password},
                                                      {kStorageTotalSpace, totalSpace}});
    refresh_.Expire();
}

void StorageManager::DeleteStoragePassword(const std::string& cid) {
    Commands().Send("delete_storage_password", MapVariant{{kStorageCid, cid}});
    refresh_.Expire();
}

// No clock call follows, so the table keeps serving the merged list it has until the 5 s lifetime
// runs out.
void StorageManager::FormatSlot(long long slot, long long passwordEnable, const std::string& description) {
    Commands().Send("storage_format", MapVariant{{kStorageSlotId, slot},
                                                {kStoragePasswordEnable, passwordEnable},
                                                {kStorageDescription, description}});
}

}  // namespace vorn
