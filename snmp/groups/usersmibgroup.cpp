/*
 * Presents the users manager's list as an editable table, together with a read-only user-type leaf
 * and a trigger leaf that opens a new-user column. Writes to any cell other than the action row
 * only mark the column as being edited; nothing reaches the manager until the action row receives
 * 2 (save) or 3 (delete). At that point BuildUser collects the column's cells. Fill and SetCell
 * share edit_, whose pendingColumn tells a save whether to add or update the user.
 */
#include "snmp/groups/usersmibgroup.h"

#include "common/constants.h"

namespace vorn {

namespace {

constexpr int kRowCount = 8;
constexpr int kLoginRow = 0;
constexpr int kPasswordRow = 1;
constexpr int kTypeRow = 2;
constexpr int kNameRow = 3;
constexpr int kFirstRuleRow = 4;
constexpr int kActionRow = 7;

constexpr long long kCancel = 0;
constexpr long long kSave = 2;
constexpr long long kDelete = 3;

// The order matches rows 4 to 6.
const std::string* const kRuleKeys[] = {&kUserExportRule, &kUserDeleteRule, &kUserRecordRule};

}  // namespace

UsersTable::UsersTable(const std::string& oid, std::shared_ptr<UsersManager> manager,
                       std::chrono::steady_clock::duration editTimeout)
    : EditableTable(oid, editTimeout), manager_(std::move(manager)) {}

void UsersTable::Fill() {
    Clear();
    const MapVariant reply = manager_->getValues(Variant());
    const VectorVariant& users = ListAt(reply, kUserList);
    const int count = static_cast<int>(users.size());
    for (int i = 0; i < count; ++i) add_col(MibAccess::kReadWrite);
    if (edit_.adding) add_col(MibAccess::kReadWrite);
    if (count == 0 && !edit_.adding) return;
    for (int row = 0; row < kRowCount; ++row) add_row();

    for (int i = 0; i < count; ++i) {
        const MapVariant& user = users[i].get<MapVariant>();
        GetCell(i, kLoginRow)->set_value_and_access(user.at(kUserLogin), kLoginRow, MibAccess::kReadWrite);
        // The password always reads empty, so a station cannot read back a stored password.
        GetCell(i, kPasswordRow)->set_value_and_access(std::string(), kPasswordRow, MibAccess::kReadWrite);
        GetCell(i, kPasswordRow)->Hide();
        GetCell(i, kTypeRow)->set_value_and_access(user.at(kUserType), kTypeRow, MibAccess::kReadWrite);
        GetCell(i, kNameRow)->set_value_and_access(user.at(kUserName), kNameRow, MibAccess::kReadWrite);
        for (int r = 0; r < 3; ++r) {
            const auto rule = user.find(*kRuleKeys[r]);
            if (rule != user.end()) {
                GetCell(i, kFirstRuleRow + r)->set_value_and_access(rule->second, kFirstRuleRow + r, MibAccess::kReadWrite);
            } else {
                // If the user map lacks a rule, the cell shows a fixed read-only 1.
                GetCell(i, kFirstRuleRow + r)->set_value_and_access(1LL, kFirstRuleRow + r, MibAccess::kReadOnly);
            }
        }
        GetCell(i, kActionRow)->set_value_and_access(0LL, kActionRow, MibAccess::kReadWrite);
    }

    if (edit_.adding) {
        for (int row = kLoginRow; row <= kNameRow; ++row) {
            // The password row is in this range, so the new column's password also starts empty
            // before it is hidden.
            GetCell(count, row)->set_value_and_access(std::string(), row, MibAccess::kReadWrite);
        }
        GetCell(count, kPasswordRow)->Hide();
        // The rules and the action of a new user start at 0.
        for (int row = kFirstRuleRow; row <= kActionRow; ++row) {
            GetCell(count, row)->set_value_and_access(0LL, row, MibAccess::kReadWrite);
        }
        // Marks the new column so that a save in ApplyAction calls AddUser rather than SetUser.
        edit_.pendingColumn = count;
    }
}

MapVariant UsersTable::BuildUser(int column) {
    MapVariant user{
        {kUserLogin, TextAt(column, kLoginRow)},
        {kUserType, TextAt(column, kTypeRow)},
        {kUserName, TextAt(column, kNameRow)},
    };
    for (int r = 0; r < 3; ++r) user[*kRuleKeys[r]] = IntegerAt(column, kFirstRuleRow + r);
    const std::string password = TextAt(column, kPasswordRow);
    // An unwritten password stays empty and is omitted, so saving an existing user without a new
    // password sends no password key.
    if (!password.empty()) user[kUserPassword] = password;
    return user;
}

int UsersTable::ApplyAction(int column) {
    const long long action = IntegerAt(column, kActionRow);
    // Any other action value, such as 1, changes nothing and still returns kNoError.
    if (action == kCancel) {
        edit_.Close();
    } else if (action == kSave) {
        const MapVariant user = BuildUser(column);
        // Only the column recorded by Fill counts as new; every other column updates an existing
        // user.
        if (column == edit_.pendingColumn) {
            manager_->AddUser(user);
        } else {
            manager_->SetUser(user);
        }
        edit_.Close();
    } else if (action == kDelete) {
        // The delete uses the login text currently in the column, which may already have been
        // rewritten by the station.
        manager_->DeleteUser(TextAt(column, kLoginRow));
        edit_.Close();
    }
    return kNoError;
}

int UsersTable::SetCell(int column, int row) {
    // Every write refreshes the edit session, including writes that are later rejected.
    edit_.Touch();
    if (row != kActionRow) {
        // Shows 1 in the action row after any data cell is written, telling the station the column
        // holds unsaved changes.
        GetCell(column, kActionRow)->SetValue(MibValue::Integer(1));
        edit_.editing = true;
        return kNoError;
    }
    try {
        return ApplyAction(column);
    } catch (...) {
        // Unlike the storage table, failures here are not logged.
        return kBadValue;
    }
}

UsersMibGroup::UsersMibGroup(const std::string& oid, std::shared_ptr<UsersManager> manager,
                             std::chrono::steady_clock::duration editTimeout)
    : IMibGroup(oid), manager_(std::move(manager)) {
    // The lambda asks the manager each time the leaf is read.
    AddLeaf<std::string>(".1.0", MibAccess::kReadOnly, [this] { return manager_->GetUserTypeList(); });
    table_ = Add<UsersTable>(oid + ".2", manager_, editTimeout);
    // Writing .3.0 calls OpenNewRow on the table stored in table_.
    AddTriggerLeaf(".3.0", [this] { table_->OpenNewRow(); });
}

}  // namespace vorn
