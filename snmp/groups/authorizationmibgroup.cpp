/*
 * Serves the authorization subtree: a login leaf, a hidden password leaf and an action leaf that
 * reads 1 while the session manager reports a login. Writing 1 to the action logs in with the
 * stored pair; writing 0 logs out.
 */
#include "snmp/groups/authorizationmibgroup.h"

#include <stdexcept>

#include "snmp/sessionmanager.h"

namespace vorn {

AuthorizationMibGroup::AuthorizationMibGroup(const std::string& oid, std::shared_ptr<SessionManager> session)
    : IMibGroup(oid), session_(std::move(session)) {
    login_ = AddLeaf<std::string>(".1.0", MibAccess::kReadWrite);
    password_ = AddLeaf<std::string>(".2.0", MibAccess::kReadWrite);
    password_->HideValue();
    AddLeaf<long long>(
        ".3.0", MibAccess::kReadWrite, [this] { return session_->LoggedIn() ? 1LL : 0LL; },
        [this](const long long& action) { ApplyAction(action); });
}

void AuthorizationMibGroup::ApplyAction(long long action) {
    // Any other value is accepted and changes nothing.
    if (action == 1) {
        const std::string login = login_->Value();
        const std::string password = password_->Value();
        password_->SetValue(std::string());  // whatever the outcome
        if (!session_->Login(login, password)) throw std::runtime_error("Wrong login/pass");
    } else if (action == 0) {
        session_->Logout();
    }
}

}  // namespace vorn
