/*
 * Sends the users group's commands to helmd. Reading the list stamps a refresh clock, and adding,
 * changing or deleting a user expires it so the next table update rereads the list.
 */
#include "snmp/managers/usersmanager.h"

#include "common/constants.h"

namespace vorn {

MapVariant UsersManager::getValues(const Variant&) {
    MapVariant reply = Commands().Send("get_user_list");
    refresh_.Touch();
    return reply;
}

std::string UsersManager::GetUserTypeList() {
    const MapVariant reply = Commands().Send("get_user_type_list");
    std::string text;
    // Types a and b give "a;  b;  ". A reply without the type list key fails at the lookup.
    for (const Variant& entry : reply.at(kUserTypeList).get<VectorVariant>()) {
        text += GetStringField(kUserType, entry, "User type not found.") + ";  ";
    }
    return text;
}

void UsersManager::AddUser(const MapVariant& user) {
    Commands().Send("add_user", user);
    refresh_.Expire();
}

void UsersManager::SetUser(const MapVariant& user) {
    Commands().Send("set_user", user);
    refresh_.Expire();
}

void UsersManager::DeleteUser(const std::string& login) {
    Commands().Send("delete_user", MapVariant{{kUserLogin, login}});
    refresh_.Expire();
}

}  // namespace vorn
