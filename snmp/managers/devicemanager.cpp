/*
 * Sends device requests through its own SessionCommands and caches only the "get_info" reply, in
 * info_ guarded by infoRefresh_. The setters and the default-config command expire infoRefresh_,
 * so the next GetInfoField call asks again. Readings such as indication, sensors and temperatures
 * are fetched fresh on every call, and the storage table uses GetTemperatureInstantly for slot
 * cells.
 */
#include "snmp/managers/devicemanager.h"

#include "common/constants.h"

namespace vorn {

DeviceManager::DeviceManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session)
    : commands_(std::move(connection), std::move(session)) {}

MapVariant DeviceManager::SendCommand(const std::string& act) { return commands_.Send(act); }

MapVariant DeviceManager::SendRequest(MapVariant request) { return commands_.SendRequest(std::move(request)); }

std::string DeviceManager::GetInfoField(const std::string& key) {
    // Touched only after a successful send, so a failed request leaves the cache expired and the
    // next call retries.
    if (infoRefresh_.IsExpired()) {
        info_ = SendCommand("get_info");
        infoRefresh_.Touch();
    }
    return info_.at(key).get<std::string>();
}

long long DeviceManager::GetIndication() { return SendCommand("get_indication").at(kDeviceIndication).get<long long>(); }

long long DeviceManager::GetSensorState() { return SendCommand("get_sensor_state").at(kSensorState).get<long long>(); }

// This sends the same command as GetSensorState, so reading both the state and the count costs two
// requests.
long long DeviceManager::GetSensorCount() { return SendCommand("get_sensor_state").at(kSensorCount).get<long long>(); }

long long DeviceManager::GetTemperatureInstantly(long long slot) {
    // Requests that carry parameters go through SendRequest with the act inside the map, unlike
    // SendCommand, which sends the act alone.
    return SendRequest(MapVariant{{kAct, "get_temperature_instantly"}, {kStorageSlotId, slot}})
        .at(kTemperature)
        .get<long long>();
}

std::string DeviceManager::GetTemperaturePeriod(long long slot, long long start, long long stop) {
    const MapVariant reply = SendRequest(MapVariant{{kAct, "get_temperature_period"},
                                                    {kStorageSlotId, slot},
                                                    {kStartTimestamp, start},
                                                    {kStopTimestamp, stop}});
    // For example, samples (100, 40) and (160, 41) give "[100: 40, 160: 41, ]"; a reply without a
    // list gives "[]".
    std::string text = "[";
    const auto list = reply.find(kTemperatureList);
    if (list != reply.end()) {
        for (const Variant& entry : list->second.get<VectorVariant>()) {
            const MapVariant& sample = entry.get<MapVariant>();
            text += std::to_string(sample.at(kUnixTime).get<long long>()) + ": " +
                    std::to_string(sample.at(kTemperature).get<long long>()) + ", ";
        }
    }
    return text + "]";
}

void DeviceManager::SetInfo(const std::string& text) {
    SendRequest(MapVariant{{kAct, "set_info"}, {kDeviceDescription, text}});
    infoRefresh_.Expire();
}

void DeviceManager::SetSerial(const std::string& text) {
    SendRequest(MapVariant{{kAct, "set_serial"}, {kDeviceSerial, text}});
    infoRefresh_.Expire();
}

void DeviceManager::SetIndication(long long value) {
    SendRequest(MapVariant{{kAct, "set_indication"}, {kDeviceIndication, value}});
    // The info cache is expired here even though GetIndication reads the indication with its own
    // command.
    infoRefresh_.Expire();
}

void DeviceManager::SetDefaultConfig() {
    SendCommand("set_default_config");
    infoRefresh_.Expire();
}

// Reboot leaves the info cache untouched.
void DeviceManager::Reboot() { SendCommand("reboot"); }

}  // namespace vorn
