#pragma once
// The enterprise tables. A table lays its manager's list out transposed: one
// column per item (sub-identifier = position + 1) and one row per field
// (sub-identifier = field + 1), so that a walk lists one item after the
// other; the value of item i, field k stands at <table>.(i+1).(k+1). A
// table is rebuilt from its manager by Fill, and a written cell reaches the
// table's SetCell.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "snmp/mib/imanager.h"
#include "snmp/mib/mibentry.h"

namespace vorn {

class IManager;

// One cell of a table.
class ChangableMibLeaf {
public:
    ChangableMibLeaf(int column, MibAccess access);

    // The cell's value from a reply value (MibValue::FromVariant), noting the
    // row it stands in.
    void set_value(const Variant& value, int row);
    void set_value_and_access(const Variant& value, int row, MibAccess access);
    // A value written by a station or set by the table itself.
    void SetValue(MibValue value) { value_ = std::move(value); }
    // The cell never shows its value (a password): reads give "".
    void Hide() { hidden_ = true; }

    const MibValue& Value() const { return value_; }
    // The text commands are built from: raw bytes, or the decimal integer.
    std::string Text() const { return value_.Text(); }
    // The value a station reads.
    MibValue Shown() const { return hidden_ ? MibValue::Octets({}) : value_; }
    MibAccess Access() const { return access_; }
    int Column() const { return column_; }
    int Row() const { return row_; }

private:
    int column_;
    int row_ = 0;
    MibAccess access_;
    MibValue value_;
    bool hidden_ = false;
};

class IMibTable : public MibEntry {
public:
    explicit IMibTable(const std::string& oid);

    // Applies a written cell (0-based column and row); an SNMP status.
    virtual int SetCell(int column, int row) = 0;
    // The cell, or null when there is none.
    ChangableMibLeaf* GetCell(int column, int row);
    // A cell's text (see ChangableMibLeaf::Text), and the integer it reads as
    // (ParseInteger); std::out_of_range when there is no such cell.
    std::string TextAt(int column, int row);
    long long IntegerAt(int column, int row) { return ParseInteger(TextAt(column, row)); }
    // Removes every column and row.
    void Clear();
    const char* GetOidText() const { return oidText_.c_str(); }
    // Clear, then rebuild columns, rows and values from the manager.
    virtual void Fill() = 0;
    virtual std::shared_ptr<IManager> GetManager() = 0;
    // Refills the table when its manager has expired, or when the table itself
    // was built more than 5 s ago (tables sharing a manager thus never show
    // each other's stale or missing fill); a failure is logged and the table
    // keeps what the fill built so far.
    virtual void update();

    // Building blocks of Fill: a column of the given access (index = the
    // number of columns so far) and a row; every column has a cell in every row.
    void add_col(MibAccess access);
    void add_row();
    int ColumnCount() const { return static_cast<int>(columns_.size()); }
    int RowCount() const { return rows_; }

    bool Writable() const override { return true; }
    void BeginRequest(PduId pdu) override;
    std::optional<MibValue> Get(const Oid& instance) override;
    std::optional<std::pair<Oid, MibValue>> GetNext(const Oid& after, bool inclusive) override;
    int CheckWrite(const Oid& instance, const MibValue& value) override;
    void Write(std::vector<MibWrite>& writes) override;

protected:
    // Fill, with a failure logged.
    void Refill();
    // Tables whose every write to a column sends the whole column answer true:
    // the cells written by one PDU are stored first and SetCell runs once per
    // column.
    virtual bool AppliesColumnOnce() const { return false; }

private:
    using CellKey = std::pair<int, int>;  // (column, row), 0-based
    static std::optional<CellKey> KeyOf(const Oid& instance);
    void ApplyEachCell(std::vector<MibWrite>& writes);
    void ApplyEachColumn(std::vector<MibWrite>& writes);

    std::string oidText_;
    std::vector<MibAccess> columns_;
    int rows_ = 0;
    std::map<CellKey, ChangableMibLeaf> cells_;
    std::optional<PduId> lastPdu_;
    RefreshClock filled_;  // when Fill last succeeded
};

// The open edit of an editable table (users, timers, routes): cells written
// but not saved yet and a column opened for a new item. While it is open the
// table is not refilled, so the written values stay; an edit left alone for
// longer than its time-out is dropped, so one abandoned write cannot freeze
// the table for every station.
class PendingEdit {
public:
    explicit PendingEdit(std::chrono::steady_clock::duration timeout) : timeout_(timeout) {}

    bool editing = false;    // a cell other than the action cell was written
    bool adding = false;     // a column for a new item is open
    int pendingColumn = -1;  // that column's index

    bool Open() const { return editing || adding; }
    // A write to the table: the edit stays open for another time-out.
    void Touch() { touched_ = std::chrono::steady_clock::now(); }
    // Closes the edit (saved, cancelled or abandoned).
    void Close();
    // True, closing the edit, when it was open but left alone too long.
    bool Abandoned();

private:
    std::chrono::steady_clock::duration timeout_;
    std::chrono::steady_clock::time_point touched_ = std::chrono::steady_clock::now();
};

}  // namespace vorn
