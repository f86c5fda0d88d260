#pragma once
// The users group (.7.3): the user type list, the users table and the leaf
// that opens a column for a new user.

#include <chrono>
#include <memory>
#include <string>

#include "snmp/managers/usersmanager.h"
#include "snmp/mib/imibgroup.h"
#include "snmp/mib/editabletable.h"

namespace vorn {

// One column per user of "get_user_list" (then the new-user column while one
// is open), eight rows: login, password (never shown), type, name, the
// export, delete and record rules (read-only 1 for administrators) and the
// action (0 cancel, 2 save, 3 delete; reads 1 once another cell of the
// column was written).
class UsersTable : public EditableTable {
public:
    UsersTable(const std::string& oid, std::shared_ptr<UsersManager> manager,
               std::chrono::steady_clock::duration editTimeout);

    int SetCell(int column, int row) override;
    void Fill() override;
    std::shared_ptr<IManager> GetManager() override { return manager_; }

private:
    int ApplyAction(int column);
    MapVariant BuildUser(int column);

    std::shared_ptr<UsersManager> manager_;
};

class UsersMibGroup : public IMibGroup {
public:
    UsersMibGroup(const std::string& oid, std::shared_ptr<UsersManager> manager,
                  std::chrono::steady_clock::duration editTimeout);

private:
    std::shared_ptr<UsersManager> manager_;
    UsersTable* table_;
};

}  // namespace vorn
