#pragma once
// Tables a station edits over several requests: the users, timers and routes
// tables. While cells are written but not saved, or a column for a new item
// is open, the table is not refilled, so the written values stay until the
// action is written; an edit abandoned for longer than its time-out is
// dropped and the table refilled.

#include <chrono>
#include <string>

#include "snmp/mib/imibtable.h"

namespace vorn {

class EditableTable : public IMibTable {
public:
    EditableTable(const std::string& oid, std::chrono::steady_clock::duration editTimeout);

    void update() override;
    // The new-item leaf's setter: opens (or resets) a column for a new item
    // after the items' columns.
    void OpenNewRow();

protected:
    PendingEdit edit_;
};

// Items added through the new-item column and deleted through the action
// row: 2 adds the new item, 3 deletes an item or cancels the new one; the
// other cells of an existing item answer badValue, those of the new item
// keep the written value until the action.
class ItemListTable : public EditableTable {
public:
    ItemListTable(const std::string& oid, int actionRow, std::chrono::steady_clock::duration editTimeout);

    int SetCell(int column, int row) override;

protected:
    virtual void AddItem(int column) = 0;
    virtual void DeleteItem(int column) = 0;

private:
    int ApplyAction(int column);

    int actionRow_;
};

}  // namespace vorn
