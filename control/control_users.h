#pragma once
// helmd's commands: users and their sessions, and the list of commands ("help").

#include "control/command_part.h"

class UsersPart : public CommandPart {
public:
    using CommandPart::CommandPart;

    Variant Login(const Variant& request);
    Variant Logout(const Variant& request);
    Variant GetHelp(const Variant& request);
    Variant GetUserTypeList(const Variant& request);
    Variant AddUser(const Variant& request);
    Variant SetUser(const Variant& request);
    Variant DeleteUser(const Variant& request);
    Variant GetUserList(const Variant& request);
};
