/*
 * Exposes the device time, time zone, NTP switch and NTP server as four writable leaves. All four
 * setters go through ApplyTime, which gathers the four values and sends them in one SetTime call.
 * The written scalar comes from its own leaf, and the other three are read fresh from the manager.
 * When the time itself was not written, the time read is advanced by CurrentTime to cover the
 * reads made in between.
 */
#include "snmp/groups/datetimemibgroup.h"

#include <cmath>

#include "common/constants.h"

namespace vorn {

namespace {
// Tells ApplyTime which leaf was written; each setter passes its own value.
enum Written { kWroteTime = 0, kWroteTimezone = 1, kWroteNtpEnable = 2, kWroteNtpServer = 3 };
}  // namespace

DateTimeMibGroup::DateTimeMibGroup(const std::string& oid, std::shared_ptr<DateTimeManager> manager)
    : IMibGroup(oid), manager_(std::move(manager)) {
    time_ = AddLeaf<long long>(
        ".1.0", MibAccess::kReadWrite, [this] { return manager_->GetTime(); },
        [this](const long long&) { ApplyTime(kWroteTime); });
    timezone_ = AddLeaf<std::string>(
        ".2.0", MibAccess::kReadWrite, [this] { return manager_->GetTimeInfo(kTimezone).get<std::string>(); },
        [this](const std::string&) { ApplyTime(kWroteTimezone); });
    ntpEnable_ = AddLeaf<long long>(
        ".3.0", MibAccess::kReadWrite, [this] { return manager_->GetTimeInfo(kNtpEnable).get<long long>(); },
        [this](const long long&) { ApplyTime(kWroteNtpEnable); });
    ntpServer_ = AddLeaf<std::string>(
        ".4.0", MibAccess::kReadWrite, [this] { return manager_->GetTimeInfo(kNtpServer).get<std::string>(); },
        [this](const std::string&) { ApplyTime(kWroteNtpServer); });
}

long long DateTimeMibGroup::CurrentTime(long long readTime, std::chrono::steady_clock::duration sinceRead) {
    // The reply leaves out the part of the second already gone: count it as
    // one more second rather than set the clock back by it.
    const double passed = std::chrono::duration<double>(sinceRead).count();
    // Example: a read of 1000 with 2.4 s since the request gives 1000 + 2 + 1 = 1003, and 0.3 s
    // gives 1001.
    return readTime + static_cast<long long>(std::floor(passed)) + 1;
}

void DateTimeMibGroup::ApplyTime(int written) {
    long long unixTime = time_->Value();
    // Used only when the time was not written; otherwise it stays at the epoch.
    std::chrono::steady_clock::time_point asked{};
    if (written != kWroteTime) {
        asked = std::chrono::steady_clock::now();
        unixTime = manager_->GetTime();
    }
    const std::string timezone =
        written == kWroteTimezone ? timezone_->Value() : manager_->GetTimeInfo(kTimezone).get<std::string>();
    const long long ntpEnable =
        written == kWroteNtpEnable ? ntpEnable_->Value() : manager_->GetTimeInfo(kNtpEnable).get<long long>();
    const std::string ntpServer =
        written == kWroteNtpServer ? ntpServer_->Value() : manager_->GetTimeInfo(kNtpServer).get<std::string>();
    // The elapsed time is measured after the other three reads, so the time those reads took is
    // added too.
    if (written != kWroteTime) unixTime = CurrentTime(unixTime, std::chrono::steady_clock::now() - asked);
    manager_->SetTime(unixTime, ntpEnable, timezone, ntpServer);
}

}  // namespace vorn
