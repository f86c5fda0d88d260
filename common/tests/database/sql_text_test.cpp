/*
 * Checks the SQL text helpers. The Where builders render a column, an operator and a single-quoted
 * value with inner quotes doubled. BoundWhere collects terms with numbered ?N placeholders and
 * keeps their values in a separate list. IsSqlName and IsSqlColumnExpression decide which
 * identifiers and expressions the builders accept, and the builders throw DatabaseException on
 * anything refused. The Format functions turn numbers into text that parses back to the same
 * value.
 */
#include "common/database/sql_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/errors.h"

namespace {

// Numbers are quoted like text: -5 becomes '-5'. int, int64_t and long long values all take the
// same form.
TEST(SqlText, WhereBuildersQuoteTextAndNumbers) {
    struct Case {
        std::string term;
        std::string expected;
    };
    const Case cases[] = {
        {WhereEqual("session", "abc"), "session=='abc'"},
        {WhereEqual("record_channel_id", int64_t{-5}), "record_channel_id=='-5'"},
        {WhereEqual("timer_repeat", 0), "timer_repeat=='0'"},
        {WhereEqual("chunk_id", 7LL), "chunk_id=='7'"},
        {WhereNotEqual("code", int64_t{32768}), "code!='32768'"},
        {WhereLess("a", "b"), "a<'b'"},
        {WhereLessOrEqual("chunk_stop_time", int64_t{1700000000}), "chunk_stop_time<='1700000000'"},
        {WhereGreater("a", int64_t{0}), "a>'0'"},
        {WhereGreaterOrEqual("a", "x"), "a>='x'"},
        // A quote inside a value is doubled, so it cannot end the literal.
        {WhereEqual("session", "x' OR '1'='1"), "session=='x'' OR ''1''=''1'"},
        {WhereEqual("user_login", "'"), "user_login==''''"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.term, c.expected);
}

// Bound terms keep the builders' shapes with a numbered parameter in place of
// the quoted value; the values come out in parameter order, numbers as numbers.
TEST(SqlText, BoundWhereNumbersItsParameters) {
    // Compare keeps the operator text as given, spaces included, so " > " yields "timestamp > ?1".
    // EqualsAny gives a parenthesised OR with one parameter per value, and In gives a comma list.
    // Add appends raw text with no parameter, so the next Compare continues at ?7. The quote-laden
    // string stays in Values() and never enters the text.
    BoundWhere where;
    where.Compare("timestamp", " > ", int64_t{100})
        .Compare("code", "!=", int64_t{32768})
        .EqualsAny("source", {std::string("@User"), std::string("@Http")})
        .In("code", {int64_t{29}, int64_t{80}})
        .Add("code IS NOT NULL")
        .Compare("source", "==", std::string("x' OR '1'='1"));
    EXPECT_EQ(where.Terms(), (std::vector<std::string>{"timestamp > ?1", "code!=?2", "(source==?3 OR source==?4)",
                                                       "code IN (?5,?6)", "code IS NOT NULL", "source==?7"}));
    EXPECT_EQ(where.Values(), (SqlValues{int64_t{100}, int64_t{32768}, std::string("@User"), std::string("@Http"),
                                         int64_t{29}, int64_t{80}, std::string("x' OR '1'='1")}));

    // A copy goes on numbering from where the original stood, on its own.
    BoundWhere copy = where;
    // The copy holds seven values, so it continues at ?8. The original keeps its six terms.
    copy.Compare("a", "==", int64_t{1});
    EXPECT_EQ(copy.Terms().back(), "a==?8");
    EXPECT_EQ(where.Terms().size(), 6u);
    // A column name that fails the name check throws before any term is added.
    EXPECT_THROW(BoundWhere().Compare("a; DROP TABLE t", "==", int64_t{1}), DatabaseException);
}

TEST(SqlText, NamesAndColumnExpressions) {
    // Accepted: plain names, COUNT(*) in either case, max or total of a name, and totals joined by
    // +. Spaces, a trailing space, semicolons, comment marks, sum(*), other functions, bare
    // parentheses, commas and a dangling + are all refused.
    for (const char* good : {"users", "record_channel_id", "A9_z", "COUNT(*)", "count(*)", "max(chunk_id)",
                             "total(chunk_audio_size)+total(chunk_video_size)+total(chunk_video_index_size)"}) {
        EXPECT_TRUE(IsSqlColumnExpression(good)) << good;
    }
    for (const char* bad : {"", "a b", "a;", "a'--", "a--", "sum(*)", "load_extension(a)", "a+", "+a", "(a)", "a,b",
                            "COUNT(*) ", "max(a b)", "total(a)+(b)", "a)", "t; DROP TABLE t"}) {
        EXPECT_FALSE(IsSqlColumnExpression(bad)) << bad;
    }
    EXPECT_TRUE(IsSqlName("chunk"));
    // IsSqlName is narrower than IsSqlColumnExpression: COUNT(*) passes as an expression but not
    // as a name.
    EXPECT_FALSE(IsSqlName("COUNT(*)"));
    EXPECT_FALSE(IsSqlName("log_order_name DESC; --"));
}

TEST(SqlText, StatementParts) {
    // With no columns the select list is *. Columns keep the given order, and where terms are
    // joined with AND in the given order.
    EXPECT_EQ(BuildSelect("t", {}, {}), "SELECT * FROM t");
    EXPECT_EQ(BuildSelect("t", {"b", "a"}, {"a=='1'", "b=='2'"}), "SELECT b,a FROM t WHERE a=='1' AND b=='2'");
    EXPECT_EQ(BuildSelect("t", {"COUNT(*)"}, {}), "SELECT COUNT(*) FROM t");
    EXPECT_EQ(BuildOrderBy("timestamp", true), " ORDER BY timestamp ASC ");
    EXPECT_EQ(BuildOrderBy("timestamp", false), " ORDER BY timestamp DESC ");
    // Follows SQLite's LIMIT offset,count form. An offset of 0 is dropped, and a count of 0 yields
    // no LIMIT clause at all rather than zero rows.
    EXPECT_EQ(BuildLimit(20, 10), " LIMIT 20,10");
    EXPECT_EQ(BuildLimit(0, 1), " LIMIT 1");
    EXPECT_EQ(BuildLimit(20, 0), "");
}

// Each builder checks its table, column, order or where name and throws instead of emitting the
// text.
TEST(SqlText, BadNamesAreRefused) {
    const std::function<void()> builders[] = {
        [] { BuildSelect("t; DROP TABLE t", {}, {}); },
        [] { BuildSelect("t", {"name FROM t; --"}, {}); },
        [] { BuildOrderBy("timestamp; DROP TABLE user_log", true); },
        [] { BuildOrderBy("COUNT(*)", true); },
        [] { WhereEqual("1=1 OR session", "x"); },
    };
    for (const auto& build : builders) EXPECT_THROW(build(), DatabaseException);
}

// Doubles are written with as many digits as needed to read back exactly: 25.0 gives "25", and 1/3
// parses back to the identical double. NaN and infinity have no SQL literal and throw.
TEST(SqlText, NumbersReadBackUnchanged) {
    EXPECT_EQ(FormatSqlDouble(25.0), "25");
    EXPECT_EQ(FormatSqlDouble(0.1), "0.1");
    EXPECT_EQ(FormatSqlDouble(-2.5), "-2.5");
    // Six significant digits would turn this into 1.23457e+06.
    EXPECT_EQ(FormatSqlDouble(1234567.25), "1234567.25");
    EXPECT_EQ(std::stod(FormatSqlDouble(1.0 / 3.0)), 1.0 / 3.0);
    EXPECT_THROW(FormatSqlDouble(std::nan("")), DatabaseException);
    EXPECT_THROW(FormatSqlDouble(std::numeric_limits<double>::infinity()), DatabaseException);
    EXPECT_EQ(FormatSqlInteger(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

}  // namespace
