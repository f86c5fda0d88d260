// The MIB classes' own rules, without an SNMP engine: OIDs, cell values,
// the transposed table layout and walk order, scalars, and the command
// client's handling of helmd's replies.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/constants.h"
#include "common/errors.h"
#include "common/testing/log_capture.h"
#include "common/testing/variant_printer.h"
#include "snmp/dbussafeconnection.h"
#include "snmp/groups/datetimemibgroup.h"
#include "snmp/mib/controlledmibleaf.h"
#include "snmp/mib/imibtable.h"
#include "snmp/sessionmanager.h"

namespace vorn {
namespace {

TEST(OidTest, ParsesAndPrintsDottedForms) {
    EXPECT_EQ(ParseOid("1.3.6.1.4.1.32473.7"), (Oid{1, 3, 6, 1, 4, 1, 32473, 7}));
    EXPECT_EQ(ParseOid(".1.3"), (Oid{1, 3}));
    EXPECT_EQ(OidText(Oid{1, 3, 6}), "1.3.6");
    // A leading dot is optional. Each bad form throws: empty, a lone dot, an empty arc, a trailing
    // dot, a non-digit, and an arc one past the 32-bit maximum.
    for (const char* bad : {"", ".", "1..3", "1.3.", "1.x", "1.4294967296"}) {
        EXPECT_THROW(ParseOid(bad), std::invalid_argument) << bad;
    }
}

TEST(MibValueTest, ShowsReplyValuesAsCellsDo) {
    EXPECT_EQ(MibValue::FromVariant(Variant("Склад")), MibValue::Octets("Склад"));
    // A double becomes text with six decimals, so 2.5 reads "2.500000".
    EXPECT_EQ(MibValue::FromVariant(Variant(2.5)), MibValue::Octets("2.500000"));
    // All 64 bits are kept: a space of 2^32 + 5 is not shown as 5.
    EXPECT_EQ(MibValue::FromVariant(Variant(4294967301LL)).GetInteger(), 4294967301LL);
    EXPECT_EQ(MibValue::FromVariant(Variant(-7LL)).Text(), "-7");
    // Null, map and vector values have no cell form; both conversions throw runtime_error.
    for (const Variant& value : {Variant(), Variant(MapVariant{}), Variant(VectorVariant{})}) {
        EXPECT_THROW(MibValue::FromVariant(value), std::runtime_error);
        EXPECT_THROW(variantToString(value), std::runtime_error);
    }
    EXPECT_EQ(variantToString(Variant(-3LL)), "-3");
}

TEST(MibValueTest, AnIntegerBeyondThe32BitRangeReadsAsItsNearestBound) {
    // Values outside the 32-bit range clamp to the nearest bound rather than being truncated. A
    // plain cast would turn 2^32 + 1 into 1 and 2^31 into INT32_MIN.
    const std::pair<long long, std::int32_t> cases[] = {
        {0, 0},
        {-7, -7},
        {2147483647LL, 2147483647},
        {2147483648LL, 2147483647},
        {4294967297LL, 2147483647},  // 2^32 + 1 does not wrap round to 1
        {LLONG_MAX, 2147483647},
        {-2147483648LL, INT32_MIN},
        {-2147483649LL, INT32_MIN},
        {LLONG_MIN, INT32_MIN},
    };
    for (const auto& [value, shown] : cases) EXPECT_EQ(MibValue::Integer(value).GetInteger32(), shown) << value;
}

TEST(MibValueTest, ParsesNumbersAsTheCellsTextReads) {
    // The leading space is skipped and the fraction dropped, so " 12.5" reads 12; text without
    // digits throws invalid_argument.
    EXPECT_EQ(ParseInteger(" 12.5"), 12);
    EXPECT_EQ(ParseDouble("12.500000"), 12.5);
    EXPECT_THROW(ParseInteger("high"), std::invalid_argument);
    EXPECT_THROW(ParseDouble("loud"), std::invalid_argument);
}

// A table of items laid out by the framework, filled from a fixed list.
class ListTable : public IMibTable {
public:
    // The layout is transposed: each item is a column and each field a row, so OID {item+1,
    // field+1} names cell (item, field). The cell holds 100*item + field, so {12,3} is item 11,
    // field 2, value 1102.
    ListTable(int items, int fields, bool pending) : IMibTable("1.3.6.1.4.1.32473.99.1"), items_(items), fields_(fields), pending_(pending) {}
    int SetCell(int column, int row) override {
        applied.emplace_back(column, row);
        return kNoError;
    }
    void Fill() override {
        Clear();
        // With `pending`, one extra column is added whose cells Fill never sets.
        for (int i = 0; i < items_; ++i) add_col(MibAccess::kReadWrite);
        if (pending_) add_col(MibAccess::kReadWrite);
        // With no items and no pending column, no rows are added and the table stays empty.
        if (ColumnCount() == 0) return;
        for (int k = 0; k < fields_; ++k) add_row();
        for (int i = 0; i < items_; ++i) {
            for (int k = 0; k < fields_; ++k) {
                // Field 0 is read-only in every item; the other fields are writable.
                GetCell(i, k)->set_value_and_access(Variant(100LL * i + k), k,
                                                    k == 0 ? MibAccess::kReadOnly : MibAccess::kReadWrite);
            }
        }
    }
    std::shared_ptr<IManager> GetManager() override { return nullptr; }
    // The (column, row) pair of each SetCell call, zero-based and in call order.
    std::vector<std::pair<int, int>> applied;

private:
    int items_;
    int fields_;
    bool pending_;
};

std::vector<Oid> WalkOrder(IMibTable& table) {
    std::vector<Oid> order;
    Oid after;
    // An empty OID starts before the first instance; false asks for the instance strictly after
    // `after`. The loop ends when GetNext returns nothing.
    while (const auto next = table.GetNext(after, false)) {
        order.push_back(next->first);
        after = next->first;
    }
    return order;
}

TEST(IMibTableTest, WalksOneItemAfterTheOtherPastColumnNine) {
    ListTable table(12, 3, false);
    table.Fill();
    const auto order = WalkOrder(table);
    // 12 items times 3 fields gives 36 instances.
    ASSERT_EQ(order.size(), 36u);
    EXPECT_EQ(order[0], (Oid{1, 1}));
    EXPECT_EQ(order[2], (Oid{1, 3}));
    EXPECT_EQ(order[3], (Oid{2, 1}));
    // Index 27 is 9 items times 3 fields in. Arcs compare as numbers, so {10,1} follows {9,3}.
    EXPECT_EQ(order[27], (Oid{10, 1}));  // 10 after 9, not after 1
    EXPECT_EQ(table.Get(Oid{12, 3})->GetInteger(), 1102);
    EXPECT_FALSE(table.Get(Oid{13, 1}));
    EXPECT_FALSE(table.Get(Oid{0, 1}));
    // true lets GetNext return the given OID itself.
    EXPECT_EQ(table.GetNext(Oid{2, 3}, true)->first, (Oid{2, 3}));
}

TEST(IMibTableTest, AnEmptyListHasNoInstancesAndRefusesWrites) {
    ListTable table(0, 8, false);
    table.Fill();
    EXPECT_TRUE(WalkOrder(table).empty());
    // Without rows, any write is kNoCreation.
    EXPECT_EQ(table.CheckWrite(Oid{1, 1}, MibValue::Integer(1)), kNoCreation);
}

TEST(IMibTableTest, ChecksAccessAndTypeBeforeAnythingIsWritten) {
    ListTable table(2, 3, false);
    table.Fill();
    // Field 0 of every item is read-only, so it is refused as not writable before the type is
    // checked.
    EXPECT_EQ(table.CheckWrite(Oid{1, 1}, MibValue::Integer(5)), kNotWritable);
    EXPECT_EQ(table.CheckWrite(Oid{1, 2}, MibValue::Octets("5")), kWrongType);
    EXPECT_EQ(table.CheckWrite(Oid{1, 2}, MibValue::Integer(5)), kNoError);
    EXPECT_EQ(table.CheckWrite(Oid{3, 2}, MibValue::Integer(5)), kNoCreation);
    // Three arcs name no cell, so the write is kNoCreation.
    EXPECT_EQ(table.CheckWrite(Oid{1, 2, 0}, MibValue::Integer(5)), kNoCreation);
    std::vector<MibWrite> writes{{Oid{2, 2}, MibValue::Integer(7)}, {Oid{2, 3}, MibValue::Integer(8)}};
    table.Write(writes);
    // OIDs {2,2} and {2,3} reach SetCell as column 1, rows 1 and 2: zero-based, in the order
    // written.
    EXPECT_EQ(table.applied, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}}));
    EXPECT_EQ(table.Get(Oid{2, 3})->GetInteger(), 8);
}

TEST(IMibTableTest, APasswordCellIsNeverShown) {
    ListTable table(1, 2, false);
    table.Fill();
    table.GetCell(0, 1)->SetValue(MibValue::Octets("secret"));
    table.GetCell(0, 1)->Hide();
    // After Hide, Get answers an empty string while TextAt still returns the stored text.
    EXPECT_EQ(*table.Get(Oid{1, 2}), MibValue::Octets(""));
    EXPECT_EQ(table.TextAt(0, 1), "secret");
}

TEST(ControlledMibLeafTest, AGetterFailureReadsTheDefault) {
    // Throwing getters: Get answers the type's default (0 or "") instead of failing.
    ControlledMibLeaf<long long> number("1.3.6.1.4.1.32473.99.2.0", MibAccess::kReadOnly,
                                        []() -> long long { throw std::runtime_error("no answer"); });
    ControlledMibLeaf<std::string> text("1.3.6.1.4.1.32473.99.3.0", MibAccess::kReadWrite,
                                        []() -> std::string { throw std::runtime_error("no answer"); });
    // Registration drops the trailing .0; Get takes the remaining instance arc {0}, and {1} has no
    // instance.
    EXPECT_EQ(number.Registration(), (Oid{1, 3, 6, 1, 4, 1, 32473, 99, 2}));
    EXPECT_EQ(*number.Get(Oid{0}), MibValue::Integer(0));
    EXPECT_EQ(*text.Get(Oid{0}), MibValue::Octets(""));
    EXPECT_FALSE(number.Get(Oid{1}));
    // A read-only leaf refuses as not writable; the string leaf refuses an integer as the wrong
    // type.
    EXPECT_EQ(number.CheckWrite(Oid{0}, MibValue::Integer(1)), kNotWritable);
    EXPECT_EQ(text.CheckWrite(Oid{0}, MibValue::Integer(1)), kWrongType);
}

TEST(ControlledMibLeafTest, WithoutAGetterAWrittenValueIsReadBackUnlessHidden) {
    ControlledMibLeaf<std::string> name("1.3.6.1.4.1.32473.99.4.0", MibAccess::kReadWrite);
    ControlledMibLeaf<std::string> password("1.3.6.1.4.1.32473.99.5.0", MibAccess::kReadWrite);
    // HideValue blanks what Get answers, while Value() keeps what was written.
    password.HideValue();
    std::vector<MibWrite> writes{{Oid{0}, MibValue::Octets("admin")}};
    name.Write(writes);
    // The same write list is reused with a new value for the second leaf.
    writes[0].value = MibValue::Octets("bexor");
    password.Write(writes);
    EXPECT_EQ(*name.Get(Oid{0}), MibValue::Octets("admin"));
    EXPECT_EQ(*password.Get(Oid{0}), MibValue::Octets(""));
    EXPECT_EQ(password.Value(), "bexor");
}

TEST(ControlledMibLeafTest, ASetterFailureAnswersBadValue) {
    // No getter ({}); the throwing setter makes the write's status kBadValue instead of letting
    // the exception out.
    ControlledMibLeaf<long long> action("1.3.6.1.4.1.32473.99.6.0", MibAccess::kReadWrite, {},
                                        [](const long long&) { throw std::runtime_error("refused"); });
    std::vector<MibWrite> writes{{Oid{0}, MibValue::Integer(1)}};
    action.Write(writes);
    EXPECT_EQ(writes[0].status, kBadValue);
}

// The error triple of a refused command is no standard exception to the
// agent's log lines, though it is one to C++.
TEST(ControlledMibLeafTest, ASetterFailureLogsWhatOnlyOfAStandardException) {
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { throw std::runtime_error("refused"); }, "@Snmp|32783|DBUS_SEND_METHOD|refused"},
        {[] { ThrowError(SOURCE_SNMP, Variant("refused"), ": bad result"); },
         "@Snmp|32783|DBUS_SEND_METHOD|unknown error"},
    };
    for (const auto& [failure, line] : cases) {
        // A fresh capture for each case, so each checks only its own log line.
        LogCapture capture;
        ControlledMibLeaf<long long> action("1.3.6.1.4.1.32473.99.6.0", MibAccess::kReadWrite, {},
                                            [&failure](const long long&) { failure(); });
        std::vector<MibWrite> writes{{Oid{0}, MibValue::Integer(1)}};
        action.Write(writes);
        EXPECT_EQ(writes[0].status, kBadValue);
        EXPECT_EQ(capture.Texts(), std::vector<std::string>{line});
    }
}

TEST(DateTimeTest, ATimeSentBackIsNeverBehindTheTimeRead) {
    using std::chrono::milliseconds;
    // The result is the time read plus whole elapsed seconds plus one. So 1000 with 0 ms gives
    // 1001, with 999 ms still 1001, and with 2300 ms 1000 + 2 + 1 = 1003.
    EXPECT_EQ(DateTimeMibGroup::CurrentTime(1000, milliseconds(0)), 1001);
    EXPECT_EQ(DateTimeMibGroup::CurrentTime(1000, milliseconds(999)), 1001);
    EXPECT_EQ(DateTimeMibGroup::CurrentTime(1000, milliseconds(2300)), 1003);
}

TEST(DBusSafeConnectionTest, RepliesOfEveryShape) {
    Variant answer;
    // The sender gets the request, a timeout and an error string, and returns the reply if there
    // is one. Here it returns whatever `answer` holds, so each case sets `answer` first.
    DBusSafeConnection connection([&answer](const Variant&, std::chrono::milliseconds, std::string&) {
        return std::optional<Variant>(answer);
    });
    // This code is accepted, and the reply map comes back with its fields.
    answer = MapVariant{{kReturnCode, 0x10000LL + 6}, {"x", 1LL}};
    EXPECT_EQ(connection.sendDBusMessage("get_all_info", "s").at("x"), Variant(1LL));
    // A string code, a negative code, a missing code and no map at all each throw FindException
    // with the same text.
    for (const Variant& malformed : {Variant(MapVariant{{kReturnCode, "0x10006"}}), Variant(MapVariant{{kReturnCode, -1LL}}),
                                     Variant(MapVariant{}), Variant()}) {
        answer = malformed;
        try {
            connection.sendDBusMessage("get_all_info", "s");
            ADD_FAILURE() << "accepted";
        } catch (const FindException& error) {
            EXPECT_STREQ(error.what(), "return_code No result code.");
        }
    }
    // An INTERNAL code throws the error triple: source, helmd's message and the ": bad result"
    // suffix.
    answer = MapVariant{{kReturnCode, static_cast<long long>(INTERNAL)}, {kReturnMessage, "broken"}};
    try {
        connection.sendDBusMessage("get_all_info", "s");
        ADD_FAILURE() << "accepted";
    } catch (const ThrowType& triple) {
        EXPECT_EQ(std::get<0>(triple), SOURCE_SNMP);
        EXPECT_EQ(std::get<1>(triple), Variant("broken"));
        EXPECT_EQ(std::get<2>(triple), ": bad result");
    }
}

TEST(DBusSafeConnectionTest, NoReplyGivesTheTimeOutAnswerWithoutSecrets) {
    DBusSafeConnection connection([](const Variant&, std::chrono::milliseconds, std::string& error) {
        error = " no reply";
        return std::optional<Variant>();
    });
    // No reply makes Request build one instead of throwing: DBUS_GET_RESPONSE, with "act=login "
    // plus the sender's error text. Neither the login nor the password appears in it.
    const Variant reply = connection.Request(
        MapVariant{{kAct, "login"}, {kUserLogin, "admin"}, {kUserPassword, "bexor"}});
    EXPECT_EQ(GetFieldOr(kReturnCode, reply, Variant()), Variant(static_cast<long long>(DBUS_GET_RESPONSE)));
    EXPECT_EQ(GetFieldOr(kReturnMessage, reply, Variant()), Variant("act=login  no reply"));
}

TEST(DBusSafeConnectionTest, ARefusalQuotingASecretIsBlankedOut) {
    DBusSafeConnection connection([](const Variant&, std::chrono::milliseconds, std::string&) {
        return std::optional<Variant>(
            MapVariant{{kReturnCode, static_cast<long long>(ARGUMENT)}, {kReturnMessage, "Bad storage password top secret"}});
    });
    try {
        // helmd's message quotes the request's storage password, and the thrown message has it
        // replaced.
        connection.sendDBusMessage(MapVariant{{kAct, "add_storage_password"}, {kStoragePassword, "top secret"}});
        ADD_FAILURE() << "accepted";
    } catch (const ThrowType& triple) {
        EXPECT_EQ(std::get<1>(triple), Variant("Bad storage password *****"));
    }
    // Every occurrence of a secret is replaced, not only the first.
    EXPECT_EQ(RedactSecrets("session abc and abc", MapVariant{{kSession, "abc"}}), "session ***** and *****");
    EXPECT_EQ(RedactSecrets("nothing", MapVariant{{kStoragePassword, ""}}), "nothing");
}

// helmd answers LOGIN both for a session it does not know and for a command
// the session's user has no right to; only the first loses the session.
TEST(SessionManagerTest, ARefusalLosesTheSessionOnlyWhenHelmdNoLongerKnowsIt) {
    // A fake helmd. Login adds "s-user" to `known`. Other commands succeed only under a known
    // session, except the administrator-only one, and are otherwise refused with LOGIN.
    std::set<std::string> known;
    std::vector<std::string> acts;
    auto connection = std::make_shared<DBusSafeConnection>(
        [&](const Variant& request, std::chrono::milliseconds, std::string&) {
            const std::string act = GetStringField(kAct, request, WHERE);
            acts.push_back(act);
            if (act == "login") {
                known.insert("s-user");
                return std::optional<Variant>(MapVariant{{kReturnCode, kReplyFlag + 1}, {kSession, "s-user"}});
            }
            const bool allowed = known.count(GetStringField(kSession, request, WHERE)) != 0 &&
                                 act != "get_storage_password_list";  // for administrators only
            return std::optional<Variant>(allowed ? MapVariant{{kReturnCode, kReplyFlag}}
                                                  : MapVariant{{kReturnCode, static_cast<long long>(LOGIN)},
                                                               {kReturnMessage, "act=" + act}});
        });
    // SessionCommands sends each command under the session that `session` holds.
    auto session = std::make_shared<SessionManager>(connection, std::chrono::seconds(0));
    const SessionCommands commands(connection, session);
    ASSERT_TRUE(session->Login("user", "pass"));

    acts.clear();
    EXPECT_THROW(commands.Send("get_storage_password_list"), ThrowType);
    // After a LOGIN refusal, get_user_type_list is sent. Here it succeeds because the session is
    // still known, so the refusal is treated as a missing right and the session is kept.
    EXPECT_EQ(acts, (std::vector<std::string>{"get_storage_password_list", "get_user_type_list"}));
    EXPECT_NO_THROW(session->ThrowIfLost());
    EXPECT_TRUE(session->LoggedIn());

    // With `known` empty, the follow-up is refused too, so the session counts as lost and
    // ThrowIfLost throws SessionLost.
    known.clear();  // another login of the user took the session
    acts.clear();
    EXPECT_THROW(commands.Send("get_storage_list"), ThrowType);
    EXPECT_EQ(acts, (std::vector<std::string>{"get_storage_list", "get_user_type_list"}));
    EXPECT_THROW(session->ThrowIfLost(), SessionLost);
    EXPECT_FALSE(session->LoggedIn());

    // A new login clears the lost state and commands go through again.
    ASSERT_TRUE(session->Login("user", "pass"));
    EXPECT_NO_THROW(session->ThrowIfLost());
    EXPECT_NO_THROW(commands.Send("get_storage_list"));
}

TEST(SessionManagerTest, ARefusedLogoutIsLoggedAsALoginError) {
    LogCapture capture;
    auto connection = std::make_shared<DBusSafeConnection>([](const Variant&, std::chrono::milliseconds, std::string&) {
        return std::optional<Variant>(
            MapVariant{{kReturnCode, static_cast<long long>(LOGIN)}, {kReturnMessage, "act=logout"}});
    });
    SessionManager session(connection, std::chrono::seconds(0));
    // A LOGIN refusal of logout makes Logout return false and log exactly one LOGIN line.
    EXPECT_FALSE(session.Logout());
    EXPECT_EQ(capture.Texts(), std::vector<std::string>{"@Snmp|32801|LOGIN|: Login error"});
}

}  // namespace
}  // namespace vorn
