/*
 * Publishes the device information, indication, sensor and temperature leaves, plus two trigger
 * leaves for the default configuration and for reboot. It also offers a temperature-period query
 * built from three leaves stored locally. The slot, start and stop leaves have no getter into the
 * manager. A station writes them first and then reads .10.4.0, whose getter passes all three to
 * GetTemperaturePeriod.
 */
#include "snmp/groups/devicemibgroup.h"

#include "common/constants.h"

namespace vorn {

namespace {
// Used both for the instant board temperature at .9.0 and as the initial period slot.
constexpr long long kBoardSensor = -1;
}  // namespace

DeviceMibGroup::DeviceMibGroup(const std::string& oid, std::shared_ptr<DeviceManager> manager)
    : IMibGroup(oid), manager_(std::move(manager)) {
    // Makes a getter that reads one info field by its key.
    const auto info = [this](const std::string& key) { return [this, &key] { return manager_->GetInfoField(key); }; };
    AddLeaf<std::string>(".1.0", MibAccess::kReadWrite, info(kDeviceDescription),
                         [this](const std::string& text) { manager_->SetInfo(text); });
    AddLeaf<std::string>(".2.0", MibAccess::kReadOnly, info(kDeviceVersion));
    AddLeaf<std::string>(".3.0", MibAccess::kReadOnly, info(kDeviceTitle));
    AddLeaf<std::string>(".4.0", MibAccess::kReadOnly, info(kDeviceName));
    AddLeaf<std::string>(".5.0", MibAccess::kReadWrite, info(kDeviceSerial),
                         [this](const std::string& text) { manager_->SetSerial(text); });
    AddLeaf<long long>(
        ".6.0", MibAccess::kReadWrite, [this] { return manager_->GetIndication(); },
        [this](const long long& value) { manager_->SetIndication(value); });
    AddLeaf<long long>(".7.0", MibAccess::kReadOnly, [this] { return manager_->GetSensorState(); });
    AddLeaf<long long>(".8.0", MibAccess::kReadOnly, [this] { return manager_->GetSensorCount(); });
    AddLeaf<long long>(".9.0", MibAccess::kReadOnly, [this] { return manager_->GetTemperatureInstantly(kBoardSensor); });
    AddTriggerLeaf(".11.0", [this] { manager_->SetDefaultConfig(); });
    AddTriggerLeaf(".12.0", [this] { manager_->Reboot(); });

    // The slot has no getter or setter, so a write only stores the value in the agent and makes no
    // manager call.
    periodSlot_ = AddLeaf<long long>(".10.1.0", MibAccess::kReadWrite);
    periodStart_ = AddLeaf<std::string>(".10.2.0", MibAccess::kReadWrite, {},
                                        [this](const std::string& text) { StoreBound(periodStart_, text); });
    periodStop_ = AddLeaf<std::string>(".10.3.0", MibAccess::kReadWrite, {},
                                       [this](const std::string& text) { StoreBound(periodStop_, text); });
    // These defaults give a read of .10.4.0 three usable values even before any bound is written.
    periodSlot_->SetValue(kBoardSensor);
    periodStart_->SetValue("0");
    periodStop_->SetValue("0");
    AddLeaf<std::string>(".10.4.0", MibAccess::kReadOnly, [this] {
        // The bounds are kept as text and parsed again on every read.
        return manager_->GetTemperaturePeriod(periodSlot_->Value(), ParseInteger(periodStart_->Value()),
                                              ParseInteger(periodStop_->Value()));
    });
}

void DeviceMibGroup::StoreBound(ControlledMibLeaf<std::string>* leaf, const std::string& text) {
    // Example: "3600" is kept, while "36a0" or "-5" becomes "0". An empty text contains no
    // non-digit, so it is kept unchanged.
    leaf->SetValue(text.find_first_not_of(kDigits) == std::string::npos ? text : std::string("0"));
}

}  // namespace vorn
