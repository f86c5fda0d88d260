#pragma once
// The device group (.7.9): description, version, title, model and serial
// number, indication, sensor, board temperature, the logged temperatures of
// a period (.10), the default configuration (.11.0) and reboot (.12.0).

#include <memory>
#include <string>

#include "snmp/managers/devicemanager.h"
#include "snmp/mib/imibgroup.h"

namespace vorn {

class DeviceMibGroup : public IMibGroup {
public:
    DeviceMibGroup(const std::string& oid, std::shared_ptr<DeviceManager> manager);

private:
    // The setter of a period bound: a text of digits only is kept, anything
    // else becomes "0".
    static void StoreBound(ControlledMibLeaf<std::string>* leaf, const std::string& text);

    std::shared_ptr<DeviceManager> manager_;
    ControlledMibLeaf<long long>* periodSlot_ = nullptr;
    ControlledMibLeaf<std::string>* periodStart_ = nullptr;
    ControlledMibLeaf<std::string>* periodStop_ = nullptr;
};

}  // namespace vorn
