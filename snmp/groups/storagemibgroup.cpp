/*
 * Exposes the storage manager's slot list as a table with one column per slot, and adds the group
 * leaves used to format a slot. Fill rebuilds the whole table from a fresh getValues call. It
 * raises the cells of rows marked writable in kRows to read-write and asks the device manager for
 * each slot's temperature. Station writes arrive through SetCell, which hands them to Apply and
 * turns any exception into kBadValue after logging. Apply takes the slot id from row 0 of the
 * written column. The trigger leaf formats a slot using the current values of the three controlled
 * leaves, so those leaves must be written before the trigger.
 */
#include "snmp/groups/storagemibgroup.h"

#include <syslog.h>

#include <stdexcept>

#include "common/constants.h"
#include "common/logging.h"

namespace vorn {

namespace {

// These row indices are positions in kRows, so kRowCount must match the length of that array.
constexpr int kRowCount = 14;
constexpr int kSlotRow = 0;
constexpr int kStateRow = 1;
constexpr int kPriorityRow = 2;
constexpr int kFirstRow = 3;
constexpr int kCidRow = 5;
constexpr int kDescriptionRow = 6;
constexpr int kTotalSpaceRow = 7;
constexpr int kStorageStateRow = 10;
constexpr int kPasswordRow = 11;
constexpr int kTemperatureRow = 12;

// These are the values of the storage state row that Apply maps to manager calls; any other value
// throws.
constexpr long long kUnmount = 0;
constexpr long long kReadOnly = 1;
constexpr long long kReadWrite = 2;
constexpr long long kMount = 255;

// Row -> key (the temperature row has none) and whether a station writes it.
struct StorageRow {
    const std::string* key;
    bool writable;
};

// Indexed by row number. Entry 12 is the temperature row, whose null key makes the generic loop in
// Fill skip it so it can be filled separately.
const StorageRow kRows[kRowCount] = {
    {&kStorageSlotId, false},        {&kStorageSlotState, true},      {&kStorageSlotPriority, true},
    {&kStorageSlotFirst, true},      {&kStorageSlotType, false},      {&kStorageCid, false},
    {&kStorageDescription, false},   {&kStorageTotalSpace, false},    {&kStorageFreeSpace, false},
    {&kStorageBlockedSpace, false},  {&kStorageState, true},          {&kStoragePassword, true},
    {nullptr, false},                {&kStorageWear, false},
};

}  // namespace

StorageTable::StorageTable(const std::string& oid, std::shared_ptr<StorageManager> storage,
                           std::shared_ptr<DeviceManager> device)
    : IMibTable(oid), storage_(std::move(storage)), device_(std::move(device)) {}

void StorageTable::Fill() {
    Clear();
    // at() throws if the reply has no slot list, and Fill does not catch it.
    const MapVariant values = storage_->getValues(Variant());
    const VectorVariant& slots = values.at(kStorageList).get<VectorVariant>();
    // With no slots, no rows are added and the table stays empty.
    if (slots.empty()) return;
    const int count = static_cast<int>(slots.size());
    // Every column starts read-only; the loop below raises single cells to read-write according to
    // kRows.
    for (int i = 0; i < count; ++i) add_col(MibAccess::kReadOnly);
    for (int row = 0; row < kRowCount; ++row) add_row();
    for (int i = 0; i < count; ++i) {
        const MapVariant& slot = slots[i].get<MapVariant>();
        for (int row = 0; row < kRowCount; ++row) {
            // Only the temperature row has a null key.
            if (kRows[row].key == nullptr) continue;
            ChangableMibLeaf* cell = GetCell(i, row);
            if (kRows[row].writable) {
                cell->set_value_and_access(slot.at(*kRows[row].key), row, MibAccess::kReadWrite);
            } else {
                cell->set_value(slot.at(*kRows[row].key), row);
            }
        }
        // Card passwords are written, never read back.
        GetCell(i, kPasswordRow)->Hide();
        // Each slot's sensor read is isolated, so one failing slot does not stop the remaining
        // columns from being filled.
        try {
            GetCell(i, kTemperatureRow)
                ->set_value(device_->GetTemperatureInstantly(slot.at(kStorageSlotId).get<long long>()), kTemperatureRow);
        } catch (...) {
            // An unreadable sensor shows 0.
        }
    }
}

int StorageTable::Apply(int column, int row) {
    // Every action needs the slot id, which is read from row 0 of the same column.
    const long long slot = IntegerAt(column, kSlotRow);
    switch (row) {
        case kStateRow:
        case kPriorityRow:
        case kFirstRow:
            // Writing any of the three rows resends all three from the column's current cells. For
            // example, writing priority 5 to column 1 sends that column's shown state and first
            // flag along with the 5.
            storage_->SetSlotParameters(slot, IntegerAt(column, kStateRow), IntegerAt(column, kPriorityRow),
                                        IntegerAt(column, kFirstRow));
            break;
        case kStorageStateRow:
            // The written value picks the call. For example, 255 mounts the slot, while 7 throws
            // "Wrong state", which SetCell reports as kBadValue.
            switch (IntegerAt(column, row)) {
                case kUnmount:
                    storage_->UnmountSlot(slot);
                    break;
                case kMount:
                    storage_->MountSlot(slot);
                    break;
                case kReadOnly:
                    storage_->SetSlotReadOnly(slot);
                    break;
                case kReadWrite:
                    storage_->SetSlotReadWrite(slot);
                    break;
                default:
                    throw std::runtime_error("Wrong state");
            }
            break;
        case kPasswordRow: {
            // The card id, description and total space come from read-only rows of the same column
            // that Fill filled.
            const std::string cid = TextAt(column, kCidRow);
            const std::string password = TextAt(column, kPasswordRow);
            // Writing an empty text removes the card's password instead of storing one.
            if (password.empty()) {
                storage_->DeleteStoragePassword(cid);
            } else {
                storage_->AddStoragePassword(cid, TextAt(column, kDescriptionRow), password,
                                             IntegerAt(column, kTotalSpaceRow));
            }
            break;
        }
        default:
            // Writes to rows with no action just keep the new cell value and report success.
            break;
    }
    return kNoError;
}

int StorageTable::SetCell(int column, int row) {
    try {
        return Apply(column, row);
    } catch (...) {
        // The exception is logged at LOG_ERR before the error code is returned.
        LogStandardFailure(LOG_ERR);
        return kBadValue;
    }
}

StorageMibGroup::StorageMibGroup(const std::string& oid, std::shared_ptr<StorageManager> storage,
                                 std::shared_ptr<DeviceManager> device)
    : IMibGroup(oid), storage_(std::move(storage)) {
    Add<StorageTable>(oid + ".1", storage_, std::move(device));
    // These leaf suffixes are relative to the group's oid, while the table receives the full oid
    // plus ".1".
    slot_ = AddLeaf<long long>(".2.0", MibAccess::kReadWrite);
    description_ = AddLeaf<std::string>(".3.0", MibAccess::kReadWrite);
    passwordEnable_ = AddLeaf<long long>(".4.0", MibAccess::kReadWrite);
    // The lambda reads the three leaves only when the trigger fires, so it uses whatever was last
    // written to them.
    AddTriggerLeaf(".5.0",
                   [this] { storage_->FormatSlot(slot_->Value(), passwordEnable_->Value(), description_->Value()); });
}

}  // namespace vorn
