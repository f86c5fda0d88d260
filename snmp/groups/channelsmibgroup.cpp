/*
 * Builds the record channels table from the channel list the manager returns, and turns writes of
 * its switch, duration and importance rows into channel manager calls. Fill rebuilds the whole
 * table from one getValues reply, with one column per channel and one row per entry of kRows.
 * SetCell sends each write through Apply, which takes the channel id from row 0 of the same
 * column. The group puts this table at .1, the timers table at .2 and, at .3.0, a trigger leaf
 * that opens a new timer column.
 */
#include "snmp/groups/channelsmibgroup.h"

#include <functional>

#include "common/constants.h"

namespace vorn {

namespace {

// Must equal the number of entries in kRows, because Fill adds exactly this many rows and indexes
// kRows by row.
constexpr int kRowCount = 17;
constexpr int kIdRow = 0;
constexpr int kTimersEnableRow = 1;
constexpr int kMaxDurationRow = 3;
constexpr int kEnableRow = 4;
constexpr int kImportanceRow = 7;
constexpr int kRecordRow = 8;

// Says how one row is read: the key in the channel map, the access the cell gets, and whether a
// missing key shows as an empty text.
struct ChannelRow {
    const std::string* key;
    MibAccess access;
    bool emptyWhenMissing;
};

// Indexed by row number, and the row constants above name the writable rows. Rows marked true show
// an empty string when a channel lacks the key.
const ChannelRow kRows[kRowCount] = {
    {&kRecordChannelId, MibAccess::kReadOnly, false},
    {&kRecordChannelTimersEnable, MibAccess::kReadWrite, false},
    {&kRecordChannelTimeStart, MibAccess::kReadOnly, false},
    {&kMaxDuration, MibAccess::kReadWrite, false},
    {&kRecordChannelEnable, MibAccess::kReadWrite, false},
    {&kVideoSourceId, MibAccess::kReadOnly, true},
    {&kAudioSourceId, MibAccess::kReadOnly, true},
    {&kRecordImportance, MibAccess::kReadWrite, false},
    {&kRecordEnable, MibAccess::kReadWrite, false},
    {&kRecordChannelAcoustoLevel, MibAccess::kReadOnly, true},
    {&kRecordChannelMotionLevel, MibAccess::kReadOnly, true},
    {&kRecordChannelAudioLevel, MibAccess::kReadOnly, true},
    {&kRecordTimerState, MibAccess::kReadOnly, false},
    {&kRecordAudioActivityDetectorState, MibAccess::kReadOnly, false},
    {&kRecordVideoActivityDetectorState, MibAccess::kReadOnly, false},
    {&kRecordEnable, MibAccess::kReadOnly, false},
    {&kRecordState, MibAccess::kReadOnly, false},
};

}  // namespace

ChannelsTable::ChannelsTable(const std::string& oid, std::shared_ptr<ChannelsManager> manager)
    : IMibTable(oid), manager_(std::move(manager)) {}

void ChannelsTable::Fill() {
    // Clearing first means a shorter channel list leaves no stale columns behind.
    Clear();
    const MapVariant values = manager_->getValues(Variant());
    const VectorVariant& channels = values.at(kRecordChannelList).get<VectorVariant>();
    const int count = static_cast<int>(channels.size());
    for (int i = 0; i < count; ++i) add_col(MibAccess::kReadWrite);
    for (int row = 0; row < kRowCount; ++row) add_row();
    for (int i = 0; i < count; ++i) {
        const MapVariant& channel = channels[i].get<MapVariant>();
        for (int row = 0; row < kRowCount; ++row) {
            const ChannelRow& spec = kRows[row];
            const auto found = channel.find(*spec.key);
            // Only rows marked emptyWhenMissing allow an absent key. Every other row goes through
            // at(), so its key must be in each channel map.
            const Variant& value = (found == channel.end() && spec.emptyWhenMissing) ? Variant(std::string())
                                                                                      : channel.at(*spec.key);
            GetCell(i, row)->set_value_and_access(value, row, spec.access);
        }
    }
}

namespace {

// A switch row: 1 runs `on`, 0 runs `off`, anything else is refused unsent.
int Switch(long long value, const std::function<void()>& on, const std::function<void()>& off) {
    // Example: 1 written to the enable row calls EnableChannel(id) and 0 calls DisableChannel(id).
    // A 2 returns kBadValue and calls neither.
    if (value == 1) {
        on();
    } else if (value == 0) {
        off();
    } else {
        return kBadValue;
    }
    return kNoError;
}

}  // namespace

int ChannelsTable::Apply(int column, int row) {
    // The id comes from the same column, so a write needs no separate key.
    const long long id = IntegerAt(column, kIdRow);
    const long long value = IntegerAt(column, row);
    switch (row) {
        case kTimersEnableRow:
            return Switch(value, [&] { manager_->SetTimersEnable(id, 1); }, [&] { manager_->SetTimersEnable(id, 0); });
        case kMaxDurationRow:
        // Duration and importance are sent together, so a write of either sends both current
        // values of the column. For example, writing 600 to row 3 sends (id, 600, the value in row
        // 7).
        case kImportanceRow:
            manager_->SetConfiguration(id, IntegerAt(column, kMaxDurationRow), IntegerAt(column, kImportanceRow));
            return kNoError;
        case kEnableRow:
            return Switch(value, [&] { manager_->EnableChannel(id); }, [&] { manager_->DisableChannel(id); });
        case kRecordRow:
            return Switch(value, [&] { manager_->StartChannel(id); }, [&] { manager_->StopChannel(id); });
        // Read-only rows and any unlisted row are accepted without sending anything.
        default:
            return kNoError;
    }
}

int ChannelsTable::SetCell(int column, int row) {
    // Anything thrown by a cell read or a manager call becomes a refused-write status instead of
    // leaving SetCell.
    try {
        return Apply(column, row);
    } catch (...) {
        return RefusedWriteStatus();
    }
}

ChannelsMibGroup::ChannelsMibGroup(const std::string& oid, std::shared_ptr<ChannelsManager> manager,
                                   std::chrono::steady_clock::duration editTimeout)
    : IMibGroup(oid), manager_(std::move(manager)) {
    Add<ChannelsTable>(oid + ".1", manager_);
    timers_ = Add<TimersTable>(oid + ".2", manager_, editTimeout);
    // The trigger opens a new column in the timers table kept in timers_.
    AddTriggerLeaf(".3.0", [this] { timers_->OpenNewRow(); });
}

}  // namespace vorn
