#pragma once
// The device group's link to helmd (also used by the storage group for slot
// temperatures): device information (cached 5 s), indication, sensor,
// temperatures, and the description, serial, indication, default
// configuration and reboot commands.

#include <memory>
#include <string>

#include "snmp/mib/imanager.h"

namespace vorn {

class DeviceManager {
public:
    DeviceManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session);

    MapVariant SendCommand(const std::string& act);
    MapVariant SendRequest(MapVariant request);

    // The text under `key` of "get_info", asked at most every 5 s.
    std::string GetInfoField(const std::string& key);
    long long GetIndication();
    long long GetSensorState();
    long long GetSensorCount();
    // -1 is the board sensor, 0 to 2 the storage slots.
    long long GetTemperatureInstantly(long long slot);
    // "[<time>: <temperature>, ...]" of the temperatures logged in the period.
    std::string GetTemperaturePeriod(long long slot, long long start, long long stop);

    void SetInfo(const std::string& text);
    void SetSerial(const std::string& text);
    void SetIndication(long long value);
    void SetDefaultConfig();
    void Reboot();

private:
    SessionCommands commands_;
    MapVariant info_;
    RefreshClock infoRefresh_;
};

}  // namespace vorn
