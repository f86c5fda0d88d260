#pragma once
// The managers: each group's link to helmd. A manager sends the group's list
// and change commands with the agent's session and may cache the last
// answer for a few seconds.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/database/variant.h"

namespace vorn {

class DBusSafeConnection;
class SessionManager;

// Sends commands with the agent's current session: what every manager,
// with or without the IManager interface, does to reach helmd.
class SessionCommands {
public:
    SessionCommands(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session);

    // {"act": act, "session"} through DBusSafeConnection::sendDBusMessage.
    MapVariant Send(const std::string& act) const;
    // The request with "act" and "session" set (insert or replace).
    MapVariant Send(const std::string& act, MapVariant request) const;
    // The request with "session" set; its "act" is the caller's.
    MapVariant SendRequest(MapVariant request) const;

    const std::shared_ptr<DBusSafeConnection>& Connection() const { return connection_; }
    const std::shared_ptr<SessionManager>& Session() const { return session_; }

private:
    // send(); a refusal for the session has the session checked first.
    MapVariant CheckingSession(const std::string& session, const std::function<MapVariant()>& send) const;

    std::shared_ptr<DBusSafeConnection> connection_;
    std::shared_ptr<SessionManager> session_;
};

// When a cached answer was taken: it is fresh for 5 s, and a change command
// expires it at once.
class RefreshClock {
public:
    static constexpr std::chrono::seconds kLifetime{5};

    void Touch() { refreshed_ = std::chrono::steady_clock::now(); }
    void Expire() { refreshed_ = std::chrono::steady_clock::time_point::min(); }
    bool IsExpired() const { return std::chrono::steady_clock::now() > refreshed_ + kLifetime; }

private:
    std::chrono::steady_clock::time_point refreshed_ = std::chrono::steady_clock::time_point::min();
};

class IManager {
public:
    IManager(std::shared_ptr<DBusSafeConnection> connection, std::shared_ptr<SessionManager> session);
    virtual ~IManager() = default;
    IManager(const IManager&) = delete;
    IManager& operator=(const IManager&) = delete;

    // The group's list command; the whole reply map. The argument is unused.
    virtual MapVariant getValues(const Variant& unused) = 0;
    // The group's change command with the given map.
    virtual void changeValue(const MapVariant& values) = 0;
    // True when the tables of the manager should be refilled.
    virtual bool IsExpired() = 0;

protected:
    const SessionCommands& Commands() const { return commands_; }

private:
    SessionCommands commands_;
};

// For each item of the list under `listKey`, the entries `fetch` returns
// for the item's `idKey` value, each with `idKey` set to that value: the
// timers of every channel, the routes of every interface. Nothing when the
// list is missing.
VectorVariant CollectTagged(const MapVariant& values, const std::string& listKey, const std::string& idKey,
                            const std::function<VectorVariant(const Variant& id)>& fetch);

// The list under `key` of a reply; the variant's bad-access error when the
// key is missing or holds something else.
const VectorVariant& ListAt(const MapVariant& reply, const std::string& key);

}  // namespace vorn
