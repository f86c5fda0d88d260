/*
 * Implements the generic table entry: a sparse grid of cells keyed by zero-based (column, row),
 * shown as instance OIDs column.row counted from 1. Subclasses fill the grid through Clear,
 * add_col and add_row. A refill happens at the start of a new PDU when the table's own clock or
 * its manager reports expiry, and exceptions during Fill are only logged. Writes are checked per
 * cell, then applied cell by cell or once per column, with each applied cell handed to the
 * subclass's SetCell. PendingEdit tracks an edit's open state and time-out for the editable
 * tables.
 */
#include "snmp/mib/imibtable.h"

#include <algorithm>

#include "snmp/mib/imanager.h"

namespace vorn {

ChangableMibLeaf::ChangableMibLeaf(int column, MibAccess access) : column_(column), access_(access) {}

void ChangableMibLeaf::set_value(const Variant& value, int row) {
    row_ = row;
    // FromVariant fixes the cell's SNMP type, which CheckWrite later compares against incoming
    // values.
    value_ = MibValue::FromVariant(value);
}

void ChangableMibLeaf::set_value_and_access(const Variant& value, int row, MibAccess access) {
    set_value(value, row);
    access_ = access;
}

IMibTable::IMibTable(const std::string& oid) : MibEntry(ParseOid(oid)), oidText_(oid) {}

ChangableMibLeaf* IMibTable::GetCell(int column, int row) {
    const auto found = cells_.find({column, row});
    return found == cells_.end() ? nullptr : &found->second;
}

std::string IMibTable::TextAt(int column, int row) { return cells_.at({column, row}).Text(); }

void IMibTable::Clear() {
    cells_.clear();
    columns_.clear();
    rows_ = 0;
}

void IMibTable::add_col(MibAccess access) {
    // The new column's index is the current count. Cells are created only for rows already
    // present, with no value set, and try_emplace leaves any existing cell untouched.
    const int column = ColumnCount();
    columns_.push_back(access);
    for (int row = 0; row < rows_; ++row) cells_.try_emplace({column, row}, column, access);
}

void IMibTable::add_row() {
    const int row = rows_++;
    for (int column = 0; column < ColumnCount(); ++column) {
        auto [cell, added] = cells_.try_emplace({column, row}, column, columns_[column]);
        // Every cell of the new row, whether created or already present, is reset to integer 0, so
        // the filler must set each value afterwards.
        cell->second.set_value(Variant(0LL), row);
    }
}

void IMibTable::Refill() {
    try {
        Fill();
        // filled_ is touched only after Fill succeeds, so a failing Fill leaves it as it was and a
        // later PDU tries again.
        filled_.Touch();
    } catch (...) {
        LogMibFailure("Unknown error while updating table");
    }
}

void IMibTable::update() {
    // Either clock can trigger a refill. FormatManager's constant true, for example, makes its
    // tables refill on every new PDU.
    if (filled_.IsExpired() || GetManager()->IsExpired()) Refill();
}

void IMibTable::BeginRequest(PduId pdu) {
    // Several varbinds of one PDU reach the table in turn. Comparing PDU ids makes update run once
    // per PDU, so every lookup in it sees the same fill.
    if (lastPdu_ == pdu) return;
    lastPdu_ = pdu;
    update();
}

std::optional<IMibTable::CellKey> IMibTable::KeyOf(const Oid& instance) {
    // For example, instance {3, 2} maps to column 2, row 1. A length other than 2, or a 0 in
    // either part, has no cell.
    if (instance.size() != 2 || instance[0] == 0 || instance[1] == 0) return std::nullopt;
    return CellKey{static_cast<int>(instance[0] - 1), static_cast<int>(instance[1] - 1)};
}

std::optional<MibValue> IMibTable::Get(const Oid& instance) {
    const auto key = KeyOf(instance);
    if (!key) return std::nullopt;
    const ChangableMibLeaf* cell = GetCell(key->first, key->second);
    if (cell == nullptr) return std::nullopt;
    return cell->Shown();
}

std::optional<std::pair<Oid, MibValue>> IMibTable::GetNext(const Oid& after, bool inclusive) {
    // Cells are ordered by (column, row), which is the order of their OIDs.
    for (const auto& [key, cell] : cells_) {
        const Oid instance{static_cast<std::uint32_t>(key.first + 1), static_cast<std::uint32_t>(key.second + 1)};
        // For example, after {2, 5} the result is {2, 6} if that cell exists, otherwise the first
        // cell of a later column.
        if (instance > after || (inclusive && instance == after)) return std::make_pair(instance, cell.Shown());
    }
    return std::nullopt;
}

int IMibTable::CheckWrite(const Oid& instance, const MibValue& value) {
    const auto key = KeyOf(instance);
    const ChangableMibLeaf* cell = key ? GetCell(key->first, key->second) : nullptr;
    if (cell == nullptr) return kNoCreation;
    if (cell->Access() != MibAccess::kReadWrite) return kNotWritable;
    if (cell->Value().GetType() != value.GetType()) return kWrongType;
    return kNoError;
}

void IMibTable::Write(std::vector<MibWrite>& writes) {
    if (AppliesColumnOnce()) {
        ApplyEachColumn(writes);
    } else {
        ApplyEachCell(writes);
    }
}

void IMibTable::ApplyEachCell(std::vector<MibWrite>& writes) {
    for (MibWrite& write : writes) {
        const CellKey key = *KeyOf(write.instance);
        ChangableMibLeaf* cell = GetCell(key.first, key.second);
        if (cell == nullptr) {  // an earlier write of this PDU rebuilt the table
            write.status = kNoCreation;
            return;
        }
        cell->SetValue(write.value);
        // The first non-zero status stops the batch, and later writes keep whatever status they
        // had.
        write.status = SetCell(key.first, key.second);
        if (write.status != kNoError) return;
    }
}

void IMibTable::ApplyEachColumn(std::vector<MibWrite>& writes) {
    std::vector<int> applied;
    for (MibWrite& write : writes) {
        const CellKey key = *KeyOf(write.instance);
        // All values are stored before any SetCell runs, so a column's SetCell sees every cell
        // written in this PDU. GetCell is dereferenced directly, relying on CheckWrite having
        // found each cell.
        GetCell(key.first, key.second)->SetValue(write.value);
    }
    for (MibWrite& write : writes) {
        const CellKey key = *KeyOf(write.instance);
        if (std::find(applied.begin(), applied.end(), key.first) != applied.end()) continue;
        applied.push_back(key.first);
        // For example, writes to cells (1,0), (1,2) and (3,0) call SetCell twice, for column 1
        // with row 0 and for column 3; the write to (1,2) gets no status here.
        write.status = SetCell(key.first, key.second);
        if (write.status != kNoError) return;
    }
}

void PendingEdit::Close() {
    editing = false;
    adding = false;
    pendingColumn = -1;
}

bool PendingEdit::Abandoned() {
    // An edit is abandoned only when it is open and idle beyond the time-out. Close runs here, so
    // Abandoned reports true once per abandoned edit.
    if (!Open() || std::chrono::steady_clock::now() - touched_ <= timeout_) return false;
    Close();
    return true;
}

}  // namespace vorn
