// The log commands over logs.db as the board's logger fills it: the logger
// stand-in receives helmd's lines, and a fixed set of older lines is written
// into its tables directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <set>

#include "control/tests/time/board_suite.h"

namespace helmd_test {
namespace {

// Lines logged long ago (timestamps 1001 to 1012), beside the live ones.
// Codes 32768 (OK), 32814 (OK_TEMPERATURE_SYSTEM) and 29 (set_serial) are
// hidden from "get_log".
const char* const kOldLines =
    "INSERT INTO error_log VALUES (1001, 3, '@Storage', 32790, 'disk failed');"
    "INSERT INTO error_log VALUES (1002, 4, '@Temperature', 32835, 'hot');"
    "INSERT INTO error_log VALUES (1003, 3, '@Business', 32768, 'hidden');"
    "INSERT INTO error_log VALUES (1012, 3, 'ghost', 28, 'only in the error log');"
    "INSERT INTO system_log VALUES (1004, 5, '@Business', 32841, 'started');"
    "INSERT INTO system_log VALUES (1005, 5, '@Temperature', 32814, 'hidden');"
    "INSERT INTO user_log VALUES (1006, 6, 'admin', 28, 'act=set_info');"
    "INSERT INTO user_log VALUES (1007, 6, 'clerk', 63, 'act=add_user');"
    "INSERT INTO user_log VALUES (1008, 6, 'system', 81, 'act=reboot');"
    "INSERT INTO user_log VALUES (1009, 6, 'admin', 29, 'hidden');"
    "INSERT INTO debug_log VALUES (1010, 7, 'debugger', 5, 'debug line');"
    "INSERT INTO debug_log VALUES (1011, 7, '@Business', 32784, 'debug of a daemon');";

// SQL on logs.db, waiting while the logger writes (the pragma first prints
// the time-out it set).
std::string LogSql(const std::string& statement) {
    const std::string output = Sql(kLogsDatabasePath, "PRAGMA busy_timeout=5000;" + statement);
    const auto firstLineEnd = output.find('\n');
    // With no newline the output held nothing but that first line, so the statement printed
    // nothing.
    return firstLineEnd == std::string::npos ? "" : output.substr(firstLineEnd + 1);
}

class HelmdLogs : public AdminSuite {
protected:
    // The logger stand-in takes the place of the fixture's log socket.
    static void SetUpTestSuite() {
        LayOutBoard();
        // The logger is started from the build tree, and the old lines are inserted only once its
        // socket /dev/log has appeared, within 10 seconds.
        logger_ = new Child({std::string(VORN_BINARY_DIR) + "/bin/vorn-syslogd"});
        ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists(RootPath("/dev/log")); }, std::chrono::seconds(10)));
        LogSql(kOldLines);
        client_ = new BusClient();
        // helmd starts after the old lines are in, so its own lines are stamped with the present
        // time, far past 2000.
        helmd_ = new HelmdProcess();
        ASSERT_TRUE(helmd_->WaitReady(*client_)) << "helmd did not start";
    }
    static void TearDownTestSuite() {
        // helmd is stopped before the logger, and the logger must exit with status 0 on SIGTERM.
        HelmdSuite::TearDownTestSuite();
        logger_->Signal(SIGTERM);
        EXPECT_EQ(logger_->Finish().status, 0);
        delete logger_;
    }

    // "get_log" over the old lines only.
    Variant GetOldLog(MapVariant request) {
        // emplace keeps any bounds the request already has; 1000 to 2000 holds every old line and
        // no live one.
        request.emplace(kStartTimestamp, 1000);
        request.emplace(kStopTimestamp, 2000);
        return Command("get_log", request);
    }
    // A reply without a log list gives an empty vector; each timestamp must lie between 0 and
    // LLONG_MAX.
    static std::vector<long long> Timestamps(const Variant& reply) {
        std::vector<long long> stamps;
        const Variant rows = GetFieldOr(kLogList, reply, VectorVariant{});
        for (const auto& row : rows.get<VectorVariant>()) {
            stamps.push_back(GetInt64Field(kTimestamp, row, 0, LLONG_MAX, WHERE));
        }
        return stamps;
    }
    // For cases whose answer order is not fixed.
    static std::vector<long long> Sorted(std::vector<long long> values) {
        std::sort(values.begin(), values.end());
        return values;
    }

    static inline Child* logger_ = nullptr;
};

TEST_F(HelmdLogs, GetLogFiltersTheStoredLines) {
    // The old lines minus 1003, 1005 and 1009, which carry hidden codes, and minus the debug
    // lines, which a request without a severity does not read.
    const std::vector<long long> visible{1001, 1002, 1004, 1006, 1007, 1008, 1012};
    const struct {
        const char* name;
        MapVariant request;
        std::vector<long long> stamps;  // sorted
    } cases[] = {
        {"the three tables", {}, visible},
        {"severity 7 reads the debug log", {{kSeverity, 7}}, {1010, 1011}},
        {"severity 2 reads the error log", {{kSeverity, 2}}, {1001, 1002, 1012}},
        {"severity 4 reads the error log", {{kSeverity, 4}}, {1001, 1002, 1012}},
        {"severity 5 reads the system log", {{kSeverity, 5}}, {1004}},
        {"severity 6 reads the user log", {{kSeverity, 6}}, {1006, 1007, 1008}},
        {"the daemons' lines", {{kSource, "system"}}, {1001, 1002, 1004}},
        {"one user's lines", {{kSource, "admin"}}, {1006}},
        {"a user and a severity", {{kSource, "clerk"}, {kSeverity, 6}}, {1007}},
        {"a code", {{kCode, 28}}, {1006, 1012}},
        {"a hidden code", {{kCode, 29}}, {}},
    };
    for (const auto& c : cases) {
        MapVariant request = c.request;
        // 100 is above the seven visible lines, so no case is cut short.
        request.emplace(kLogCount, 100);
        const Variant reply = GetOldLog(request);
        EXPECT_EQ(ReturnCode(reply), 0x10000 + 62) << c.name;
        EXPECT_EQ(Sorted(Timestamps(reply)), c.stamps) << c.name;
        EXPECT_EQ(GetFieldOr(kLogSize, reply, Variant(-1)), Variant(static_cast<long long>(c.stamps.size())))
            << c.name;
        // When nothing matches, the reply has no log list at all rather than an empty one.
        EXPECT_EQ(HasField(kLogList, reply), !c.stamps.empty()) << c.name;
    }
}

TEST_F(HelmdLogs, DaemonSourcesAreShownAsSystem) {
    const Variant reply = GetOldLog({{kLogCount, 100}, {kLogOrderName, "timestamp"}, {kLogOrderType, "ASC"}});
    std::vector<std::string> sources;
    for (const auto& row : reply.get<MapVariant>().at(kLogList).get<VectorVariant>()) {
        sources.push_back(GetStringField(kSource, row, WHERE));
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"system", "system", "system", "admin", "clerk", "system", "ghost"}));
    const auto& first = reply.get<MapVariant>().at(kLogList).get<VectorVariant>().front();
    EXPECT_EQ(first, Variant(MapVariant{{kTimestamp, 1001},
                                        {kSeverity, 3},
                                        {kSource, "system"},
                                        {kCode, 32790},
                                        {kDetails, "disk failed"}}));
}

TEST_F(HelmdLogs, TimeBoundsAreStrict) {
    // Both bounds are exclusive: 1004 and 1007 are left out, and 1005 carries a hidden code, so
    // 1006 alone remains.
    EXPECT_EQ(Timestamps(Command("get_log", {{kLogCount, 10}, {kStartTimestamp, 1004}, {kStopTimestamp, 1007}})),
              std::vector<long long>{1006});
    const Variant none = Command("get_log", {{kLogCount, 10}, {kStartTimestamp, 1006}, {kStopTimestamp, 1006}});
    // Equal bounds leave nothing, and the reply then holds only the code and a size of 0.
    EXPECT_EQ(none, Variant(MapVariant{{kReturnCode, 0x10000 + 62}, {kLogSize, 0}}));
}

TEST_F(HelmdLogs, PagesAndOrder) {
    // The 2^31 and 2^32 cases only hold if offset and count are kept as 64-bit values. Cut to 32
    // bits, an offset of 2^32 would become 0, a count of 2^32 + 1 would become 1, 2^31 would turn
    // negative and 2^32 would become 0.
    const long long kHuge = 1LL << 40;
    const struct {
        const char* name;
        MapVariant request;
        std::vector<long long> stamps;  // in the order answered
    } cases[] = {
        {"newest first", {{kLogCount, 3}, {kLogOrderName, "timestamp"}, {kLogOrderType, "DESC"}}, {1012, 1008, 1007}},
        {"any type but ASC is descending", {{kLogCount, 2}, {kLogOrderName, "timestamp"}, {kLogOrderType, "asc"}},
         {1012, 1008}},
        {"oldest first", {{kLogCount, 2}, {kLogOrderName, "timestamp"}, {kLogOrderType, "ASC"}}, {1001, 1002}},
        {"by code", {{kLogCount, 2}, {kLogOrderName, "code"}, {kLogOrderType, "DESC"}}, {1004, 1002}},
        {"an offset", {{kLogCount, 5}, {kLogOffset, 5}, {kLogOrderName, "timestamp"}, {kLogOrderType, "ASC"}},
         {1008, 1012}},
        {"an offset at the end", {{kLogCount, 5}, {kLogOffset, 7}}, {}},
        {"an offset far past the end", {{kLogCount, 5}, {kLogOffset, kHuge}}, {}},
        {"an offset of 2^32 (not 0)", {{kLogCount, 5}, {kLogOffset, 1LL << 32}}, {}},
        {"a count of 2^32 + 1 (not 1)",
         {{kLogCount, (1LL << 32) + 1}, {kLogOrderName, "timestamp"}, {kLogOrderType, "ASC"}},
         {1001, 1002, 1004, 1006, 1007, 1008, 1012}},
        {"a count of 2^31 (not negative)",
         {{kLogCount, 1LL << 31}, {kLogOrderName, "timestamp"}, {kLogOrderType, "ASC"}},
         {1001, 1002, 1004, 1006, 1007, 1008, 1012}},
        {"a count of 2^32 (not unlimited)",
         {{kLogCount, 1LL << 32}, {kLogOffset, 6}, {kLogOrderName, "timestamp"}, {kLogOrderType, "ASC"}},
         {1012}},
    };
    for (const auto& c : cases) {
        const Variant reply = GetOldLog(c.request);
        EXPECT_EQ(ReturnCode(reply), 0x10000 + 62) << c.name << " " << VariantToText(reply);
        EXPECT_EQ(Timestamps(reply), c.stamps) << c.name;
        // The log size is the count of all matching lines, 7 here, whatever the page holds.
        EXPECT_EQ(GetFieldOr(kLogSize, reply, Variant(-1)), Variant(7)) << c.name;
    }
}

// A logger whose tables declare no column types keeps each value as it came
// and compares without converting: a code must reach SQLite as a number for
// the code filter and the hidden codes to hold (a quoted '32768' is a text,
// unequal to the number 32768). The debug log is rebuilt so, old lines kept.
TEST_F(HelmdLogs, CodesCompareAsNumbersInAnUntypedTable) {
    LogSql("BEGIN IMMEDIATE;"
           "CREATE TABLE untyped_debug (timestamp, severity, source, code, details);"
           "INSERT INTO untyped_debug SELECT timestamp, severity, source, code, details FROM debug_log;"
           "DROP TABLE debug_log;"
           "ALTER TABLE untyped_debug RENAME TO debug_log;"
           "INSERT INTO debug_log VALUES (3001, 7, '@Business', 5, 'a code');"
           "INSERT INTO debug_log VALUES (3002, 7, '@Business', 32768, 'hidden');"
           "INSERT INTO debug_log VALUES (3003, 7, '@Timers', 29, 'hidden too');"
           "INSERT INTO debug_log VALUES (3004, 7, '@Business', NULL, 'no code');"
           "INSERT INTO debug_log VALUES (3005, 7, '@Timers', 'odd', 'a text code');"
           "COMMIT;");
    const struct {
        const char* name;
        MapVariant request;
        std::vector<long long> stamps;  // sorted
    } cases[] = {
        {"hidden codes and a missing code left out", {}, {3001, 3005}},
        {"a code", {{kCode, 5}}, {3001}},
        {"a hidden code", {{kCode, 32768}}, {}},
        {"the daemons' lines", {{kSource, "system"}}, {3001, 3005}},
        {"past the first", {{kStartTimestamp, 3001}}, {3005}},
    };
    for (const auto& c : cases) {
        MapVariant request = c.request;
        request.emplace(kLogCount, 10);
        request.emplace(kSeverity, 7);
        // The case's own start of 3001 is emplaced first and wins, so "past the first" leaves out
        // 3001 by the strict bound.
        request.emplace(kStartTimestamp, 3000);
        request.emplace(kStopTimestamp, 4000);
        const Variant reply = Command("get_log", request);
        EXPECT_EQ(ReturnCode(reply), 0x10000 + 62) << c.name << " " << VariantToText(reply);
        EXPECT_EQ(Sorted(Timestamps(reply)), c.stamps) << c.name;
        EXPECT_EQ(GetFieldOr(kLogSize, reply, Variant(-1)), Variant(static_cast<long long>(c.stamps.size())))
            << c.name;
    }
}

// Without an order a page runs through the error, system and user lines in
// turn, whichever tables it spans.
TEST_F(HelmdLogs, UnorderedPagesRunThroughTheTablesInTurn) {
    const struct {
        long long offset;
        long long count;
        std::vector<long long> stamps;  // in the order answered
    } cases[] = {
        {0, 2, {1001, 1002}},
        {2, 3, {1012, 1004, 1006}},
        {3, 2, {1004, 1006}},
        {4, 5, {1006, 1007, 1008}},
        {6, 2, {1008}},
    };
    for (const auto& c : cases) {
        const Variant reply = GetOldLog({{kLogCount, c.count}, {kLogOffset, c.offset}});
        EXPECT_EQ(Timestamps(reply), c.stamps) << "offset " << c.offset << " count " << c.count;
        EXPECT_EQ(GetFieldOr(kLogSize, reply, Variant(-1)), Variant(7));
    }
}

TEST_F(HelmdLogs, RefusedRequests) {
    const struct {
        const char* name;
        MapVariant request;
        long long code;
        std::string message;  // start of "return_message"
    } cases[] = {
        {"no count", {}, UNKNOWN, "log_count "},
        {"a count of 1", {{kLogCount, 1}}, UNKNOWN, "log_count "},
        {"severity 1", {{kLogCount, 2}, {kSeverity, 1}}, UNKNOWN, "severity "},
        {"severity 8", {{kLogCount, 2}, {kSeverity, 8}}, UNKNOWN, "severity "},
        {"negative offset", {{kLogCount, 2}, {kLogOffset, -1}}, UNKNOWN, "log_offset "},
        {"negative start", {{kLogCount, 2}, {kStartTimestamp, -1}}, UNKNOWN, "start_timestamp "},
        {"source with @", {{kLogCount, 2}, {kSource, "@Business"}}, ARGUMENT, "source"},
        {"source of 31 characters", {{kLogCount, 2}, {kSource, std::string(31, 'a')}}, ARGUMENT, "source"},
        {"empty source", {{kLogCount, 2}, {kSource, ""}}, ARGUMENT, "source"},
        {"source with a quote", {{kLogCount, 2}, {kSource, "x' OR '1'='1"}}, ARGUMENT, "source"},
        {"order by a statement",
         {{kLogCount, 2}, {kLogOrderName, "timestamp; DROP TABLE user_log"}, {kLogOrderType, "ASC"}},
         ARGUMENT,
         "log_order_name"},
        {"order by an unknown column", {{kLogCount, 2}, {kLogOrderName, "rowid"}, {kLogOrderType, "ASC"}}, ARGUMENT,
         "log_order_name"},
    };
    for (const auto& c : cases) {
        const Variant reply = Command("get_log", c.request);
        EXPECT_EQ(ReturnCode(reply), c.code) << c.name;
        const std::string message = GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>();
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    }
    // The user log still has its four old lines, so no refused text was ever run as SQL.
    EXPECT_EQ(LogSql("SELECT COUNT(*) FROM user_log WHERE timestamp < 2000;"), "4");
}

TEST_F(HelmdLogs, LogWritesALineThatGetLogReadsBack) {
    const std::time_t asked = std::time(nullptr);
    const Variant reply = Command("log", {{kDetails, "hello from the web"}});
    // The answer is the bare success code with nothing else in it.
    EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, 0x10000}}));
    Variant found;
    // The line reaches logs.db only through the logger, so the query is repeated for up to 5
    // seconds; code 32842 at severity 3 is read from the error log.
    ASSERT_TRUE(WaitUntil(
        [&] {
            found = Command("get_log", {{kLogCount, 10}, {kCode, 32842}, {kSeverity, 3}});
            return HasField(kLogList, found);
        },
        std::chrono::seconds(5)));
    const std::time_t foundAt = std::time(nullptr);
    const auto& rows = found.get<MapVariant>().at(kLogList).get<VectorVariant>();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(GetStringField(kSource, rows[0], WHERE), "system");  // "@Http"
    EXPECT_EQ(GetStringField(kDetails, rows[0], WHERE), "hello from the web");
    // Stamped by the logger when the line came: after the request, before it was found.
    const long long stamped = GetInt64Field(kTimestamp, rows[0], 0, LLONG_MAX, WHERE);
    EXPECT_GE(stamped, asked);
    EXPECT_LE(stamped, foundAt);
    // The stored row keeps the raw '@' source, which the answer shows as "system".
    EXPECT_EQ(LogSql("SELECT source, code FROM error_log WHERE code=32842;"), "@Http|32842");

    // helmd's own start-up line went the same way into the system log.
    const Variant started = Command("get_log", {{kLogCount, 2}, {kCode, OK_MODULE_STARTED}, {kSource, "system"}, {kStartTimestamp, 2000}});
    ASSERT_TRUE(HasField(kLogList, started)) << VariantToText(started);
    const auto& startLine = started.get<MapVariant>().at(kLogList).get<VectorVariant>().front();
    EXPECT_EQ(GetInt64Field(kSeverity, startLine, 0, 7, WHERE), 5);
    EXPECT_EQ(GetStringField(kDetails, startLine, WHERE), "helmd, ver=5.2.557");

    // A hyphen, an empty text, 101 characters and a quote are each refused with ARGUMENT naming
    // details, while 100 characters are accepted.
    for (const std::string& details : std::vector<std::string>{"with-hyphen", "", std::string(101, 'a'), "quote'"}) {
        EXPECT_EQ(Command("log", {{kDetails, details}}), ErrorDetails(ARGUMENT, kDetails)) << details;
    }
    EXPECT_EQ(ReturnCode(Command("log", {{kDetails, std::string(100, 'a')}})), 0x10000);
}

TEST_F(HelmdLogs, LogCodes) {
    const Variant reply = Command("get_log_codes");
    EXPECT_EQ(ReturnCode(reply), 0x10000 + 86);
    VectorVariant expected;
    // add_storage_password (52) gets no user log line: its request carries a password.
    for (long long code : {1, 2, 21, 23, 25, 26, 27, 28, 30, 31, 32, 33, 34, 35, 36, 37, 41, 42, 44,
                           45, 46, 47, 49, 53, 54, 55, 57, 58, 59, 63, 64, 65, 67, 72, 78, 79, 81}) {
        expected.emplace_back(code);
    }
    // The codes must come in exactly this order; the hidden code 29 is not among them.
    EXPECT_EQ(reply.get<MapVariant>().at(kLogCodes), Variant(expected));
}

TEST_F(HelmdLogs, LogUsers) {
    const Variant reply = Command("get_log_users");
    EXPECT_EQ(ReturnCode(reply), 0x10000 + 87);
    const auto& users = reply.get<MapVariant>().at(kLogUsers).get<VectorVariant>();
    // "system" stands last, and every other name appears only once.
    ASSERT_FALSE(users.empty());
    EXPECT_EQ(users.back(), Variant("system"));
    std::multiset<std::string> names;
    for (const auto& user : users) names.insert(user.get<std::string>());
    // "ghost" is only in the error log; "system" comes once, at the end.
    EXPECT_EQ(names, (std::multiset<std::string>{"admin", "clerk", "debugger", "system"}));
}

TEST_F(HelmdLogs, AllLogsArchiveName) {
    WriteText(StandinState("fw_env"), "serialnr=1234\nrevision=3\nindication_mask=0\n");
    const std::string head = "KRS-R340.2_1234_";
    const std::string tail = "_logs.zip";
    const struct {
        const char* zone;
        long long offset;
        const char* abbreviation;
    } cases[] = {{"UTC", 0, "UTC"}, {"Asia/Tokyo", 9 * 3600, "JST"}, {"GMT", 0, "GMT"}};
    for (const auto& c : cases) {
        Sql(kConfigDatabasePath, std::string("UPDATE time_config SET timezone='") + c.zone + "';");
        // Parsing the local stamp with timegm as if it were UTC makes it comparable with these
        // shifted bounds.
        const std::time_t asked = std::time(nullptr) + c.offset;
        const Variant reply = Command("get_all_logs");
        const std::time_t answered = std::time(nullptr) + c.offset;
        EXPECT_EQ(ReturnCode(reply), 0x10000 + 0x20000 + 85) << c.zone;
        EXPECT_EQ(GetStringField(kExportType, reply, WHERE), "log");
        // KRS-R340.2_<serial>_<local %F_%H-%M-%S>_<abbreviation>_logs.zip
        const std::string name = GetStringField(kExportName, reply, WHERE);
        const std::string abbreviation = std::string("_") + c.abbreviation;
        // 19 is the length of the stamp, e.g. "2000-01-02_03-04-05".
        ASSERT_EQ(name.size(), head.size() + 19 + abbreviation.size() + tail.size()) << name;
        EXPECT_EQ(name.substr(0, head.size()), head) << name;
        EXPECT_EQ(name.substr(head.size() + 19), abbreviation + tail) << name;
        std::tm calendar{};
        const std::string stamp = name.substr(head.size(), 19);
        // strptime must take in the whole stamp, leaving no character unread.
        const char* end = strptime(stamp.c_str(), "%Y-%m-%d_%H-%M-%S", &calendar);
        ASSERT_TRUE(end != nullptr && *end == '\0') << name;
        // The zone's local time, read while the command ran.
        EXPECT_GE(timegm(&calendar), asked) << name;
        EXPECT_LE(timegm(&calendar), answered) << name;
    }
    Sql(kConfigDatabasePath, "UPDATE time_config SET timezone='Mars/Olympus';");
    // A zone the board does not know makes the command fail with ARGUMENT naming timezone.
    EXPECT_EQ(Command("get_all_logs"), ErrorDetails(ARGUMENT, kTimezone));
    // Leaves a known zone set for the tests that follow.
    Sql(kConfigDatabasePath, "UPDATE time_config SET timezone='Europe/Moscow';");
}

}  // namespace
}  // namespace helmd_test
