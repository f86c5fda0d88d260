#pragma once
// The agent's login session at helmd. The agent has no credentials of its
// own: it logs in when a management station writes a login through the
// authorization group, and every command then carries that session. A
// session nobody has used for the idle time-out is logged out.
//
// helmd keeps one session per user, shared by HTTP and SNMP: a login of the
// same user elsewhere (or a restart that forgets it) ends the agent's
// session behind its back. The agent then counts as having lost it until a
// station logs in again or out.

#include <chrono>
#include <memory>
#include <string>

#include "snmp/mib/mibentry.h"

namespace vorn {

class DBusSafeConnection;

// What a request that needs helmd fails with while the session is lost.
class SessionLost : public RequestFailed {
public:
    SessionLost() : RequestFailed("the session at helmd is lost") {}
};

class SessionManager {
public:
    // An idle time-out of zero keeps a session until it is logged out.
    SessionManager(std::shared_ptr<DBusSafeConnection> connection, std::chrono::seconds idleTimeout);

    // Logs in anew (the previous session is dropped, not logged out); true
    // on success. A failure is logged (LOGIN) and leaves the agent logged out.
    bool Login(const std::string& login, const std::string& password);
    // Sends "logout" with the current session; the agent is logged out
    // whatever helmd answers. True when helmd accepted it.
    bool Logout();
    // The session for the next command ("" when logged out); this use keeps
    // the session alive.
    std::string GetSession();
    bool LoggedIn();

    // helmd refused a command sent with `session` as not logged in, which it
    // also answers for a command the user has no right to. A command every
    // account may run tells the two apart: when helmd no longer knows the
    // session either, the session is lost, and that is logged once.
    void CheckRefusal(const std::string& session);
    // SessionLost while the session is lost: from the refusal found by
    // CheckRefusal until the next login or logout.
    void ThrowIfLost() const;

private:
    // Logs out a session that was left idle too long; one that helmd no
    // longer knows counts as lost instead.
    void ExpireIdle();

    std::shared_ptr<DBusSafeConnection> connection_;
    std::chrono::seconds idleTimeout_;
    std::string login_;  // whose session it is, for the log
    std::string session_;
    bool loggedIn_ = false;
    bool lost_ = false;
    std::chrono::steady_clock::time_point lastUse_;
};

}  // namespace vorn
