#include "snmp/sessionmanager.h"

#include <syslog.h>

#include <optional>
#include <string>

#include "common/constants.h"
#include "common/errors.h"
#include "common/logging.h"
#include "snmp/dbussafeconnection.h"

namespace vorn {

namespace {
// A command that every account may run: it changes nothing and is cheap to answer.
constexpr const char* kSessionCheckAct = "get_user_type_list";

// Only inside a catch block: how a failed login or logout ends its log line, a
// blank and what() for a standard exception, ": Login error" for anything
// else (the triple of a refused command included).
std::string FailureText() {
    const std::optional<std::string> text = StandardExceptionText();
    return text ? " " + *text : ": Login error";
}
}  // namespace

SessionManager::SessionManager(std::shared_ptr<DBusSafeConnection> connection, std::chrono::seconds idleTimeout)
    : connection_(std::move(connection)), idleTimeout_(idleTimeout) {}

bool SessionManager::Login(const std::string& login, const std::string& password) {
    loggedIn_ = false;
    lost_ = false;
    session_.clear();
    Variant reply;
    try {
        reply = connection_->Request(MapVariant{{kAct, "login"}, {kUserLogin, login}, {kUserPassword, password}});
        session_ = GetStringField(kSession, reply, "Wrong login.");
        login_ = login;
        loggedIn_ = true;
        lastUse_ = std::chrono::steady_clock::now();
        return true;
    } catch (...) {
        LogEvent(LOG_WARNING, SOURCE_SNMP, LOGIN, VariantToText(reply) + FailureText());
    }
    session_.clear();
    return false;
}

bool SessionManager::Logout() {
    loggedIn_ = false;
    lost_ = false;
    const std::string old = std::move(session_);
    session_.clear();
    try {
        connection_->sendDBusMessage("logout", old);
        return true;
    } catch (...) {
        LogEvent(LOG_WARNING, SOURCE_SNMP, LOGIN, FailureText());
    }
    return false;
}

void SessionManager::ExpireIdle() {
    if (!loggedIn_ || idleTimeout_.count() <= 0) return;
    if (std::chrono::steady_clock::now() - lastUse_ <= idleTimeout_) return;
    // A session that another login took while the agent sat idle is lost,
    // not idle: it answers genErr like a loss found by a request.
    CheckRefusal(std::string(session_));
    if (lost_) return;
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

void SessionManager::CheckRefusal(const std::string& session) {
    // Only the session the agent holds can be lost.
    if (!loggedIn_ || session.empty() || session != session_) return;
    const Variant reply = connection_->Request(MapVariant{{kAct, kSessionCheckAct}, {kSession, session}});
    if (GetFieldOr(kReturnCode, reply, Variant()) != Variant(static_cast<long long>(LOGIN))) return;
    loggedIn_ = false;
    lost_ = true;
    session_.clear();
    LogEvent(LOG_WARNING, SOURCE_SNMP, LOGIN,
             "helmd no longer knows the session of " + login_ +
                 " (another login of that user replaced it, or helmd forgot it); requests answer genErr until a "
                 "station logs in again");
}

void SessionManager::ThrowIfLost() const {
    if (lost_) throw SessionLost();
}

}  // namespace vorn
