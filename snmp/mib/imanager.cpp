#include "snmp/mib/imanager.h"

#include "common/constants.h"
#include "snmp/dbussafeconnection.h"
#include "snmp/sessionmanager.h"

namespace vorn {

SessionCommands::SessionCommands(std::shared_ptr<DBusSafeConnection> connection,
                                 std::shared_ptr<SessionManager> session)
    : connection_(std::move(connection)), session_(std::move(session)) {}

MapVariant SessionCommands::Send(const std::string& act) const {
    return connection_->sendDBusMessage(act, session_->GetSession());
}

MapVariant SessionCommands::Send(const std::string& act, MapVariant request) const {
    request[kAct] = act;
    return SendRequest(std::move(request));
}

MapVariant SessionCommands::SendRequest(MapVariant request) const {
    request[kSession] = session_->GetSession();
    return connection_->sendDBusMessage(request);
}

IManager::IManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session)
    : commands_(std::move(connection), std::move(session)) {}

VectorVariant CollectTagged(const MapVariant& values, const std::string& listKey, const std::string& idKey,
                            const std::function<VectorVariant(const Variant& id)>& fetch) {
    VectorVariant collected;
    if (values.find(listKey) == values.end()) return collected;
    for (const Variant& item : ListAt(values, listKey)) {
        const Variant id = item.get<MapVariant>().at(idKey);
        for (const Variant& entry : fetch(id)) {
            MapVariant tagged = entry.get<MapVariant>();
            tagged[idKey] = id;
            collected.push_back(std::move(tagged));
        }
    }
    return collected;
}

const VectorVariant& ListAt(const MapVariant& reply, const std::string& key) {
    static const Variant kMissing;
    const auto found = reply.find(key);
    return (found == reply.end() ? kMissing : found->second).get<VectorVariant>();
}

}  // namespace vorn
