// Accounts of users.db and the session a login issues: "login", "logout",
// "get_user_type_list", "add_user", "set_user", "delete_user" and
// "get_user_list". Every access to users.db goes through a locked handle.

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "control/command_dispatcher.h"
#include "control/control_users.h"

namespace {

// The login and name limits are counted in UTF-8 characters by Utf8Length. The password limit is
// counted in bytes, so a password in multi-byte letters holds fewer than 30 characters.
constexpr unsigned kMaxLoginLength = 30;
constexpr size_t kMaxPasswordBytes = 30;
constexpr unsigned kMaxNameLength = 100;

// Built once on the first call as a function-local static. It is then shared by every validation.
const std::string& LoginAlphabet() {
    static const std::string alphabet = kLatinLetters + kDigits + "_";
    return alphabet;
}

const std::string& NameAlphabet() {
    static const std::string alphabet = kCyrillicLetters + kLatinLetters + kDigits + "_- ";
    return alphabet;
}

// A login must be non-empty, at most 30 characters long, and use only Latin letters, digits and
// underscore.
bool IsValidLogin(const std::string& login) {
    return !login.empty() && Utf8Length(login) <= kMaxLoginLength && CheckAllowedCharacters(login, LoginAlphabet());
}

bool IsValidPassword(const std::string& password) {
    return !password.empty() && password.size() <= kMaxPasswordBytes;
}

// Names also allow Cyrillic letters, hyphen and space.
bool IsValidName(const std::string& name) {
    return !name.empty() && Utf8Length(name) <= kMaxNameLength && CheckAllowedCharacters(name, NameAlphabet());
}

// Only an exact, case-sensitive match with an entry of UserTypeList is accepted.
bool IsValidUserType(const std::string& type) {
    return std::find(UserTypeList.begin(), UserTypeList.end(), type) != UserTypeList.end();
}

// The message is the name of the field that failed. The caller learns which argument was refused.
[[noreturn]] void ThrowArgument(const std::string& message, const std::string& where) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, message), where);
}

// A login that fails is told nothing about which part was wrong.
[[noreturn]] void ThrowLogin(const std::string& where) { ThrowError(SOURCE_USER, ErrorDetails(LOGIN), where); }

// 32 lower-case hexadecimal digits drawn from the cryptographic generator:
// a session must not be guessable from the time of the login.
std::string DrawSessionText() {
    unsigned char bytes[16];
    // RAND_bytes returns 1 only on success. On any other result the login stops with an exception
    // instead of going on with an unfilled buffer.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("no random bytes for a session");
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // Each byte yields two digits, high nibble first. For example, 0x3C gives "3c". The 16 bytes
    // therefore give 32 digits, which is exactly the form IsSessionText accepts.
    for (unsigned char byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

// The three rules of an account of type "user", read from a request or a row.
MapVariant ReadRules(const Variant& source, const std::string& where) {
    // Each of the three rules is read from the source with bounds 0 and 1. A request for a
    // non-admin account must carry all three.
    MapVariant rules;
    for (const std::string* key : {&kUserExportRule, &kUserDeleteRule, &kUserRecordRule}) {
        rules[*key] = GetInt64Field(*key, source, 0, 1, where);
    }
    return rules;
}

}  // namespace

Variant UsersPart::Login(const Variant& request) {
    const std::string where = WHERE;
    const std::string login = GetStringField(kUserLogin, request, where);
    const std::string password = GetStringField(kUserPassword, request, where);

    // The lock is taken before any check and is held until the handle leaves scope. The existence
    // check, the row read and the session write all happen under one lock.
    auto database = MakeLockDatabase(kUsersDatabasePath);
    if (!IsValidLogin(login)) ThrowArgument(kUserLogin, where);
    if (!IsValidPassword(password)) ThrowArgument(kUserPassword, where);
    // An unknown login and a wrong password (below) both end in ThrowLogin. The two cases cannot
    // be told apart by the caller.
    if (!database->CheckId(kUsers, kUserLogin, login, kDatabaseTimeout)) ThrowLogin(where);

    const Variant account = database->GetCommand(
        kUsers, {kUserPassword, kUserType, kUserExportRule, kUserDeleteRule, kUserRecordRule, kSession},
        {WhereEqual(kUserLogin, login)}, 1, kDatabaseTimeout);
    // Only the MD5 hex digest of the password is stored. The given password is hashed the same way
    // before the comparison.
    if (GetStringField(kUserPassword, account, where) != Md5Hex(password)) ThrowLogin(where);

    // NULL until the first login, so the column may be absent from the row.
    const Variant stored = GetFieldOr(kSession, account, Variant());
    // The previous session is returned to the client as kLastSession. It is the empty string when
    // none was stored.
    const std::string lastSession = stored.IsString() ? stored.get<std::string>() : std::string();
    std::string session = DrawSessionText();
    while (database->CheckId(kUsers, kSession, session, kDatabaseTimeout)) session = DrawSessionText();
    // The account keeps a single session column, so writing the new one overwrites the previous
    // one. An earlier login of the same account stops matching.
    database->SetCommand(kUsers, login, MapVariant{{kSession, session}}, kDatabaseTimeout);

    // Admins get only session, type and last session. Users also get their three rules. A row with
    // any other type is refused as a failed login.
    const std::string type = GetStringField(kUserType, account, where);
    MapVariant reply{{kSession, session}, {kUserType, type}, {kLastSession, lastSession}};
    if (type == kUser) {
        reply.merge(ReadRules(account, where));
    } else if (type != kAdmin) {
        ThrowLogin(where);
    }
    return reply;
}

Variant UsersPart::Logout(const Variant& request) {
    const std::string where = WHERE;
    const std::string session = GetStringField(kSession, request, where);
    auto database = MakeLockDatabase(kUsersDatabasePath);
    // A malformed session is never sent to the database. The lookup result is simply empty.
    const Variant account =
        IsSessionText(session)
            ? database->GetCommand(kUsers, {kUserLogin}, {WhereEqual(kSession, session)}, 1, kDatabaseTimeout)
            : Variant();
    // An unknown or malformed session is reported as a bad kSession argument.
    if (!account.IsMap()) ThrowArgument(kSession, where);
    // The session is cleared to the empty string. IsSessionText rejects an empty string, so a
    // cleared account can never be matched by session.
    database->SetCommand(kUsers, GetStringField(kUserLogin, account, where), MapVariant{{kSession, std::string()}},
                         kDatabaseTimeout);
    return MapVariant{{kSession, session}};
}

// Handlers that return lists end them with the key name. Dispatch pops that last element and
// stores the list under it.
Variant UsersPart::GetUserTypeList(const Variant&) {
    VectorVariant list;
    for (const std::string& type : UserTypeList) list.emplace_back(MapVariant{{kUserType, type}});
    list.emplace_back(kUserTypeList);
    return list;
}

Variant UsersPart::AddUser(const Variant& request) {
    const std::string where = WHERE;
    const std::string login = GetStringField(kUserLogin, request, where);
    const std::string password = GetStringField(kUserPassword, request, where);
    const std::string type = GetStringField(kUserType, request, where);
    const std::string name = GetStringField(kUserName, request, where);

    // All arguments are validated before the database is locked.
    if (!IsValidUserType(type)) ThrowArgument(kUserType, where);
    if (!IsValidPassword(password)) ThrowArgument(kUserPassword, where);
    // "system" is the name the user log gives to commands run without a session.
    if (!IsValidLogin(login) || login == kSystem) ThrowArgument(kUserLogin, where);
    if (!IsValidName(name)) ThrowArgument(kUserName, where);

    // The new row and its rules are written inside one transaction, which the Commit at the end
    // completes.
    auto database = MakeLockDatabaseTransaction(kUsersDatabasePath);
    // An existing login is refused rather than overwritten.
    if (database->CheckId(kUsers, kUserLogin, login, kDatabaseTimeout)) ThrowArgument(kUserLogin, where);
    database->AddCommand(kUsers,
                         MapVariant{{kUserLogin, login},
                                    {kUserName, name},
                                    {kUserPassword, Md5Hex(password)},
                                    {kUserType, type}},
                         kDatabaseTimeout);
    // Admin accounts get no rule columns. Every other type takes its rules from the request.
    if (type != kAdmin) database->SetCommand(kUsers, login, ReadRules(request, where), kDatabaseTimeout);
    database->Commit();
    return Variant();
}

Variant UsersPart::SetUser(const Variant& request) {
    const std::string where = WHERE;
    const std::string login = GetStringField(kUserLogin, request, where);
    const std::string type = GetStringField(kUserType, request, where);
    const std::string name = GetStringField(kUserName, request, where);
    // This is the caller's session. It is compared below with the session stored on the target
    // account.
    const std::string session = GetStringField(kSession, request, where);

    if (!IsValidUserType(type)) ThrowArgument(kUserType, where);
    if (!IsValidLogin(login)) ThrowArgument(kUserLogin, where);
    if (!IsValidName(name)) ThrowArgument(kUserName, where);

    auto database = MakeLockDatabaseTransaction(kUsersDatabasePath);
    const Variant account =
        database->GetCommand(kUsers, {kUserType, kSession}, {WhereEqual(kUserLogin, login)}, 1, kDatabaseTimeout);
    // An unknown login is refused before anything is written.
    if (!account.IsMap()) ThrowArgument(kUserLogin, where);
    // An administrator cannot demote himself, so the last one always stays.
    const bool ownAccount = IsSessionText(session) && GetFieldOr(kSession, account, Variant()) == Variant(session);
    if (ownAccount && type != kAdmin) ThrowArgument(kUserType, where);

    // The password is optional here. When the field is absent, the stored hash stays unchanged.
    if (HasField(kUserPassword, request)) {
        const std::string password = GetStringField(kUserPassword, request, where);
        if (!IsValidPassword(password)) ThrowArgument(kUserPassword, where);
        database->SetCommand(kUsers, login, MapVariant{{kUserPassword, Md5Hex(password)}}, kDatabaseTimeout);
    }
    // Rules are written only for non-admin types. Turning a user into an admin leaves the old rule
    // values in the row.
    if (type != kAdmin) database->SetCommand(kUsers, login, ReadRules(request, where), kDatabaseTimeout);
    // Type and name are written last. The login is written back with its own value, so the key
    // does not change.
    database->SetCommand(kUsers, login, MapVariant{{kUserLogin, login}, {kUserType, type}, {kUserName, name}},
                         kDatabaseTimeout);
    database->Commit();
    return Variant();
}

Variant UsersPart::DeleteUser(const Variant& request) {
    const std::string where = WHERE;
    const std::string session = GetStringField(kSession, request, where);
    const std::string login = GetStringField(kUserLogin, request, where);

    auto database = MakeLockDatabase(kUsersDatabasePath);
    // An unknown login is reported with kUsers as the failed argument.
    if (!database->CheckId(kUsers, kUserLogin, login, kDatabaseTimeout)) ThrowArgument(kUsers, where);
    // The caller is found by session, in the same way Logout finds the account.
    const Variant caller =
        IsSessionText(session)
            ? database->GetCommand(kUsers, {kUserLogin}, {WhereEqual(kSession, session)}, 1, kDatabaseTimeout)
            : Variant();
    // Nobody deletes his own account, so the last administrator always stays.
    if (GetStringField(kUserLogin, caller, where) == login) ThrowArgument(kUserLogin, where);
    // Deletion is a single write under the plain lock, with no transaction.
    database->DeleteCommand(kUsers, login, kDatabaseTimeout);
    return Variant();
}

// Admins come first, then users. Only user rows carry the three rule fields.
Variant UsersPart::GetUserList(const Variant&) {
    auto database = MakeLockDatabase(kUsersDatabasePath);
    VectorVariant list;
    AppendVectorVariant(list, database->GetCommand(kUsers, {kUserLogin, kUserType, kUserName},
                                                   {WhereEqual(kUserType, kAdmin)}, 0, kDatabaseTimeout));
    AppendVectorVariant(list, database->GetCommand(kUsers,
                                                   {kUserLogin, kUserType, kUserName, kUserExportRule,
                                                    kUserDeleteRule, kUserRecordRule},
                                                   {WhereEqual(kUserType, kUser)}, 0, kDatabaseTimeout));
    // The last element is the key under which Dispatch places the list.
    list.emplace_back(kUserList);
    return list;
}

// The command list never changes while the daemon runs: built once.
Variant UsersPart::GetHelp(const Variant&) {
    // The lambda runs once, on the first call. The list follows the iteration order of
    // CommandIdByName and ends with the kActList key.
    static const Variant help = [] {
        VectorVariant commands;
        for (const auto& entry : CommandIdByName) commands.push_back(MapVariant{{kAct, entry.first}});
        commands.push_back(kActList);
        return Variant(commands);
    }();
    return help;
}
