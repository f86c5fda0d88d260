#pragma once
// The date and time group's link to helmd: "get_time", "get_time_info" and
// "set_time". Nothing is cached.

#include <memory>
#include <string>

#include "snmp/mib/imanager.h"

namespace vorn {

class DateTimeManager {
public:
    DateTimeManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session);

    // The device's time in Unix seconds.
    long long GetTime();
    // "timezone" or "ntp_server" as a text, "ntp_enable" as an integer.
    Variant GetTimeInfo(const std::string& key);
    void SetTime(long long unixTime, long long ntpEnable, const std::string& timezone, const std::string& ntpServer);

private:
    SessionCommands commands_;
};

}  // namespace vorn
