#pragma once
// The enterprise MIB under 1.3.6.1.4.1.32473.7: its nine groups with their
// managers. The device manager is shared by the storage and device groups.
// Every group but the authorization group shows values of helmd: it answers
// genErr while the session is lost, instead of the zeros and empty texts of
// refused commands; a station logs in again through the authorization group.

#include <chrono>
#include <memory>
#include <vector>

#include "snmp/groups/authorizationmibgroup.h"
#include "snmp/groups/channelsmibgroup.h"
#include "snmp/groups/datetimemibgroup.h"
#include "snmp/groups/devicemibgroup.h"
#include "snmp/groups/networkmibgroup.h"
#include "snmp/groups/sourcesmibgroups.h"
#include "snmp/groups/storagemibgroup.h"
#include "snmp/groups/usersmibgroup.h"

namespace vorn {

class DBusSafeConnection;
class SessionManager;

class RootMib {
public:
    static constexpr const char* kEnterpriseOid = "1.3.6.1.4.1.32473.7";

    RootMib(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session,
            std::chrono::steady_clock::duration editTimeout);

    // Every table and scalar, group by group in registration order.
    std::vector<MibEntry*> Entries() const;

private:
    std::shared_ptr<SessionManager> session_;
    std::shared_ptr<DeviceManager> device_;
    NetworkMibGroup network_;
    StorageMibGroup storage_;
    UsersMibGroup users_;
    AuthorizationMibGroup authorization_;
    DateTimeMibGroup dateTime_;
    VideoSourcesMibGroup video_;
    AudioSourcesMibGroup audio_;
    ChannelsMibGroup channels_;
    DeviceMibGroup deviceGroup_;
};

}  // namespace vorn
