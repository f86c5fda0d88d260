/*
 * Exercises the daemon's account commands end to end: each test sends request maps through
 * `client_->Command`, compares the whole reply map or its return code, and then reads the users
 * database with `Sql` to check what changed and what did not. The helpers in `Users` build login,
 * `add_user` and account maps so that each case states only the field under test. Several tests
 * snapshot the whole users table before a run of refused requests and require it unchanged
 * afterwards. Session strings from a login are reused in later commands, so a test's steps depend
 * on their order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/database/default_config.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

// Counts pieces, not bytes, so `Repeat("ж", 15)` is 15 characters but 30 bytes; the limit cases
// depend on that difference.
std::string Repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Yields an empty string when the reply has no `return_message`, so a missing message and an empty
// one compare alike here.
std::string Message(const Variant& reply) {
    return GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>();
}

// Only 32 lowercase hexadecimal characters pass; an uppercased session fails, which the injection
// test relies on when it sends one.
bool IsSessionForm(const std::string& text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class Users : public HelmdSuite {
protected:
    // Sends only the act, login and password, with no session, the way a fresh client starts.
    static Variant Login(const std::string& login, const std::string& password) {
        return client_->Command({{kAct, "login"}, {kUserLogin, login}, {kUserPassword, password}});
    }
    // Empty when the reply carries no session, as it does for a refused login.
    static std::string SessionOf(const Variant& reply) { return GetFieldOr(kSession, reply, Variant("")).get<std::string>(); }
    // The whole table ordered by login, used as a before and after snapshot to prove that refused
    // requests wrote nothing.
    static std::string UsersTable() { return Sql(kUsersDatabasePath, "SELECT * FROM users ORDER BY user_login;"); }
    static bool HasAccount(const std::string& login) {
        // `Sql` returns the count as text, so an existing account reads as "1" and a missing one
        // as "0".
        return Sql(kUsersDatabasePath, "SELECT COUNT(*) FROM users WHERE user_login='" + login + "';") == "1";
    }
    // The session is set last and overrides any session already in `request`.
    static Variant AddUser(const std::string& session, MapVariant request) {
        request[kAct] = "add_user";
        request[kSession] = session;
        return client_->Command(request);
    }
    // Administrator accounts get no rule fields; any other type gets export 0, delete 0 and record
    // 1, a valid rule set the tests then alter one field at a time.
    static MapVariant Account(const std::string& login, const std::string& password, const std::string& type,
                              const std::string& name = "Name") {
        MapVariant account{{kUserLogin, login}, {kUserPassword, password}, {kUserType, type}, {kUserName, name}};
        if (type != kAdmin) {
            account[kUserExportRule] = 0;
            account[kUserDeleteRule] = 0;
            account[kUserRecordRule] = 1;
        }
        return account;
    }
};

TEST_F(Users, AdministratorLogsInAndASecondLoginEndsTheFirstSession) {
    // The password comes from the default configuration, so the test runs against a freshly set up
    // users database.
    const std::string password = DefaultConfig::AdministratorPassword();
    const Variant first = Login("admin", password);
    ASSERT_EQ(ReturnCode(first), 0x10000 + 1) << VariantToText(first);
    const std::string firstSession = SessionOf(first);
    EXPECT_TRUE(IsSessionForm(firstSession)) << firstSession;
    // An administrator's reply has exactly four fields and no rule fields; compare the seven-field
    // user reply further down.
    EXPECT_EQ(first.get<MapVariant>().size(), 4u) << "return_code, session, user_type, last_session";
    EXPECT_EQ(GetFieldOr(kUserType, first, Variant()), Variant(kAdmin));
    // The session the reply returns is the one stored in the admin row.
    EXPECT_EQ(Sql(kUsersDatabasePath, "SELECT session FROM users WHERE user_login='admin';"), firstSession);
    EXPECT_TRUE(log_->WaitFor("admin|1|OK_API_LOGIN|"));
    // Checks each log line after the login event is written, so the plain password never reaches
    // the log.
    for (const auto& line : log_->Lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;

    const Variant second = Login("admin", password);
    const std::string secondSession = SessionOf(second);
    EXPECT_TRUE(IsSessionForm(secondSession));
    EXPECT_NE(secondSession, firstSession);
    // The second login reports the session it replaced as `last_session`.
    EXPECT_EQ(GetFieldOr(kLastSession, second, Variant()), Variant(firstSession));
    // Only one session per account is live, so the first one is now refused with LOGIN.
    EXPECT_EQ(ReturnCode(client_->Command({{kAct, "get_user_list"}, {kSession, firstSession}})), LOGIN);
    EXPECT_EQ(ReturnCode(client_->Command({{kAct, "get_user_list"}, {kSession, secondSession}})), 0x10000 + 66);

    const Variant logout = client_->Command({{kAct, "logout"}, {kSession, secondSession}});
    EXPECT_EQ(logout, Variant(MapVariant{{kReturnCode, 0x10000 + 2}, {kSession, secondSession}}));
    EXPECT_EQ(ReturnCode(client_->Command({{kAct, "get_user_list"}, {kSession, secondSession}})), LOGIN);
    // Logout cleared the stored session, so the next login has an empty `last_session` to report.
    EXPECT_EQ(GetFieldOr(kLastSession, Login("admin", password), Variant()), Variant(""));
}

TEST_F(Users, LoginRefusals) {
    // Creates an account whose type no login accepts, so this case can only fail on the type.
    AddAccount("weird", "guest", 0, 0, 0);  // a type no login accepts
    // Stores the MD5 hex of "pw", so "weird" has the right password and only its type makes the
    // login fail.
    Sql(kUsersDatabasePath, "UPDATE users SET user_password='" + Md5Hex("pw") + "' WHERE user_login='weird';");
    const struct {
        const char* login;
        std::string password;
        long long code;
        const char* message;  // nullptr: no "return_message" at all
    } cases[] = {
        {"nobody", "pw", LOGIN, nullptr},
        {"admin", "wrong", LOGIN, nullptr},
        {"weird", "pw", LOGIN, nullptr},
        {"a-b", "pw", ARGUMENT, "user_login"},
        {"", "pw", ARGUMENT, "user_login"},
        {"admin", "", ARGUMENT, "user_password"},
        {"admin", Repeat("p", 31), ARGUMENT, "user_password"},
    };
    // An unknown login, a wrong password and a refused type all give LOGIN with no message, so a
    // reply does not tell them apart; malformed input gives ARGUMENT naming the field, and 31
    // password bytes are refused even at login.
    for (const auto& c : cases) {
        const Variant reply = Login(c.login, c.password);
        EXPECT_EQ(ReturnCode(reply), c.code) << c.login;
        if (c.message == nullptr) {
            EXPECT_FALSE(HasField(kReturnMessage, reply)) << c.login;
        } else {
            EXPECT_EQ(Message(reply), c.message) << c.login;
        }
    }
}

TEST_F(Users, AddUserLimits) {
    // The remaining cases run inside this one admin session, in table order.
    const std::string admin = SessionFor("admin");
    // The password limit is counted in bytes but the name limit in characters: 15 of these fit the
    // 30-byte password and 16 (32 bytes) do not, while 100 of them (200 bytes) still fit the name.
    const std::string cyrillic = "ж";  // two bytes, one character
    const struct {
        const char* name;
        MapVariant account;
        long long code;
        std::string message;
    } cases[] = {
        {"30-character login", Account(Repeat("a1", 15), "pw", kUser), OK, ""},
        {"31-character login", Account(Repeat("b", 31), "pw", kUser), ARGUMENT, kUserLogin},
        {"cyrillic login", Account("ivan" + cyrillic, "pw", kUser), ARGUMENT, kUserLogin},
        {"hyphen in login", Account("iv-an", "pw", kUser), ARGUMENT, kUserLogin},
        {"blank in login", Account("iv an", "pw", kUser), ARGUMENT, kUserLogin},
        {"login system", Account("system", "pw", kUser), ARGUMENT, kUserLogin},
        {"login System", Account("System", "pw", kUser), OK, ""},
        {"existing login", Account("admin", "pw", kAdmin), ARGUMENT, kUserLogin},
        {"1-byte password", Account("pw1", "p", kUser), OK, ""},
        {"30-byte password", Account("pw30", Repeat("p", 30), kAdmin), OK, ""},
        {"15 cyrillic password", Account("pw15", Repeat(cyrillic, 15), kUser), OK, ""},
        {"16 cyrillic password", Account("pw16", Repeat(cyrillic, 16), kUser), ARGUMENT, kUserPassword},
        {"empty password", Account("pw0", "", kUser), ARGUMENT, kUserPassword},
        {"31-byte password", Account("pw31", Repeat("p", 31), kUser), ARGUMENT, kUserPassword},
        {"100 cyrillic name", Account("name100", "pw", kUser, Repeat(cyrillic, 100)), OK, ""},
        {"101 character name", Account("name101", "pw", kUser, Repeat(cyrillic, 100) + "x"), ARGUMENT, kUserName},
        {"empty name", Account("name0", "pw", kUser, ""), ARGUMENT, kUserName},
        {"name with symbols", Account("namex", "pw", kUser, "Ann_Lee-Smith 2"), OK, ""},
        {"unknown type", Account("typex", "pw", "root"), ARGUMENT, kUserType},
        {"type checked first", Account("x-y", "", "Admin"), ARGUMENT, kUserType},
        {"password before login", Account("x-y", "", kUser), ARGUMENT, kUserPassword},
    };
    // Cases run in table order against one database, so "existing login" relies on "admin" being
    // present and each OK case adds an account.
    for (const auto& c : cases) {
        const std::string login = c.account.at(kUserLogin).get<std::string>();
        // A refused add must leave presence as it was; "admin" exists before and after, and every
        // new login stays absent.
        const bool existed = HasAccount(login);
        const Variant reply = AddUser(admin, c.account);
        if (c.code == OK) {
            // A successful add replies with the return code alone, no message.
            EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, 0x10000 + 63}})) << c.name << " " << VariantToText(reply);
            const std::string password = c.account.at(kUserPassword).get<std::string>();
            // The stored password is the MD5 hex of the given one, for byte-counted Cyrillic
            // passwords too.
            EXPECT_EQ(Sql(kUsersDatabasePath, "SELECT user_password FROM users WHERE user_login='" + login + "';"),
                      Md5Hex(password))
                << c.name;
            // The new account can log in at once with the password it was given.
            EXPECT_EQ(ReturnCode(Login(login, password)), 0x10000 + 1) << c.name;
        } else {
            EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, c.code}, {kReturnMessage, c.message}})) << c.name;
            EXPECT_EQ(HasAccount(login), existed) << c.name;
        }
    }
}

// A rule of 2, a missing record rule or a text rule is refused with UNKNOWN rather than ARGUMENT,
// and no partial account remains.
TEST_F(Users, AddUserWithABadRuleLeavesNoAccount) {
    const std::string admin = SessionFor("admin");
    MapVariant ruleTwo = Account("ruletwo", "pw", kUser);
    ruleTwo[kUserDeleteRule] = 2;
    MapVariant noRecordRule = Account("norule", "pw", kUser);
    noRecordRule.erase(kUserRecordRule);
    MapVariant textRule = Account("textrule", "pw", kUser);
    textRule[kUserExportRule] = "yes";
    for (const MapVariant& account : {ruleTwo, noRecordRule, textRule}) {
        const std::string login = account.at(kUserLogin).get<std::string>();
        EXPECT_EQ(ReturnCode(AddUser(admin, account)), UNKNOWN) << login;
        EXPECT_FALSE(HasAccount(login)) << login;
    }
}

// A user-type login returns seven fields, the three rules among them, and those rules gate
// commands within the live session.
TEST_F(Users, AUserLoginAnswersItsRulesAndTheRulesDecide) {
    const std::string admin = SessionFor("admin");
    MapVariant account = Account("exporter", "secret", kUser);
    account[kUserExportRule] = 1;
    account[kUserRecordRule] = 0;
    ASSERT_EQ(ReturnCode(AddUser(admin, account)), 0x10000 + 63);
    const Variant login = Login("exporter", "secret");
    const std::string session = SessionOf(login);
    EXPECT_EQ(login, Variant(MapVariant{{kReturnCode, 0x10000 + 1},
                                        {kSession, session},
                                        {kUserType, kUser},
                                        {kLastSession, ""},
                                        {kUserExportRule, 1},
                                        {kUserDeleteRule, 0},
                                        {kUserRecordRule, 0}}));
    // Export rule 1 admits `get_chunk`; any code other than LOGIN shows the rights check passed,
    // whatever the command then does.
    EXPECT_NE(ReturnCode(client_->Command({{kAct, "get_chunk"}, {kSession, session}})), LOGIN);
    // Record rule 0 refuses `add_timer` at the rights check.
    EXPECT_EQ(ReturnCode(client_->Command({{kAct, "add_timer"}, {kSession, session}})), LOGIN);
    // A user session cannot create accounts, an administrator account included.
    EXPECT_EQ(ReturnCode(AddUser(session, Account("sneaky", "pw", kAdmin))), LOGIN);
    // A change of rights applies from the account's next command.
    ASSERT_EQ(ReturnCode(client_->Command({{kAct, "set_user"}, {kSession, admin}, {kUserLogin, "exporter"},
                                           {kUserType, kUser}, {kUserName, "Name"}, {kUserExportRule, 0},
                                           {kUserDeleteRule, 0}, {kUserRecordRule, 1}})),
              0x10000 + 64);
    // The same session now sees the swapped rules: `get_chunk` refused, `add_timer` let through,
    // with no new login.
    EXPECT_EQ(ReturnCode(client_->Command({{kAct, "get_chunk"}, {kSession, session}})), LOGIN);
    EXPECT_NE(ReturnCode(client_->Command({{kAct, "add_timer"}, {kSession, session}})), LOGIN);
}

TEST_F(Users, NobodyDeletesOrDemotesHimself) {
    const std::string admin = SessionFor("admin");
    ASSERT_EQ(ReturnCode(AddUser(admin, Account("boss", "pw", kAdmin))), 0x10000 + 63);
    // A non-admin type carries all three rules set to 1, and the name is always changed, so any
    // accepted call shows up in the row.
    const auto setUser = [&](const std::string& login, const std::string& type) {
        MapVariant request{{kAct, "set_user"}, {kSession, admin}, {kUserLogin, login},
                           {kUserType, type},  {kUserName, "Renamed"}};
        if (type != kAdmin) {
            request[kUserExportRule] = 1;
            request[kUserDeleteRule] = 1;
            request[kUserRecordRule] = 1;
        }
        return client_->Command(request);
    };
    const auto deleteUser = [&](const std::string& login) {
        return client_->Command({{kAct, "delete_user"}, {kSession, admin}, {kUserLogin, login}});
    };
    // An administrator cannot demote himself: ARGUMENT naming `user_type`, and the stored type
    // stays "admin".
    EXPECT_EQ(setUser("admin", kUser), Variant(MapVariant{{kReturnCode, ARGUMENT}, {kReturnMessage, kUserType}}));
    EXPECT_EQ(Sql(kUsersDatabasePath, "SELECT user_type FROM users WHERE user_login='admin';"), "admin");
    // Nor delete himself, which is reported against `user_login`.
    EXPECT_EQ(deleteUser("admin"), Variant(MapVariant{{kReturnCode, ARGUMENT}, {kReturnMessage, kUserLogin}}));
    EXPECT_TRUE(HasAccount("admin"));
    // Updating his own row while keeping the admin type is accepted.
    EXPECT_EQ(ReturnCode(setUser("admin", kAdmin)), 0x10000 + 64);
    // `Sql` joins columns with "|": the name changed and the admin's session survived his own
    // update.
    EXPECT_EQ(Sql(kUsersDatabasePath, "SELECT user_name, session FROM users WHERE user_login='admin';"),
              "Renamed|" + admin);

    // Another administrator can be demoted, and the rules sent with the demotion are stored.
    EXPECT_EQ(ReturnCode(setUser("boss", kUser)), 0x10000 + 64);
    EXPECT_EQ(Sql(kUsersDatabasePath, "SELECT user_type, user_export_rule FROM users WHERE user_login='boss';"),
              "user|1");
    EXPECT_EQ(ReturnCode(deleteUser("boss")), 0x10000 + 65);
    EXPECT_FALSE(HasAccount("boss"));
    // Deleting a login that no longer exists names `users` in the message, while `set_user` on it
    // names `user_login`.
    EXPECT_EQ(deleteUser("boss"), Variant(MapVariant{{kReturnCode, ARGUMENT}, {kReturnMessage, kUsers}}));
    EXPECT_EQ(setUser("boss", kAdmin), Variant(MapVariant{{kReturnCode, ARGUMENT}, {kReturnMessage, kUserLogin}}));
}

TEST_F(Users, SetUserPasswordIsOptionalAndABadOneChangesNothing) {
    const std::string admin = SessionFor("admin");
    ASSERT_EQ(ReturnCode(AddUser(admin, Account("keeper", "old", kUser))), 0x10000 + 63);
    MapVariant request{{kAct, "set_user"},       {kSession, admin},      {kUserLogin, "keeper"},
                       {kUserType, kUser},       {kUserName, "Keeper"},  {kUserExportRule, 1},
                       {kUserDeleteRule, 1},     {kUserRecordRule, 1}};
    // No password field in `set_user` leaves the old password working.
    ASSERT_EQ(ReturnCode(client_->Command(request)), 0x10000 + 64);
    EXPECT_EQ(ReturnCode(Login("keeper", "old")), 0x10000 + 1);

    // Snapshot taken before two refused updates that each also carry a name change.
    const std::string before = UsersTable();
    request[kUserPassword] = Repeat("n", 31);
    request[kUserName] = "Changed";
    // A 31-byte password refuses the whole request, so the new name is not stored either.
    EXPECT_EQ(client_->Command(request), Variant(MapVariant{{kReturnCode, ARGUMENT}, {kReturnMessage, kUserPassword}}));
    request[kUserPassword] = "new";
    request[kUserRecordRule] = 2;
    // A record rule of 2 fails with UNKNOWN, again leaving every column as it was.
    EXPECT_EQ(ReturnCode(client_->Command(request)), UNKNOWN);
    EXPECT_EQ(UsersTable(), before);

    request[kUserRecordRule] = 0;
    // With the rule back in range the same request applies, the new password included.
    ASSERT_EQ(ReturnCode(client_->Command(request)), 0x10000 + 64);
    EXPECT_EQ(ReturnCode(Login("keeper", "old")), LOGIN);
    EXPECT_EQ(ReturnCode(Login("keeper", "new")), 0x10000 + 1);
}

TEST_F(Users, ListsOfUsersAndUserTypes) {
    // Leaves only admin, so the list below is exactly the accounts this test adds.
    Sql(kUsersDatabasePath, "DELETE FROM users WHERE user_login <> 'admin';");
    Sql(kUsersDatabasePath, "UPDATE users SET user_name='Administrator' WHERE user_login='admin';");
    AddAccount("zed", "admin", 1, 1, 1);
    AddAccount("bob", "user", 1, 0, 1);
    AddAccount("amy", "user", 0, 1, 0);
    // The "guest" account must not appear in the list below.
    AddAccount("ghost", "guest", 0, 0, 0);
    const std::string admin = SessionFor("admin");
    const Variant users = client_->Command({{kAct, "get_user_list"}, {kSession, admin}});
    const auto adminRow = [](const std::string& login, const std::string& name) {
        return Variant(MapVariant{{kUserLogin, login}, {kUserType, kAdmin}, {kUserName, name}});
    };
    const auto userRow = [](const std::string& login, int exportRule, int deleteRule, int recordRule) {
        return Variant(MapVariant{{kUserLogin, login},
                                  {kUserType, kUser},
                                  {kUserName, "Name"},
                                  {kUserExportRule, exportRule},
                                  {kUserDeleteRule, deleteRule},
                                  {kUserRecordRule, recordRule}});
    };
    // Administrators come before users, each group in login order, and admin rows carry no rule
    // fields; the guest account is left out.
    EXPECT_EQ(users, Variant(MapVariant{{kReturnCode, 0x10000 + 66},
                                        {kUserList, VectorVariant{adminRow("admin", "Administrator"),
                                                                  adminRow("zed", "Name"), userRow("amy", 0, 1, 0),
                                                                  userRow("bob", 1, 0, 1)}}}));

    const Variant types = client_->Command({{kAct, "get_user_type_list"}, {kSession, admin}});
    // The type list offers only admin and user.
    EXPECT_EQ(types, Variant(MapVariant{{kReturnCode, 0x10000 + 7},
                                        {kUserTypeList, VectorVariant{MapVariant{{kUserType, kAdmin}},
                                                                      MapVariant{{kUserType, kUser}}}}}));
}

// Quotes and other SQL in sessions, logins and names find nobody and change nothing.
TEST_F(Users, InjectedTextFindsNobodyAndChangesNothing) {
    // A live admin session, used by the cases that must get past the session check to reach login
    // and name validation.
    const std::string admin = SessionFor("admin");
    AddAccount("victim", "user", 0, 0, 0);
    // An empty stored session makes an injected "session=''" match possible if it were pasted into
    // SQL, so that case can find a row.
    Sql(kUsersDatabasePath, "UPDATE users SET session='' WHERE user_login='victim';");
    // A valid session in upper case; it must not match, so sessions compare case-sensitively.
    std::string upper = admin;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Every case below must leave this snapshot untouched.
    const std::string before = UsersTable();
    const struct {
        const char* name;
        MapVariant request;
        long long code;
    } cases[] = {
        {"or-true session", {{kAct, "get_user_list"}, {kSession, "' OR '1'='1"}}, LOGIN},
        {"or-true session of hex length", {{kAct, "get_user_list"}, {kSession, "0123456789abcdef0123' OR '1'='1"}}, LOGIN},
        {"comment session", {{kAct, "delete_user"}, {kSession, "x' OR user_type='admin' --"}, {kUserLogin, "victim"}}, LOGIN},
        {"upper-case session", {{kAct, "get_user_list"}, {kSession, upper}}, LOGIN},
        {"logout of an injected session", {{kAct, "logout"}, {kSession, "' OR session='"}}, LOGIN},
        {"login with a quote", {{kAct, "login"}, {kUserLogin, "admin' --"}, {kUserPassword, "x"}}, ARGUMENT},
        {"password with a quote", {{kAct, "login"}, {kUserLogin, "admin"}, {kUserPassword, "' OR '1'='1"}}, LOGIN},
        {"delete of an injected login", {{kAct, "delete_user"}, {kSession, admin}, {kUserLogin, "x' OR '1'='1"}}, ARGUMENT},
        {"set_user of an injected login",
         {{kAct, "set_user"}, {kSession, admin}, {kUserLogin, "victim' OR '1'='1"}, {kUserType, kAdmin}, {kUserName, "X"}},
         ARGUMENT},
        {"set_user with a quoted name",
         {{kAct, "set_user"}, {kSession, admin}, {kUserLogin, "victim"}, {kUserType, kAdmin}, {kUserName, "X', user_type='admin"}},
         ARGUMENT},
        {"add_user with a quoted name",
         {{kAct, "add_user"}, {kSession, admin}, {kUserLogin, "mallory"}, {kUserPassword, "pw"}, {kUserType, kAdmin},
          {kUserName, "O'Brien"}},
         ARGUMENT},
        {"add_user with a quoted login",
         {{kAct, "add_user"}, {kSession, admin}, {kUserLogin, "m'); DROP TABLE users; --"}, {kUserPassword, "pw"},
          {kUserType, kAdmin}, {kUserName, "M"}},
         ARGUMENT},
    };
    // Bad sessions give LOGIN; quotes in logins and names give ARGUMENT; a quoted password is only
    // compared, so it gives LOGIN.
    for (const auto& c : cases) {
        EXPECT_EQ(ReturnCode(client_->Command(c.request)), c.code) << c.name;
    }
    EXPECT_EQ(UsersTable(), before);
}

}  // namespace
}  // namespace helmd_test
