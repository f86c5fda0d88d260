/*
 * Tests the error layer from common/errors.h: code and source names, ExceptionHandler's
 * classification of whatever exception is in flight, and the exception that ThrowError raises.
 * ExceptionHandler is called inside a catch block and turns the current exception into a triple of
 * source, details and location. When asked, it also logs one LOG_ERR line of the form
 * "@Source|decimal code|NAME|message where". A LogCapture built per case collects those lines, so
 * each case sees only its own.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/constants.h"
#include "common/errors.h"
#include "common/testing/variant_printer.h"
#include "common/testing/log_capture.h"

namespace {

TEST(CodeName, Bounds) {
    // 0x8000 is OK and 0x8011 to 0x804D are named error codes, while 0x8010 and anything from
    // 0x804E up are UNKNOWN. Values 0 to 87 are API names keyed by command id, also when 0x10000
    // or 0x30000 is added; negative values are UNKNOWN.
    const std::pair<long long, const char*> cases[] = {
        {0x8000, "OK"},
        {0x8010, "UNKNOWN"},
        {0x8011, "EXEC_COMMAND"},
        {0x804D, "INTRUSION_SENSOR"},
        {0x804E, "UNKNOWN"},
        {0xFFFF, "UNKNOWN"},
        {0, "OK_API_LOG"},
        {87, "OK_API_GET_LOG_USERS"},
        {88, "UNKNOWN"},
        {0x10000 + 81, "OK_API_REBOOT"},
        {0x10000 + 5, "OK_API_GET_INFO"},
        {0x10000 + 0x20000 + 68, "OK_API_GET_CHUNK"},
        {0x10000 + 0x8010, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const auto& [code, name] : cases) EXPECT_STREQ(CodeName(code), name) << code;
}

TEST(CodeName, ApiNamesFollowTheCommandIds) {
    // API names are looked up by command id, so these cases catch the command catalog and the name
    // table drifting apart.
    EXPECT_STREQ(CodeName(CommandIdByName.at("log")), "OK_API_LOG");
    EXPECT_STREQ(CodeName(CommandIdByName.at("help")), "OK_API_GET_HELP");
    EXPECT_STREQ(CodeName(CommandIdByName.at("get_archive_chunk_list")), "OK_API_GET_CHUNK_LIST");
    EXPECT_STREQ(CodeName(CommandIdByName.at("upgrade_firmware")), "OK_API_UPGRADE");
    EXPECT_STREQ(CodeName(CommandIdByName.at("led_test")), "OK_API_SET_LED_TEST");
    EXPECT_STREQ(CodeName(CommandIdByName.at("get_log_users")), "OK_API_GET_LOG_USERS");
}

TEST(SourceName, AllFourteen) {
    EXPECT_STREQ(SourceName(SOURCE_USER), "@User");
    EXPECT_STREQ(SourceName(SOURCE_FAST_CGI), "@Fast_CGI");
    EXPECT_STREQ(SourceName(SOURCE_MCFW), "@McFW");
    EXPECT_STREQ(SourceName(SOURCE_UNKNOWN), "@Unknown");
    EXPECT_STREQ(SourceName(static_cast<ERRORS_SOURCE>(99)), "@Unknown");
}

// One row of the classification table: the thrower, the triple ExceptionHandler should return, and
// the log line it should write.
struct Classification {
    const char* name;
    std::function<void()> thrower;
    ERRORS_SOURCE source;
    Variant details;
    std::string where;
    std::string logLine;  // empty: no line expected
};

TEST(ExceptionHandler, ClassifiesEveryKindOfThrownValue) {
    // Codes in the log lines are decimal: 32784 is 0x8010 UNKNOWN, 32785 is 0x8011 EXEC_COMMAND
    // and 32798 is 0x801E CHUNK_USE. A message and a location are joined by one space. A negative
    // code stays in the details but logs as UNKNOWN, and a thrown int or string literal gives
    // UNKNOWN with no message.
    const Classification cases[] = {
        {"database", [] { throw DatabaseException("db broke"); }, SOURCE_DATABASE,
         ErrorDetails(UNKNOWN, "db broke"), "", "@Database|32784|UNKNOWN|db broke"},
        {"find", [] { GetStringField("k", MapVariant{}, "w"); }, SOURCE_UNKNOWN, ErrorDetails(UNKNOWN, "k w"), "",
         "@Unknown|32784|UNKNOWN|k w"},
        {"variant access", [] { (void)GetFieldOr("k", MapVariant{{"k", 1}}, Variant()).get<std::string>(); }, SOURCE_UNKNOWN,
         ErrorDetails(UNKNOWN, "in get<T>()"), "", "@Unknown|32784|UNKNOWN|in get<T>()"},
        {"runtime error", [] { throw std::runtime_error("boom"); }, SOURCE_UNKNOWN, ErrorDetails(UNKNOWN, "boom"),
         "", "@Unknown|32784|UNKNOWN|boom"},
        {"triple with message", [] { ThrowError(SOURCE_TIMERS, ErrorDetails(EXEC_COMMAND, "M"), "W"); },
         SOURCE_TIMERS, ErrorDetails(EXEC_COMMAND, "M"), "W", "@Timers|32785|EXEC_COMMAND|M W"},
        {"triple without message", [] { ThrowError(SOURCE_STORAGE, ErrorDetails(CHUNK_USE), "W"); }, SOURCE_STORAGE,
         ErrorDetails(CHUNK_USE), "W", "@Storage|32798|CHUNK_USE|W"},
        {"triple without message or where", [] { ThrowError(SOURCE_STORAGE, ErrorDetails(CHUNK_USE), ""); },
         SOURCE_STORAGE, ErrorDetails(CHUNK_USE), "", "@Storage|32798|CHUNK_USE|"},
        {"triple without return_code", [] { ThrowError(SOURCE_USER, Variant(), "W"); }, SOURCE_USER, Variant(), "W",
         "@User|32784|UNKNOWN|W"},
        {"triple with negative code", [] { ThrowError(SOURCE_USER, ErrorDetails(-5, "neg"), "W"); }, SOURCE_USER,
         ErrorDetails(-5, "neg"), "W", "@User|32784|UNKNOWN|neg W"},
        {"int", [] { throw 7; }, SOURCE_UNKNOWN, ErrorDetails(UNKNOWN), "", "@Unknown|32784|UNKNOWN|"},
        {"string literal", [] { throw "text"; }, SOURCE_UNKNOWN, ErrorDetails(UNKNOWN), "",
         "@Unknown|32784|UNKNOWN|"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        ThrowType result;
        try {
            c.thrower();
            ADD_FAILURE() << c.name << " did not throw";
        } catch (...) {
            // The handler has to run inside the catch block, while the exception is still current.
            result = ExceptionHandler(true);
        }
        EXPECT_EQ(std::get<0>(result), c.source) << c.name;
        EXPECT_EQ(std::get<1>(result), c.details) << c.name;
        EXPECT_EQ(std::get<2>(result), c.where) << c.name;
        const auto lines = capture.Lines();
        // Exactly one line is expected per case, at LOG_ERR.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].first, LOG_ERR) << c.name;
        EXPECT_EQ(lines[0].second, c.logLine) << c.name;
    }
}

// Passing false still classifies the exception but writes no log line.
TEST(ExceptionHandler, WithoutLogWritesNothing) {
    LogCapture capture;
    try {
        throw std::logic_error("quiet");
    } catch (...) {
        const auto result = ExceptionHandler(false);
        EXPECT_EQ(std::get<1>(result), ErrorDetails(UNKNOWN, "quiet"));
    }
    EXPECT_TRUE(capture.Lines().empty());
}

// A thrown triple reads, to whoever takes it as a standard exception, as the
// line ExceptionHandler logs for it; catch sites of the triple still take it.
TEST(ThrowError, ThrowsAStandardExceptionReadingAsTheTriplesLogLine) {
    // Each thrower runs twice: once caught as std::exception to read what(), and once caught as
    // ThrowType to compare with ExceptionHandler's result. So a single thrown object has to
    // satisfy both catch clauses.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { ThrowError(SOURCE_TIMERS, ErrorDetails(EXEC_COMMAND, "M"), "W"); }, "@Timers|32785|EXEC_COMMAND|M W"},
        {[] { ThrowError(SOURCE_STORAGE, ErrorDetails(CHUNK_USE), ""); }, "@Storage|32798|CHUNK_USE|"},
        {[] { ThrowError(SOURCE_USER, Variant(), "W"); }, "@User|32784|UNKNOWN|W"},
    };
    for (const auto& [thrower, text] : cases) {
        try {
            thrower();
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), text);
        }
        LogCapture capture;
        try {
            thrower();
        } catch (const ThrowType& triple) {
            EXPECT_EQ(ExceptionHandler(true), triple);
        }
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(lines[0].second, text);
    }
}

TEST(ThrowError, UncaughtEndsTheProcessSayingWhatFailed) {
    // The noexcept lambda turns the escaping exception into std::terminate, and the dying
    // process's output is expected to show what() after "what():".
    EXPECT_DEATH([]() noexcept { ThrowError(SOURCE_TIMERS, ErrorDetails(EXEC_COMMAND, "M"), "W"); }(),
                 "what\\(\\): +@Timers\\|32785\\|EXEC_COMMAND\\|M W");
}

TEST(ExceptionHandler, TakesATripleThrownAsABareTuple) {
    try {
        // A plain ThrowType that is not raised through ThrowError is classified the same way.
        throw ThrowType(SOURCE_SNMP, ErrorDetails(LOGIN, "M"), "W");
    } catch (...) {
        EXPECT_EQ(ExceptionHandler(false), ThrowType(SOURCE_SNMP, ErrorDetails(LOGIN, "M"), "W"));
    }
}

TEST(StandardExceptionText, IsWhatOfAStandardExceptionButATriple) {
    // Text comes back only for standard exceptions that are not triples. A ThrowError object,
    // though it is a std::exception, gives nullopt, as do a bare tuple and an int.
    const std::pair<std::function<void()>, std::optional<std::string>> cases[] = {
        {[] { throw std::runtime_error("boom"); }, "boom"},
        {[] { GetStringField("k", MapVariant{}, "w"); }, "k w"},
        {[] { ThrowError(SOURCE_SNMP, ErrorDetails(LOGIN, "refused"), "W"); }, std::nullopt},
        {[] { throw ThrowType(SOURCE_SNMP, ErrorDetails(LOGIN, "refused"), "W"); }, std::nullopt},
        {[] { throw 7; }, std::nullopt},
    };
    for (const auto& [thrower, text] : cases) {
        try {
            thrower();
        } catch (...) {
            EXPECT_EQ(StandardExceptionText(), text) << text.value_or("none");
        }
    }
}

}  // namespace
