/*
 * Wraps the time requests in its own SessionCommands without caching, so every call makes a fresh
 * request.
 */
#include "snmp/managers/datetimemanager.h"

#include <limits>

#include "common/constants.h"

namespace vorn {

DateTimeManager::DateTimeManager(std::shared_ptr<DBusSafeConnection> connection,
                                 std::shared_ptr<SessionManager> session)
    : commands_(std::move(connection), std::move(session)) {}

long long DateTimeManager::GetTime() {
    // The time is read with GetInt64Field, bounded from 0 to the largest long long, with this
    // message for a bad answer.
    return GetInt64Field(kUnixTime, commands_.Send("get_time"), 0, std::numeric_limits<long long>::max(),
                         "No time in answer.");
}

Variant DateTimeManager::GetTimeInfo(const std::string& key) {
    // Each call fetches the whole info reply and picks one key; at() throws if the key is absent.
    const MapVariant reply = commands_.Send("get_time_info");
    const Variant& value = reply.at(key);
    // Only the NTP flag is returned as an integer; every other key is read as text.
    if (key == kNtpEnable) return value.get<long long>();
    return value.get<std::string>();
}

void DateTimeManager::SetTime(long long unixTime, long long ntpEnable, const std::string& timezone,
                              const std::string& ntpServer) {
    // All four fields are always sent together, so callers must pass the current values of the
    // ones they are not changing.
    commands_.Send("set_time", MapVariant{{kUnixTime, unixTime},
                                          {kNtpEnable, ntpEnable},
                                          {kTimezone, timezone},
                                          {kNtpServer, ntpServer}});
}

}  // namespace vorn
