/*
 * Carries every manager command to helmd with the session held by SessionManager, and supplies two
 * helpers for reading list replies. Send and SendRequest read the session once and put it into the
 * request. They pass the send through CheckingSession, which lets SessionManager inspect a refusal
 * for that exact session before the exception continues to the caller. IManager only owns a
 * SessionCommands built from the shared connection and session objects.
 */
#include "snmp/mib/imanager.h"

#include "common/constants.h"
#include "snmp/dbussafeconnection.h"
#include "snmp/sessionmanager.h"

namespace vorn {

SessionCommands::SessionCommands(std::shared_ptr<DBusSafeConnection> connection,
                                 std::shared_ptr<SessionManager> session)
    : connection_(std::move(connection)), session_(std::move(session)) {}

MapVariant SessionCommands::Send(const std::string& act) const {
    // The session string is read once, so the same string is both sent and, on refusal, checked.
    const std::string session = session_->GetSession();
    return CheckingSession(session, [&] { return connection_->sendDBusMessage(act, session); });
}

MapVariant SessionCommands::Send(const std::string& act, MapVariant request) const {
    // Setting act before SendRequest overwrites any "act" the caller put in the map, as
    // SendRequest then does with "session".
    request[kAct] = act;
    return SendRequest(std::move(request));
}

MapVariant SessionCommands::SendRequest(MapVariant request) const {
    const std::string session = session_->GetSession();
    request[kSession] = session;
    return CheckingSession(session, [&] { return connection_->sendDBusMessage(request); });
}

MapVariant SessionCommands::CheckingSession(const std::string& session, const std::function<MapVariant()>& send) const {
    try {
        return send();
    } catch (const SessionRefusal&) {
        session_->CheckRefusal(session);
        // The bare throw rethrows the original SessionRefusal after the check, so callers still
        // see the failure.
        throw;
    }
}

IManager::IManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session)
    : commands_(std::move(connection), std::move(session)) {}

VectorVariant CollectTagged(const MapVariant& values, const std::string& listKey, const std::string& idKey,
                            const std::function<VectorVariant(const Variant& id)>& fetch) {
    VectorVariant collected;
    // A missing list key gives an empty result, unlike ListAt, which fails; a key holding
    // something other than a list still fails inside ListAt.
    if (values.find(listKey) == values.end()) return collected;
    for (const Variant& item : ListAt(values, listKey)) {
        // Each item must be a map holding idKey. For example, channels 1 and 2 whose fetch returns
        // three and two timers give five entries, the first three tagged 1.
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
    // kMissing is a default Variant, so get<VectorVariant> fails on it just as on a key holding
    // another type. The returned reference points into reply, so reply must outlive its use.
    static const Variant kMissing;
    const auto found = reply.find(key);
    return (found == reply.end() ? kMissing : found->second).get<VectorVariant>();
}

}  // namespace vorn
