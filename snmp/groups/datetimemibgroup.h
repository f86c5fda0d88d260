#pragma once
// The date and time group (.7.5): the device's time (.1.0), time zone (.2.0),
// NTP use (.3.0) and NTP server (.4.0). A write of any of them sends one
// "set_time" with all four.

#include <chrono>
#include <memory>
#include <string>

#include "snmp/managers/datetimemanager.h"
#include "snmp/mib/imibgroup.h"

namespace vorn {

class DateTimeMibGroup : public IMibGroup {
public:
    DateTimeMibGroup(const std::string& oid, std::shared_ptr<DateTimeManager> manager);

    // The setters' body: the written scalar (0 to 3) with its new value, the
    // other three as helmd has them now.
    void ApplyTime(int written);

    // The time to send back when the time itself was not written: the time
    // read (whole seconds) plus the time that passed since it was asked for,
    // so that the clock is not set back by the time the write took.
    static long long CurrentTime(long long readTime, std::chrono::steady_clock::duration sinceRead);

private:
    std::shared_ptr<DateTimeManager> manager_;
    ControlledMibLeaf<long long>* time_;
    ControlledMibLeaf<std::string>* timezone_;
    ControlledMibLeaf<long long>* ntpEnable_;
    ControlledMibLeaf<std::string>* ntpServer_;
};

}  // namespace vorn
