#pragma once
// The storage group's link to helmd (not the media daemon's slot owner of
// the same name): the slot list merged with the card passwords (cached 5 s)
// and the slot, card password and format commands.

#include <string>

#include "snmp/mib/imanager.h"

namespace vorn {

class StorageManager : public IManager {
public:
    using IManager::IManager;

    // "get_storage_list" and "get_storage_password_list": {"storage_list":
    // the slots, each with the "storage_password" stored for its card ("" when
    // none)}.
    MapVariant getValues(const Variant& unused) override;
    void changeValue(const MapVariant&) override {}
    bool IsExpired() override { return refresh_.IsExpired(); }

    void SetSlotParameters(long long slot, long long state, long long priority, long long first);
    void MountSlot(long long slot);
    void UnmountSlot(long long slot);
    void SetSlotReadOnly(long long slot);
    void SetSlotReadWrite(long long slot);
    void AddStoragePassword(const std::string& cid, const std::string& description, const std::string& password,
                            long long totalSpace);
    void DeleteStoragePassword(const std::string& cid);
    // Formatting does not expire the cache.
    void FormatSlot(long long slot, long long passwordEnable, const std::string& description);

private:
    void SendSlotCommand(const std::string& act, long long slot);

    MapVariant cache_;
    RefreshClock refresh_;
};

}  // namespace vorn
