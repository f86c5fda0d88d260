#pragma once
// The agent's login session at helmd. The agent has no credentials of its
// own: it logs in when a management station writes a login through the
// authorization group, and every command then carries that session. A
// session nobody has used for the idle time-out is logged out.

#include <chrono>
#include <memory>
#include <string>

namespace vorn {

class DBusSafeConnection;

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

private:
    // Logs out a session that was left idle too long.
    void ExpireIdle();

    std::shared_ptr<DBusSafeConnection> connection_;
    std::chrono::seconds idleTimeout_;
    std::string session_;
    bool loggedIn_ = false;
    std::chrono::steady_clock::time_point lastUse_;
};

}  // namespace vorn
