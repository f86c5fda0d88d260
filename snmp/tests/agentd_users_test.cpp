// The authorization and users groups against the real helmd: the login
// through three writes, the users table with its edit, add and delete
// flows, and the checks of written types and access.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "common/testing/wait.h"
#include "snmp/tests/agentd_fixture.h"

namespace agentd_test {
namespace {

const std::string kAuth = kEnterprise + ".4";
const std::string kUsers = kEnterprise + ".3";
const std::string kTable = kUsers + ".2";

std::string Cell(int column, int row) { return kTable + "." + std::to_string(column) + "." + std::to_string(row); }

// users.db through the sqlite3 tool, waiting while helmd holds the file.
std::string UsersDb(const std::string& query) {
    const std::string output = helmd_test::Sql(kUsersDatabasePath, "PRAGMA busy_timeout=10000; " + query);
    const auto firstLine = output.find('\n');  // the pragma's own answer
    return firstLine == std::string::npos ? std::string() : output.substr(firstLine + 1);
}

void AddAccount(const std::string& login, int exportRule, int deleteRule, int recordRule) {
    UsersDb("INSERT OR REPLACE INTO users (user_login, user_password, user_name, user_type, user_export_rule, "
            "user_delete_rule, user_record_rule) VALUES ('" + login + "', 'x', 'Name', 'user', " +
            std::to_string(exportRule) + ", " + std::to_string(deleteRule) + ", " + std::to_string(recordRule) + ");");
}

// Runs `attempt` until one ends within `window` of its start and gives that
// one's result. An attempt opens the window with a write and then asks; an
// answer that comes after the window has closed (a busy machine) proves
// nothing, so the next attempt opens it again.
bool JudgedWithin(std::chrono::steady_clock::duration window, const std::function<bool()>& attempt) {
    bool result = false;
    WaitUntil(
        [&] {
            const auto start = std::chrono::steady_clock::now();
            result = attempt();
            return std::chrono::steady_clock::now() - start < window;
        },
        std::chrono::minutes(2));
    return result;
}

// The column of a user in the table (columns follow helmd's list order).
int ColumnOf(const Station& station, const std::string& login) {
    for (int column = 1; column <= 9; ++column) {
        if (station.Value(Cell(column, 1)) == login) return column;
    }
    return 0;
}

class AgentdUsersTest : public AgentdSuite {
protected:
    static void SetUpTestSuite() {
        StartBoard();
        StartHelmd();
        AddAccount("ulyana", 1, 0, 1);
        StartAgent();
    }
    static void TearDownTestSuite() { StopAll(); }
    void SetUp() override { ASSERT_EQ(Login(*station_).error, ""); }
};

TEST_F(AgentdUsersTest, LoginThroughTheAuthorizationGroupFillsTheGroups) {
    EXPECT_EQ(station_->Value(kAuth + ".3.0"), "1");
    EXPECT_EQ(station_->Value(kAuth + ".2.0"), "");  // the password is gone
    EXPECT_EQ(station_->Value(kAuth + ".1.0"), "admin");
    EXPECT_EQ(station_->Value(kUsers + ".1.0"), "admin;  user;  ");
    EXPECT_EQ(station_->Value(kEnterprise + ".9.3.0"), "KRS-R340.2");
}

TEST_F(AgentdUsersTest, AWrongPasswordAnswersBadValueAndLogsNoSecret) {
    EXPECT_EQ(Login(*station_, "admin", "not-the-pass").error, "badValue");
    EXPECT_EQ(station_->Value(kAuth + ".3.0"), "0");
    EXPECT_EQ(station_->Value(kAuth + ".2.0"), "");
    EXPECT_EQ(station_->Value(kUsers + ".1.0"), "");  // helmd refuses commands now
    EXPECT_TRUE(log_->WaitFor("Wrong login/pass"));
    for (const auto& line : log_->Lines()) EXPECT_EQ(line.find("not-the-pass"), std::string::npos) << line;
}

TEST_F(AgentdUsersTest, APasswordWrittenAloneIsNeverReadable) {
    ASSERT_EQ(station_->Set(kAuth + ".2.0", 's', "pending-secret").error, "");
    EXPECT_EQ(station_->Value(kAuth + ".2.0"), "");
}

TEST_F(AgentdUsersTest, OtherActionValuesChangeNothingAndZeroLogsOut) {
    EXPECT_EQ(station_->Set(kAuth + ".3.0", 'i', "2").error, "");
    EXPECT_EQ(station_->Value(kAuth + ".3.0"), "1");
    EXPECT_EQ(station_->Set(kAuth + ".3.0", 'i', "0").error, "");
    EXPECT_EQ(station_->Value(kAuth + ".3.0"), "0");
    EXPECT_EQ(UsersDb("SELECT session FROM users WHERE user_login='admin'"), "");
    // Logging out again sends an empty session, which helmd refuses: still noError.
    EXPECT_EQ(station_->Set(kAuth + ".3.0", 'i', "0").error, "");
}

TEST_F(AgentdUsersTest, TheTableShowsUsersWithHiddenPasswordsAndFixedAdministratorRules) {
    const SnmpAnswer walk = station_->Walk(kTable);
    ASSERT_EQ(walk.CountUnder(kTable), 16u) << walk.out;
    EXPECT_EQ(station_->Value(Cell(1, 1)), "admin");
    EXPECT_EQ(station_->Value(Cell(1, 3)), "admin");
    EXPECT_EQ(station_->Value(Cell(1, 5)), "1");
    EXPECT_EQ(station_->Value(Cell(2, 1)), "ulyana");
    EXPECT_EQ(station_->Value(Cell(2, 3)), "user");
    EXPECT_EQ(station_->Get({Cell(2, 5), Cell(2, 6), Cell(2, 7), Cell(2, 8)}).out,
              Cell(2, 5) + " = INTEGER: 1\n" + Cell(2, 6) + " = INTEGER: 0\n" + Cell(2, 7) + " = INTEGER: 1\n" +
                  Cell(2, 8) + " = INTEGER: 0\n");
    for (int column : {1, 2}) EXPECT_EQ(station_->Get(Cell(column, 2)).out, Cell(column, 2) + " = \"\"\n");
}

TEST_F(AgentdUsersTest, WritesOfTheWrongTypeOrToReadOnlyObjectsAreRefused) {
    struct Case {
        std::string oid;
        char type;
        std::string value;
        std::string error;
    };
    const Case cases[] = {
        {Cell(2, 4), 'i', "5", "wrongType"},              // a name is a text
        {Cell(2, 5), 's', "1", "wrongType"},              // a rule is an integer
        {kAuth + ".3.0", 's', "1", "wrongType"},
        {Cell(1, 5), 'i', "0", "notWritable"},            // an administrator's rules
        {kEnterprise + ".9.2.0", 's', "x", "notWritable"},  // the version
        {kUsers + ".1.0", 's', "x", "notWritable"},
        {Cell(9, 1), 's', "x", "noCreation"},             // no such column
        {kTable + ".1.1.1", 's', "x", "noCreation"},
    };
    for (const Case& c : cases) EXPECT_EQ(station_->Set(c.oid, c.type, c.value).error, c.error) << c.oid;
    EXPECT_EQ(UsersDb("SELECT user_name FROM users WHERE user_login='ulyana'"), "Name");
}

TEST_F(AgentdUsersTest, AnEditIsSavedWithTheActionAndSendsNoPassword) {
    const std::string before = UsersDb("SELECT user_password FROM users WHERE user_login='ulyana'");
    ASSERT_EQ(station_->Set(Cell(2, 4), 's', "Иван Петров").error, "");
    EXPECT_EQ(station_->Value(Cell(2, 8)), "1");
    EXPECT_EQ(UsersDb("SELECT user_name FROM users WHERE user_login='ulyana'"), "Name");
    ASSERT_EQ(station_->Set(Cell(2, 8), 'i', "2").error, "");
    // The name reaches helmd as its own UTF-8 bytes; the password is unchanged.
    EXPECT_EQ(UsersDb("SELECT user_name FROM users WHERE user_login='ulyana'"), "Иван Петров");
    EXPECT_EQ(UsersDb("SELECT user_password FROM users WHERE user_login='ulyana'"), before);
    EXPECT_EQ(station_->Value(Cell(2, 8)), "0");
}

TEST_F(AgentdUsersTest, AUserIsAddedThroughTheNewColumnAndDeletedWithItsAction) {
    ASSERT_EQ(station_->Set(kUsers + ".3.0", 'i', "1").error, "");
    EXPECT_EQ(station_->Value(kUsers + ".3.0"), "0");
    EXPECT_EQ(station_->Get({Cell(3, 1), Cell(3, 5), Cell(3, 8)}).out,
              Cell(3, 1) + " = \"\"\n" + Cell(3, 5) + " = INTEGER: 0\n" + Cell(3, 8) + " = INTEGER: 0\n");
    ASSERT_EQ(station_->Set({{Cell(3, 1), 's', "viktor"},
                             {Cell(3, 2), 's', "v1ktor-pass"},
                             {Cell(3, 3), 's', "user"},
                             {Cell(3, 4), 's', "Viktor"},
                             {Cell(3, 5), 'i', "1"},
                             {Cell(3, 6), 'i', "1"},
                             {Cell(3, 7), 'i', "0"}})
                  .error,
              "");
    EXPECT_EQ(station_->Value(Cell(3, 2)), "");  // a written password is not shown either
    ASSERT_EQ(station_->Set(Cell(3, 8), 'i', "2").error, "");
    EXPECT_EQ(UsersDb("SELECT user_type, user_name, user_export_rule, user_delete_rule, user_record_rule FROM users "
                      "WHERE user_login='viktor'"),
              "user|Viktor|1|1|0");
    EXPECT_EQ(UsersDb("SELECT user_password FROM users WHERE user_login='viktor'"), Md5Hex("v1ktor-pass"));
    EXPECT_EQ(station_->Walk(kTable).CountUnder(kTable), 24u);

    const int column = ColumnOf(*station_, "viktor");
    ASSERT_NE(column, 0);
    ASSERT_EQ(station_->Set(Cell(column, 8), 'i', "3").error, "");
    EXPECT_EQ(UsersDb("SELECT count(*) FROM users WHERE user_login='viktor'"), "0");
    EXPECT_EQ(station_->Walk(kTable).CountUnder(kTable), 16u);
}

TEST_F(AgentdUsersTest, ARefusedAddAnswersBadValueAndKeepsTheColumn) {
    ASSERT_EQ(station_->Set(kUsers + ".3.0", 'i', "1").error, "");
    ASSERT_EQ(station_->Set({{Cell(3, 1), 's', "ulyana"}, {Cell(3, 2), 's', "pw"}, {Cell(3, 3), 's', "user"},
                             {Cell(3, 4), 's', "Twin"}})
                  .error,
              "");
    EXPECT_EQ(station_->Set(Cell(3, 8), 'i', "2").error, "badValue");  // the login exists
    EXPECT_EQ(station_->Value(Cell(3, 4)), "Twin");
    // Corrected, the same column is saved.
    ASSERT_EQ(station_->Set({{Cell(3, 1), 's', "uliana2"}, {Cell(3, 2), 's', "pw2pw2"}}).error, "");
    EXPECT_EQ(station_->Set(Cell(3, 8), 'i', "2").error, "");
    EXPECT_EQ(UsersDb("SELECT user_name FROM users WHERE user_login='uliana2'"), "Twin");
    const int column = ColumnOf(*station_, "uliana2");
    ASSERT_NE(column, 0);
    ASSERT_EQ(station_->Set(Cell(column, 8), 'i', "3").error, "");
    EXPECT_EQ(UsersDb("SELECT count(*) FROM users WHERE user_login='uliana2'"), "0");
}

TEST_F(AgentdUsersTest, AnUnknownActionIsKeptAndChangesNothing) {
    ASSERT_EQ(station_->Set(Cell(2, 8), 'i', "5").error, "");
    EXPECT_EQ(station_->Value(Cell(2, 8)), "5");
    EXPECT_EQ(UsersDb("SELECT count(*) FROM users"), "2");
}

TEST_F(AgentdUsersTest, AnOrdinaryUserSeesTheListButCannotChangeIt) {
    UsersDb("UPDATE users SET user_password='" + Md5Hex("ulyana-pw") + "' WHERE user_login='ulyana'");
    ASSERT_EQ(Login(*station_, "ulyana", "ulyana-pw").error, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));  // past the table's cache
    EXPECT_EQ(station_->Value(Cell(2, 1)), "ulyana");
    ASSERT_EQ(station_->Set(Cell(2, 4), 's', "Renamed").error, "");
    EXPECT_EQ(station_->Set(Cell(2, 8), 'i', "2").error, "badValue");
    EXPECT_EQ(station_->Set(Cell(2, 8), 'i', "0").error, "");
}

// helmd keeps one session per user for HTTP and SNMP: a login of the same
// user elsewhere (here straight over the bus, as webd logs in) ends the
// agent's session. Until a station logs in again, everything that comes
// from helmd answers genErr, cached values too, and the loss is logged once.
TEST_F(AgentdUsersTest, ASessionTakenByAnotherLoginAnswersGenErrUntilTheNextLogin) {
    ASSERT_EQ(station_->Value(kUsers + ".1.0"), "admin;  user;  ");
    ASSERT_EQ(station_->Value(kEnterprise + ".9.3.0"), "KRS-R340.2");
    const size_t before = log_->Lines().size();
    const Variant taken =
        client_->Command(MapVariant{{kAct, "login"}, {kUserLogin, "admin"}, {kUserPassword, "bexor"}});
    ASSERT_EQ(ReturnCode(taken), OK_API_LOGIN + kReplyFlag) << VariantToText(taken);

    for (int round = 0; round < 2; ++round) {
        for (const std::string& oid : {kUsers + ".1.0", kEnterprise + ".9.3.0", Cell(1, 1)}) {
            EXPECT_EQ(station_->Get(oid).error, "genError") << oid;
        }
        EXPECT_EQ(station_->Walk(kEnterprise).error, "genError");
        EXPECT_EQ(station_->Set(Cell(2, 4), 's', "Other").error, "genError");
    }
    EXPECT_EQ(station_->Value(kAuth + ".3.0"), "0");  // the station can see why
    const std::string lost = "no longer knows the session of admin";
    ASSERT_TRUE(log_->WaitFor(lost));
    const std::vector<std::string> lines = log_->Lines();
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<long>(before), lines.end(),
                            [&](const std::string& line) { return line.find(lost) != std::string::npos; }),
              1);

    ASSERT_EQ(Login(*station_).error, "");
    EXPECT_EQ(station_->Value(kUsers + ".1.0"), "admin;  user;  ");
    EXPECT_EQ(station_->Value(kEnterprise + ".9.3.0"), "KRS-R340.2");
}

// An agent whose edit time-out is short. Its session never idles out, so a
// slow start of the case cannot log it out before the edit is dropped.
class AgentdEditTimeoutTest : public AgentdSuite {
protected:
    static constexpr std::chrono::seconds kEditTimeout{5};
    static void SetUpTestSuite() {
        StartBoard();
        StartHelmd();
        AddAccount("ulyana", 1, 0, 1);
        StartAgent({{"VORN_SNMP_SESSION_IDLE", "0"}, {"VORN_SNMP_EDIT_TIMEOUT", std::to_string(kEditTimeout.count())}});
    }
    static void TearDownTestSuite() { StopAll(); }
};

// An agent whose session idle time-out is short.
class AgentdIdleTimeoutTest : public AgentdSuite {
protected:
    static constexpr std::chrono::seconds kIdle{6};
    static void SetUpTestSuite() {
        StartBoard();
        StartHelmd();
        StartAgent({{"VORN_SNMP_SESSION_IDLE", std::to_string(kIdle.count())}});
    }
    static void TearDownTestSuite() { StopAll(); }
};

TEST_F(AgentdEditTimeoutTest, AnAbandonedEditIsDroppedAfterItsTimeout) {
    ASSERT_EQ(Login(*station_).error, "");
    // Kept while the edit is open, for a while: the written cell and the new
    // column.
    std::chrono::steady_clock::time_point edited;
    EXPECT_TRUE(JudgedWithin(kEditTimeout,
                             [&] {
                                 if (station_->Set(kUsers + ".3.0", 'i', "1").error != "") return false;
                                 if (station_->Set(Cell(2, 4), 's', "Abandoned").error != "") return false;
                                 edited = std::chrono::steady_clock::now();
                                 return HoldsThroughout(
                                     [&] {
                                         return station_->Value(Cell(2, 4)) == "Abandoned" &&
                                                station_->Walk(kTable).CountUnder(kTable) == 24u;
                                     },
                                     std::chrono::milliseconds(1200));
                             }))
        << station_->Value(Cell(2, 4)) << ", " << station_->Walk(kTable).CountUnder(kTable) << " cells";
    // Past the edit's time-out, however long the requests above took.
    std::this_thread::sleep_until(edited + kEditTimeout + std::chrono::milliseconds(600));
    // The next request finds the edit abandoned: the table is helmd's again.
    EXPECT_EQ(station_->Value(Cell(2, 4)), "Name");
    EXPECT_EQ(station_->Value(Cell(2, 8)), "0");
    EXPECT_EQ(station_->Walk(kTable).CountUnder(kTable), 16u);
}

TEST_F(AgentdIdleTimeoutTest, AnIdleSessionIsLoggedOutAfterItsTimeout) {
    // Logged in, here and at helmd, while the session is not yet idle.
    EXPECT_TRUE(JudgedWithin(kIdle, [&] {
        return Login(*station_).error == "" && station_->Value(kAuth + ".3.0") == "1" &&
               UsersDb("SELECT session FROM users WHERE user_login='admin'") != "";
    }));
    std::this_thread::sleep_for(kIdle + std::chrono::milliseconds(600));
    EXPECT_EQ(station_->Value(kAuth + ".3.0"), "0");
    EXPECT_EQ(UsersDb("SELECT session FROM users WHERE user_login='admin'"), "");  // logged out at helmd
    EXPECT_EQ(station_->Value(kUsers + ".1.0"), "");
}

// A session that another login took while the station sat idle is lost,
// not merely idle: past the idle time-out a write answers genErr too, and
// the loss is logged, until a station logs in again.
TEST_F(AgentdIdleTimeoutTest, ASessionTakenWhileIdleAnswersGenErrUntilTheNextLogin) {
    ASSERT_EQ(Login(*station_).error, "");
    const Variant taken =
        client_->Command(MapVariant{{kAct, "login"}, {kUserLogin, "admin"}, {kUserPassword, "bexor"}});
    ASSERT_EQ(ReturnCode(taken), OK_API_LOGIN + kReplyFlag) << VariantToText(taken);
    std::this_thread::sleep_for(std::chrono::milliseconds(6600));  // past the idle time-out
    EXPECT_EQ(station_->Set(kEnterprise + ".9.1.0", 's', "Lost").error, "genError");
    EXPECT_EQ(station_->Get(kUsers + ".1.0").error, "genError");
    EXPECT_EQ(station_->Value(kAuth + ".3.0"), "0");
    EXPECT_TRUE(log_->WaitFor("no longer knows the session of admin"));

    ASSERT_EQ(Login(*station_).error, "");
    EXPECT_EQ(station_->Value(kUsers + ".1.0"), "admin;  user;  ");
}

}  // namespace
}  // namespace agentd_test
