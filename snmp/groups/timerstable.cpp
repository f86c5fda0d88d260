/*
 * Lists every channel's recording timers as table columns and lets a station add or delete timers
 * through the status row handled by ItemListTable. Fill rebuilds the table from GetAllTimers. It
 * makes the cells of existing timers read-only except their status. While edit_.adding is set, it
 * appends one writable column for a new timer and records that column's index in
 * edit_.pendingColumn. BuildTimer turns a column's cells back into an "add_timer" request, and
 * AddItem and DeleteItem are the hooks the base class calls.
 */
#include "snmp/groups/timerstable.h"

#include "common/constants.h"

namespace vorn {

namespace {

// The day rows run from 6 to 12 (kFirstDayRow + 6), which leaves 13 for the status row.
constexpr int kRowCount = 14;
constexpr int kIdRow = 0;
constexpr int kChannelRow = 1;
constexpr int kStartRow = 2;
constexpr int kDurationRow = 3;
constexpr int kRepeatRow = 4;
constexpr int kStopRow = 5;
constexpr int kFirstDayRow = 6;
constexpr int kStatusRow = 13;

// Monday to Sunday, in the order of rows 6 to 12.
const std::string* const kDays[] = {&kMonday, &kTuesday, &kWednesday, &kThursday, &kFriday, &kSaturday, &kSunday};

}  // namespace

TimersTable::TimersTable(const std::string& oid, std::shared_ptr<ChannelsManager> manager,
                         std::chrono::steady_clock::duration editTimeout)
    : ItemListTable(oid, kStatusRow, editTimeout), manager_(std::move(manager)) {}

void TimersTable::Fill() {
    Clear();
    const VectorVariant timers = manager_->GetAllTimers();
    const int count = static_cast<int>(timers.size());
    for (int i = 0; i < count; ++i) add_col(MibAccess::kReadWrite);
    // The new-timer column comes after the existing ones, so its index equals count.
    if (edit_.adding) add_col(MibAccess::kReadWrite);
    if (count == 0 && !edit_.adding) return;
    for (int row = 0; row < kRowCount; ++row) add_row();

    for (int i = 0; i < count; ++i) {
        const MapVariant& timer = timers[i].get<MapVariant>();
        // Indexed by row number 0 to 4, so the order must follow kIdRow to kRepeatRow; at() throws
        // if a timer lacks any of these keys.
        const std::string* required[] = {&kTimerId, &kRecordChannelId, &kStartTimestamp, &kTimerDuration, &kTimerRepeat};
        for (int row = kIdRow; row <= kRepeatRow; ++row) {
            GetCell(i, row)->set_value_and_access(timer.at(*required[row]), row, MibAccess::kReadOnly);
        }
        const auto stop = timer.find(kStopTimestamp);
        // A timer without a stop key shows 0.
        GetCell(i, kStopRow)->set_value_and_access(stop == timer.end() ? Variant(0LL) : stop->second, kStopRow,
                                                   MibAccess::kReadOnly);
        for (int day = 0; day < 7; ++day) {
            const auto found = timer.find(*kDays[day]);
            GetCell(i, kFirstDayRow + day)
                ->set_value_and_access(found == timer.end() ? Variant(std::string()) : found->second,
                                       kFirstDayRow + day, MibAccess::kReadOnly);
        }
        // Existing timers show status 0 until a station writes it.
        GetCell(i, kStatusRow)->set_value_and_access(0LL, kStatusRow, MibAccess::kReadWrite);
    }

    if (edit_.adding) {
        edit_.pendingColumn = count;
        // A new timer has no id yet, so its column shows -1.
        GetCell(count, kIdRow)->set_value_and_access(-1LL, kIdRow, MibAccess::kReadOnly);
        for (int row = kChannelRow; row <= kStatusRow; ++row) {
            GetCell(count, row)->set_value_and_access(0LL, row, MibAccess::kReadWrite);
        }
        // This overrides the 0 that the loop above gave the status cell, marking the column as the
        // open new timer.
        GetCell(count, kStatusRow)->set_value_and_access(1LL, kStatusRow, MibAccess::kReadWrite);
    }
}

MapVariant TimersTable::BuildTimer(int column) {
    const auto field = [&](int row) { return IntegerAt(column, row); };
    MapVariant timer{
        {kRecordChannelId, field(kChannelRow)},
        {kStartTimestamp, field(kStartRow)},
        {kTimerDuration, field(kDurationRow)},
    };
    const long long repeat = field(kRepeatRow);
    const long long stop = field(kStopRow);
    timer[kTimerRepeat] = repeat;
    // A stop of 0 leaves the key out of the request.
    if (stop != 0) timer[kStopTimestamp] = stop;
    // Days are sent only for repeating timers. For example, repeat 0 with stop 0 gives a map of
    // channel, start, duration and repeat only.
    if (repeat != 0) {
        for (int day = 0; day < 7; ++day) timer[*kDays[day]] = field(kFirstDayRow + day);
    }
    return timer;
}

void TimersTable::AddItem(int column) { manager_->AddTimer(BuildTimer(column)); }

void TimersTable::DeleteItem(int column) {
    manager_->DeleteTimer(IntegerAt(column, kIdRow));
}

}  // namespace vorn
