#include "snmp/sessionmanager.h"

#include <syslog.h>

#include <exception>

#include "common/constants.h"
#include "common/errors.h"
#include "common/logging.h"
#include "snmp/dbussafeconnection.h"

namespace vorn {

SessionManager::SessionManager(std::shared_ptr<DBusSafeConnection> connection, std::chrono::seconds idleTimeout)
    : connection_(std::move(connection)), idleTimeout_(idleTimeout) {}

bool SessionManager::Login(const std::string& login, const std::string& password) {
    loggedIn_ = false;
    session_.clear();
    Variant reply;
    try {
        reply = connection_->Request(MapVariant{{kAct, "login"}, {kUserLogin, login}, {kUserPassword, password}});
        session_ = GetStringField(kSession, reply, "Wrong login.");
        loggedIn_ = true;
        lastUse_ = std::chrono::steady_clock::now();
        return true;
    } catch (const std::exception& error) {
        LogEvent(LOG_WARNING, SOURCE_SNMP, LOGIN, VariantToText(reply) + " " + error.what());
    } catch (...) {
        LogEvent(LOG_WARNING, SOURCE_SNMP, LOGIN, VariantToText(reply) + ": Login error");
    }
    session_.clear();
    return false;
}

bool SessionManager::Logout() {
    loggedIn_ = false;
    const std::string old = std::move(session_);
    session_.clear();
    try {
        connection_->sendDBusMessage("logout", old);
        return true;
    } catch (const std::exception& error) {
        LogEvent(LOG_WARNING, SOURCE_SNMP, LOGIN, std::string(" ") + error.what());
    } catch (...) {
        LogEvent(LOG_WARNING, SOURCE_SNMP, LOGIN, ": Login error");
    }
    return false;
}

void SessionManager::ExpireIdle() {
    if (!loggedIn_ || idleTimeout_.count() <= 0) return;
    if (std::chrono::steady_clock::now() - lastUse_ <= idleTimeout_) return;
    LogEvent(LOG_NOTICE, SOURCE_SNMP, LOGIN,
             "session unused for more than " + std::to_string(idleTimeout_.count()) + " s, logged out");
    Logout();
}

std::string SessionManager::GetSession() {
    ExpireIdle();
    if (loggedIn_) lastUse_ = std::chrono::steady_clock::now();
    return session_;
}

bool SessionManager::LoggedIn() {
    ExpireIdle();
    return loggedIn_;
}

}  // namespace vorn
