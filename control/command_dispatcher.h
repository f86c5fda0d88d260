#pragma once
// helmd's command table, built from the command catalog, and the dispatcher
// that checks a request's session and rights and runs its handler.

#include <array>
#include <functional>
#include <map>
#include <string>

#include "common/database/variant.h"

struct CommandParts;

// Who may run a command: 0 anyone (no session), 1 administrators, 2 any
// logged-in user. Read as bits by CheckUserSession.
enum USER_TYPE : int { USER_TYPE_ANYONE = 0, USER_TYPE_ADMIN = 1, USER_TYPE_USER = 2 };
// The right a command needs: 1 none, 2 export, 4 delete, 8 record.
enum USER_RIGHTS : int { RIGHT_NONE = 1, RIGHT_EXPORT = 2, RIGHT_DELETE = 4, RIGHT_RECORD = 8 };
// Whether a successful run of a command gets a user log line.
enum class UserLog { LOGGED, UNLOGGED };

struct CommandEntry {
    int id;
    USER_TYPE userType;
    USER_RIGHTS rights;
    long long replyCode;  // the id plus the reply-kind bits
    UserLog userLog;
    std::function<Variant(const Variant& request)> handler;
};

class CommandDispatcher {
public:
    // One entry per catalog line, bound to its part's handler.
    explicit CommandDispatcher(CommandParts& parts);

    // Runs one command and returns its reply map (an error map on failure,
    // which is logged).
    Variant Dispatch(const Variant& request) const;

private:
    std::map<int, CommandEntry> commands_;
};

// The login of the account holding `session` when it may run a command with
// these requirements; otherwise the empty text.
std::string CheckUserSession(const std::string& session, USER_TYPE type, USER_RIGHTS rights);
// True for exactly 32 lower-case hexadecimal digits, the only form a session
// has; any other text belongs to nobody.
bool IsSessionText(const std::string& session);

// Codes of the commands that never get a user log line, and the codes the log
// commands hide.
bool IsNoUserLogCode(long long code);
bool IsHiddenLogCode(long long code);
// The hidden codes in the order "get_log" tests them.
const std::array<long long, 17>& HiddenLogCodes();
