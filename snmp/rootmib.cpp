/*
 * Builds the enterprise MIB's groups, each registered under the enterprise OID plus its group
 * number 1 to 9. Members are built in declaration order, so device_ exists before storage_ and
 * deviceGroup_ take it. The constructor then makes every entry of every group except the
 * authorization group fail while the session is lost. Entries gathers all entries for registration
 * with the engine.
 */
#include "snmp/rootmib.h"

#include <string>

#include "snmp/dbussafeconnection.h"
#include "snmp/sessionmanager.h"

namespace vorn {

namespace {
// For example, GroupOid(3) gives "1.3.6.1.4.1.32473.7.3", the users group.
std::string GroupOid(int group) { return std::string(RootMib::kEnterpriseOid) + "." + std::to_string(group); }
}  // namespace

RootMib::RootMib(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session,
                 std::chrono::steady_clock::duration editTimeout)
    : session_(session),
      device_(std::make_shared<DeviceManager>(connection, session)),
      network_(GroupOid(1), std::make_shared<NetworkManager>(connection, session), editTimeout),
      storage_(GroupOid(2), std::make_shared<StorageManager>(connection, session), device_),
      users_(GroupOid(3), std::make_shared<UsersManager>(connection, session), editTimeout),
      authorization_(GroupOid(4), session),
      dateTime_(GroupOid(5), std::make_shared<DateTimeManager>(connection, session)),
      video_(GroupOid(6), std::make_shared<VideoFormatManager>(connection, session),
             std::make_shared<VideoSourcesManager>(connection, session)),
      audio_(GroupOid(7), std::make_shared<AudioFormatManager>(connection, session),
             std::make_shared<AudioSourcesManager>(connection, session)),
      channels_(GroupOid(8), std::make_shared<ChannelsManager>(connection, session), editTimeout),
      deviceGroup_(GroupOid(9), device_) {
    // authorization_ is left out so a station can still log in while the session is lost. The
    // lambda holds its own copy of the shared pointer, so the session manager lives as long as any
    // entry that checks it.
    for (const IMibGroup* group : std::initializer_list<const IMibGroup*>{
             &network_, &deviceGroup_, &dateTime_, &storage_, &users_, &video_, &audio_, &channels_}) {
        for (MibEntry* entry : group->Entries()) entry->SetPrecondition([session] { session->ThrowIfLost(); });
    }
}

std::vector<MibEntry*> RootMib::Entries() const {
    std::vector<MibEntry*> entries;
    // The authorization group's entries come first, then the others in the constructor's order.
    for (const IMibGroup* group : std::initializer_list<const IMibGroup*>{
             &authorization_, &network_, &deviceGroup_, &dateTime_, &storage_, &users_, &video_, &audio_, &channels_}) {
        const auto more = group->Entries();
        entries.insert(entries.end(), more.begin(), more.end());
    }
    return entries;
}

}  // namespace vorn
