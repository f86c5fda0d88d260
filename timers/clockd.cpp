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
const std::string kZoneDirectory = "/usr/share/zoneinfo/";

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

ClockDaemon::ClockDaemon()
    : BusModule(ModuleIdentity{kClockdModule, SOURCE_TIMERS}),
      lists_(clock_, [this](int64_t channel, TimerChange change) { SendTimerSignal(channel, change); }) {}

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
    lists_.LoadAll();
    evaluator_ = StartThread("timers", [this] { EvaluateLoop(); });
}

void ClockDaemon::Finish() {
    if (evaluator_.joinable()) evaluator_.join();
}

bool ClockDaemon::UpdateTimer(ReplyMessage& signal) {
    lists_.UpdateTimer(GetInt64Field(kTimerId, ReadVariant(signal), 0, kMaxId, WHERE));
    return true;
}

BusMessage& ClockDaemon::SwitchChannelTimers(ReplyMessage& call, BusMessage& reply) {
    const std::string where = WHERE;
    const Variant body = ReadVariant(call);
    const long long channel = GetInt64Field(kRecordChannelId, body, 0, kMaxId, where);
    const long long enable = GetInt64Field(kRecordChannelTimersEnable, body, 0, 1, where);
    lists_.SwitchChannel(channel, enable == 1);
    AppendVariant(ErrorDetails(OK), reply);
    return reply;
}

void ClockDaemon::EvaluateLoop() {
    const std::shared_future<void> stop = StopFuture();
    lists_.StartPasses();
    // Deadlines on the steady clock, one period apart: a slow pass does not
    // push the later ones back, and wall clock steps do not stretch a wait.
    // The first one falls just after a wall second begins, so each pass
    // judges a second that has just started.
    auto deadline = std::chrono::steady_clock::now() + UntilNextWallSecond();
    while (stop.wait_until(deadline) == std::future_status::timeout) {
        try {
            lists_.Pass();
        } catch (...) {
            ExceptionHandler(true);
        }
        deadline += kPeriod;
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline + TimerLists::kMaxCatchUpSeconds * kPeriod) deadline = now + UntilNextWallSecond();
    }
}

void ClockDaemon::SendTimerSignal(int64_t channel, TimerChange change) {
    const std::string& member = change == TimerChange::kBegin ? kTimerStartMember : kTimerStopMember;
    EmitSignal(kTimerInterface, member, MapVariant{{kRecordChannelId, static_cast<long long>(channel)}});
}

}  // namespace vorn
