/*
 * Keeps tables from refilling while a station's edit is in progress, and turns writes to an action
 * row into adding or deleting an item. update consults the PendingEdit: an abandoned edit forces a
 * refill, an open one skips it, and otherwise the usual expiry check runs. ItemListTable::SetCell
 * routes each cell write, reading the action code from the action row of the written column.
 */
#include "snmp/mib/editabletable.h"

namespace vorn {

namespace {
constexpr long long kAdd = 2;
constexpr long long kDelete = 3;
}  // namespace

EditableTable::EditableTable(const std::string& oid, std::chrono::steady_clock::duration editTimeout)
    : IMibTable(oid), edit_(editTimeout) {}

void EditableTable::update() {
    if (edit_.Abandoned()) {
        Refill();  // the cells still hold the abandoned values
        return;
    }
    // An open edit blocks even an expired refill, so values written to the new column survive
    // until the action or the time-out.
    if (edit_.Open()) return;
    IMibTable::update();
}

void EditableTable::OpenNewRow() {
    edit_.adding = true;
    edit_.Touch();
    // Fill runs directly rather than through Refill. An exception here therefore reaches the
    // setter, and the fill clock keeps its old stamp.
    Fill();
}

ItemListTable::ItemListTable(const std::string& oid, int actionRow, std::chrono::steady_clock::duration editTimeout)
    : EditableTable(oid, editTimeout), actionRow_(actionRow) {}

int ItemListTable::ApplyAction(int column) {
    const long long action = IntegerAt(column, actionRow_);
    if (action == kAdd) {
        // Adding is allowed only in the column that was opened; a 2 written in an existing item's
        // column answers badValue.
        if (column != edit_.pendingColumn) return kBadValue;
        AddItem(column);
        edit_.Close();
        return kNoError;
    }
    if (action == kDelete) {
        if (column != edit_.pendingColumn) DeleteItem(column);
        edit_.Close();  // deleting any item also drops a new one
        return kNoError;
    }
    return kBadValue;
}

int ItemListTable::SetCell(int column, int row) {
    // Any write to the pending column renews its time-out, even one that then fails.
    if (column == edit_.pendingColumn) edit_.Touch();
    if (row != actionRow_) return column == edit_.pendingColumn ? kNoError : kBadValue;
    try {
        return ApplyAction(column);
    } catch (...) {
        // Exceptions from AddItem or DeleteItem become badValue. Close is skipped in that case, so
        // the edit stays open.
        return kBadValue;
    }
}

}  // namespace vorn
