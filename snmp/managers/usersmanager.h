#pragma once
// The users group's link to helmd: the user list (cached 5 s), the type list
// and the user changes, all sent with the agent's session.

#include "snmp/mib/imanager.h"

namespace vorn {

class UsersManager : public IManager {
public:
    using IManager::IManager;

    // "get_user_list".
    MapVariant getValues(const Variant& unused) override;
    // Nothing: the changes have their own operations.
    void changeValue(const MapVariant&) override {}
    bool IsExpired() override { return refresh_.IsExpired(); }

    // Every type of "get_user_type_list", each followed by ";  ".
    std::string GetUserTypeList();
    void AddUser(const MapVariant& user);
    void SetUser(const MapVariant& user);
    void DeleteUser(const std::string& login);

private:
    RefreshClock refresh_;
};

}  // namespace vorn
