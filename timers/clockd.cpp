#include "timers/clockd.h"

#include <syslog.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/database/config_database.h"
#include "common/database/database_lock.h"
#include "common/database/sql_text.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/paths.h"

namespace vorn {
namespace {

constexpr auto kPeriod = std::chrono::seconds(1);
// How long after the start of a wall second its pass runs.
constexpr auto kPassLead = std::chrono::milliseconds(20);
// After a stall (or a clock step) longer than this, passes resume at the
// current second instead of replaying every missed one.
constexpr UnixSeconds kMaxCatchUpSeconds = 5;
const std::string kZoneDirectory = "/usr/share/zoneinfo/";

// The rows of a multi-row read: the empty Variant (no rows) as none.
VectorVariant Rows(const Variant& result) {
    if (result.IsVector()) return result.get<VectorVariant>();
    if (result.IsMap()) return {result};
    return {};
}

UnixSeconds WallNow() { return static_cast<UnixSeconds>(::time(nullptr)); }

std::chrono::nanoseconds UntilNextWallSecond() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::nanoseconds(1000000000L - now.tv_nsec) + kPassLead;
}

// A zone name of the time zone database ("Europe/Berlin", "UTC"), nothing
// that could leave the zone directory.
bool IsZoneName(const std::string& zone) {
    if (zone.empty() || zone.front() == '/' || zone.find("..") != std::string::npos) return false;
    for (const char c : zone) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '/' || c == '_' || c == '-' || c == '+';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<Timer> LoadTimer(int64_t timerId) {
    const std::string where = WHERE;
    Variant row;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        row = database->GetCommand(kTimerList, {}, {WhereEqual(kTimerId, timerId)}, 1, kDatabaseTimeout);
    }
    const long long start = GetInt64Field(kStartTimestamp, row, 0, kMaxId, where);
    const long long duration = GetInt64Field(kTimerDuration, row, 0, kMaxId, where);
    const long long repeat = GetInt64Field(kTimerRepeat, row, 0, 1, where);
    const long long id = GetInt64Field(kTimerId, row, 0, kMaxId, where);
    if (repeat == 0) return std::make_unique<Timer>(id, start, duration);

    std::bitset<7> days;
    const std::string dayColumns[7] = {kSunday, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday};
    for (size_t day = 0; day < 7; ++day) days.set(day, GetInt64Field(dayColumns[day], row, 0, 1, where) == 1);
    std::optional<UnixSeconds> stop;
    try {
        stop = GetInt64Field(kStopTimestamp, row, 0, kMaxId, where);
    } catch (const FindException&) {
        // No readable end: the timer repeats for good.
    }
    return std::make_unique<RepeatTimer>(id, start, duration, stop, days);
}

void ApplyDeviceTimeZone() {
    std::string zone = "UTC";
    try {
        Variant row;
        {
            auto database = MakeLockDatabase(kConfigDatabasePath);
            row = database->GetCommand(kTimeConfig, {kTimezone}, {}, 1, kDatabaseTimeout);
        }
        zone = GetStringField(kTimezone, row, WHERE);
        if (!IsZoneName(zone) || !std::filesystem::is_regular_file(RootPath(kZoneDirectory + zone))) {
            ThrowError(SOURCE_TIMERS, ErrorDetails(ARGUMENT, kTimezone + " " + zone), WHERE);
        }
    } catch (...) {
        ExceptionHandler(true);
        zone = "UTC";
    }
    // The board's own zone database, not whatever the C library would pick.
    const std::string rule = ":" + RootPath(kZoneDirectory + zone);
    setenv("TZ", rule.c_str(), 1);
    tzset();
}

ClockDaemon::ClockDaemon() : BusModule(ModuleIdentity{kClockdModule, SOURCE_TIMERS}) {}

ClockDaemon::~ClockDaemon() {
    if (evaluator_.joinable()) {
        Stop();
        evaluator_.join();
    }
}

BusModule::SignalTable ClockDaemon::Signals() {
    return {{{kSignalInterface, kTimerUpdateMember}, [this](ReplyMessage& signal) { return UpdateTimer(signal); }}};
}

BusModule::MethodTable ClockDaemon::Methods() {
    return {{{kCommandInterface, kTimerUpdateMember},
             [this](ReplyMessage& call, BusMessage& reply) -> BusMessage& { return SwitchChannelTimers(call, reply); }}};
}

void ClockDaemon::Start() {
    ApplyDeviceTimeZone();
    {
        std::lock_guard<std::mutex> lock(listsMutex_);
        LoadAllChannels();
    }
    evaluator_ = StartThread("timers", [this] { EvaluateLoop(); });
}

void ClockDaemon::Finish() {
    if (evaluator_.joinable()) evaluator_.join();
}

void ClockDaemon::LoadAllChannels() {
    lists_.clear();
    Variant result;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        result = database->GetCommand(kRecordChannelList, {kRecordChannelId, kRecordChannelTimersEnable}, {}, 0,
                                      kDatabaseTimeout);
    }
    for (const Variant& row : Rows(result)) {
        try {
            const long long channel = GetInt64Field(kRecordChannelId, row, 0, kMaxId, WHERE);
            // A channel whose timers are switched off has no list: its timers
            // neither load nor fire until the method switches them on.
            if (GetInt64Field(kRecordChannelTimersEnable, row, 0, 1, WHERE) == 1) LoadChannel(channel);
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

void ClockDaemon::LoadChannel(int64_t channel) {
    if (lists_.count(channel) != 0) return;
    Variant result;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        result = database->GetCommand(kTimerList, {kTimerId}, {WhereEqual(kRecordChannelId, channel)}, 0,
                                      kDatabaseTimeout);
    }
    ChannelTimerList list;
    for (const Variant& row : Rows(result)) {
        try {
            list.Add(LoadTimer(GetInt64Field(kTimerId, row, 0, kMaxId, WHERE)));
        } catch (...) {
            ExceptionHandler(true);
        }
    }
    lists_.emplace(channel, std::move(list));
}

bool ClockDaemon::UpdateTimer(ReplyMessage& signal) {
    const std::string where = WHERE;
    const long long timerId = GetInt64Field(kTimerId, ReadVariant(signal), 0, kMaxId, where);
    std::lock_guard<std::mutex> lock(listsMutex_);
    for (auto& [channel, list] : lists_) {
        if (!list.Contains(timerId)) continue;
        // Only the end of the channel's last running timer ends its recording:
        // another active timer of the channel keeps it going.
        const bool wasRunning = list.AnyFlagged();
        list.Remove(timerId);
        if (wasRunning && !list.AnyFlagged()) SendTimerSignal(channel, TimerChange::kEnd);
        break;
    }
    Variant row;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        row = database->GetCommand(kTimerList, {kRecordChannelId}, {WhereEqual(kTimerId, timerId)}, 1,
                                   kDatabaseTimeout);
    }
    if (!row.IsMap()) return true;  // deleted
    // Any configured channel: a timer of a channel without a list (unknown,
    // or its timers switched off) is not added.
    const long long channel = GetInt64Field(kRecordChannelId, row, 0, kMaxId, where);
    const auto found = lists_.find(channel);
    if (found != lists_.end()) found->second.Add(LoadTimer(timerId));
    return true;
}

BusMessage& ClockDaemon::SwitchChannelTimers(ReplyMessage& call, BusMessage& reply) {
    const std::string where = WHERE;
    const Variant body = ReadVariant(call);
    const long long channel = GetInt64Field(kRecordChannelId, body, 0, kMaxId, where);
    const long long enable = GetInt64Field(kRecordChannelTimersEnable, body, 0, 1, where);
    {
        std::lock_guard<std::mutex> lock(listsMutex_);
        if (enable == 1) {
            LoadChannel(channel);
        } else {
            lists_.erase(channel);
            SendTimerSignal(channel, TimerChange::kEnd);
        }
    }
    AppendVariant(ErrorDetails(OK), reply);
    return reply;
}

void ClockDaemon::EvaluateLoop() {
    const std::shared_future<void> stop = StopFuture();
    lastEvaluated_ = WallNow() - 1;
    // Deadlines on the steady clock, one period apart: a slow pass does not
    // push the later ones back, and wall clock steps do not stretch a wait.
    // The first one falls just after a wall second begins, so each pass
    // judges a second that has just started.
    auto deadline = std::chrono::steady_clock::now() + UntilNextWallSecond();
    while (stop.wait_until(deadline) == std::future_status::timeout) {
        try {
            EvaluatePass();
        } catch (...) {
            ExceptionHandler(true);
        }
        deadline += kPeriod;
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline + kMaxCatchUpSeconds * kPeriod) deadline = now + UntilNextWallSecond();
    }
}

void ClockDaemon::EvaluatePass() {
    const UnixSeconds now = WallNow();
    // Every second since the last pass is evaluated once, so a late pass
    // skips none; after a long gap or a clock step only the current one.
    UnixSeconds first = lastEvaluated_ + 1;
    if (now < first || now - lastEvaluated_ > kMaxCatchUpSeconds) first = now;
    lastEvaluated_ = now;
    // The signals go out under the lock, so that a handler's "timer_stop"
    // and a pass's result for the same channel keep their order.
    std::lock_guard<std::mutex> lock(listsMutex_);
    for (UnixSeconds second = first; second <= now; ++second) {
        for (auto& [channel, list] : lists_) SendTimerSignal(channel, list.Evaluate(second));
    }
}

void ClockDaemon::SendTimerSignal(int64_t channel, TimerChange change) {
    if (change == TimerChange::kNone) return;
    const std::string& member = change == TimerChange::kBegin ? kTimerStartMember : kTimerStopMember;
    EmitSignal(kTimerInterface, member, MapVariant{{kRecordChannelId, static_cast<long long>(channel)}});
}

}  // namespace vorn
