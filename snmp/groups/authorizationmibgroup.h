#pragma once
// The authorization group (.7.4): the only way the agent logs in to helmd.
// A station writes a login name (.1.0) and a password (.2.0), then 1 into
// the action (.3.0); 0 logs out. The password is never readable.

#include <memory>
#include <string>

#include "snmp/mib/imibgroup.h"

namespace vorn {

class SessionManager;

class AuthorizationMibGroup : public IMibGroup {
public:
    AuthorizationMibGroup(const std::string& oid, std::shared_ptr<SessionManager> session);

private:
    void ApplyAction(long long action);

    std::shared_ptr<SessionManager> session_;
    ControlledMibLeaf<std::string>* login_;
    ControlledMibLeaf<std::string>* password_;
};

}  // namespace vorn
