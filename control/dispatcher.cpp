// The dispatcher of helmd's JSON commands: session and rights, the handler,
// the reply map and the user log line.

#include <syslog.h>

#include <algorithm>
#include <array>

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/upload.h"
#include "control/command_dispatcher.h"

namespace {

// Codes the log commands leave out of their answers.
constexpr std::array<long long, 17> kHiddenLogCodes = {
    OK,
    OK_API_SET_SERIAL,
    OK_API_DEFAULT_AUTOTEST_CONFIG,
    OS_SIGNAL,
    OK_STORAGE_READY,
    OK_TEMPERATURE_SYSTEM,
    OK_TEMPERATURE_HDD,
    OK_DELETE_CHUNK,
    OK_DELETE_RECORD,
    OK_CREATE_CHUNK,
    OK_ACOUSTO_START,
    OK_ACOUSTO_STOP,
    OK_MOTION_START,
    OK_MOTION_STOP,
    OK_MODULE_STARTING,
    OK_MODULE_STOPPING,
    BREAKPAD_DUMP,
};

// A right that is not needed always passes. A needed right passes only when its rule is 1. For
// example, with rights = RIGHT_EXPORT and an export rule of 0, this returns false.
bool HasRight(USER_RIGHTS needed, USER_RIGHTS right, long long rule) { return (needed & right) == 0 || rule == 1; }

}  // namespace

// The table itself is exposed to callers that need the full list of hidden codes.
const std::array<long long, 17>& HiddenLogCodes() { return kHiddenLogCodes; }

// This is a linear search over the 17 codes.
bool IsHiddenLogCode(long long code) {
    return std::find(kHiddenLogCodes.begin(), kHiddenLogCodes.end(), code) != kHiddenLogCodes.end();
}

// A session is exactly 32 lower-case hexadecimal digits; anything else
// belongs to nobody and never reaches the database.
bool IsSessionText(const std::string& session) {
    // This is exactly the format DrawSessionText produces.
    return session.size() == 32 &&
           std::all_of(session.begin(), session.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns the login that owns the session when the account may run the command, and an empty
// string otherwise.
std::string CheckUserSession(const std::string& session, USER_TYPE type, USER_RIGHTS rights) {
    static const std::string kWhere = "std::string CheckUserSession(const string&, USER_TYPE, USER_RIGHTS)";
    if (!IsSessionText(session)) return {};
    Variant row;
    {
        // The lock covers only the read. The row is parsed after the handle leaves scope.
        auto database = MakeLockDatabase(kUsersDatabasePath);
        row = database->GetCommand(kUsers, {kUserLogin, kUserType, kUserExportRule, kUserDeleteRule, kUserRecordRule},
                                   {WhereEqual(kSession, session)}, 1, kDatabaseTimeout);
    }
    if (!row.is<MapVariant>()) return {};
    const std::string login = GetStringField(kUserLogin, row, kWhere);
    const std::string userType = GetStringField(kUserType, row, kWhere);
    // An admin passes whatever the command's required type and rights are.
    if (userType == kAdmin) return login;
    // A user passes only when the command admits the user type. Any other stored type is refused.
    if (userType != kUser || (type & USER_TYPE_USER) == 0) return {};
    const long long exportRule = GetInt64Field(kUserExportRule, row, 0, 1, kWhere);
    const long long deleteRule = GetInt64Field(kUserDeleteRule, row, 0, 1, kWhere);
    const long long recordRule = GetInt64Field(kUserRecordRule, row, 0, 1, kWhere);
    if (!HasRight(rights, RIGHT_EXPORT, exportRule) || !HasRight(rights, RIGHT_DELETE, deleteRule) ||
        !HasRight(rights, RIGHT_RECORD, recordRule)) {
        return {};
    }
    return login;
}

Variant CommandDispatcher::Dispatch(const Variant& request) const {
    const std::string where = WHERE;
    // Commands open to anyone keep kSystem as the acting user in the log.
    std::string actingUser = kSystem;
    try {
        const std::string act = GetStringField(kAct, request, where);
        const auto id = CommandIdByName.find(act);
        if (id == CommandIdByName.end()) ThrowError(SOURCE_BUSINESS, ErrorDetails(NO_FUNCTION, act), where);
        // The command must also be registered in commands_. The at() call throws when it is not,
        // which the catch below turns into an error reply.
        const CommandEntry& entry = commands_.at(id->second);

        if (entry.userType != USER_TYPE_ANYONE) {
            const std::string session = GetStringField(kSession, request, where);
            actingUser = CheckUserSession(session, entry.userType, entry.rights);
            if (actingUser.empty()) {
                // A refused session is reported as a LOGIN error carrying the echoed request.
                ThrowError(SOURCE_BUSINESS, ErrorDetails(LOGIN, EchoedRequestText(request)), where);
            }
        }

        // The reply code is the entry's code with kReplyFlag set.
        MapVariant reply{{kReturnCode, entry.replyCode | kReplyFlag}};
        Variant result = entry.handler(request);
        // A list result must end with its key name. An empty list has no key and is reported as
        // INTERNAL.
        if (result.is<VectorVariant>()) {
            VectorVariant& list = result.get<VectorVariant>();
            if (list.empty()) ThrowError(SOURCE_BUSINESS, ErrorDetails(INTERNAL, act), where);
            const std::string key = list.back().get<std::string>();
            list.pop_back();
            reply.emplace(key, std::move(list));
        } else if (result.is<MapVariant>()) {
            // A map result is merged field by field into the reply.
            for (auto& [key, value] : result.get<MapVariant>()) reply.emplace(key, std::move(value));
        }

        if (entry.replyCode < kReplyFlag && entry.userLog == UserLog::LOGGED) {
            // Login carries no session, so the log names the login from the request instead of
            // kSystem.
            if (entry.id == OK_API_LOGIN) actingUser = GetStringField(kUserLogin, request, where);
            LogEvent(LOG_INFO, actingUser, static_cast<int>(entry.replyCode), VariantToText(request));
        }
        return reply;
    } catch (...) {
        const auto [source, details, thrownWhere] = ExceptionHandler(false);
        long long code = UNKNOWN;
        const Variant returned = GetFieldOr(kReturnCode, details, Variant());
        // A code is taken from the details only when it lies between 0 and kMaxResultCode. Any
        // other value is logged and returned as UNKNOWN.
        if (returned.is<long long>() && returned.get<long long>() >= 0 && returned.get<long long>() <= kMaxResultCode) {
            code = returned.get<long long>();
        }
        LogEvent(LOG_ERR, source, static_cast<int>(code), VariantToText(details) + " " + thrownWhere);
        // Details that are not a map are replaced by a plain error map built from the code.
        return details.is<MapVariant>() ? details : ErrorDetails(code);
    }
}
