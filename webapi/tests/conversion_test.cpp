// Query strings and JSON bodies into command maps; Variants and text rows
// into JSON.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/errors.h"
#include "common/testing/variant_printer.h"
#include "webapi/json_convert.h"
#include "webapi/request_parser.h"

using namespace vorn;

namespace {

// One row of the query table: the raw query text and the command map ParseQuery must give for it.
struct QueryCase {
    const char* query;
    MapVariant expected;
};

// Lets googletest print the query text for a failing case instead of the struct's bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << '"' << c.query << '"'; }

class QueryParsing : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryParsing, GivesTheCommandMap) {
    EXPECT_EQ(Variant(ParseQuery(GetParam().query)), Variant(GetParam().expected)) << GetParam().query;
}

// Each case traces one rule of ParseQuery. For "a=1\nX&a=2" the first value is cut at the line
// feed to "1", and a=2 is ignored because the key already exists. For "act=help&x=&x=2" the empty
// value is dropped before emplace, so 2 is the first value kept.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryParsing,
    ::testing::Values(
        QueryCase{"act=login&user_login=a%20b+c", {{"act", "login"}, {"user_login", "a%20b+c"}}},  // not decoded
        QueryCase{"a=&b=2", {{"b", "2"}}},                                         // empty value dropped
        QueryCase{"=5", {{"", "5"}}},                                              // empty key kept
        QueryCase{"a&b=2&&c=x=y", {{"b", "2"}, {"c", "x=y"}}},                     // no "=", empty pair, "=" in value
        QueryCase{"a&a=1", {{"a", "1"}}},                                          // a pair without "=" names nothing
        QueryCase{"a=1\nX-Injected: 2&b=3", {{"a", "1"}, {"b", "3"}}},             // a value ends at a line feed
        QueryCase{"", {}},
        // A name given again keeps its first value; a dropped pair gives none.
        QueryCase{"act=help&x=1&x=2", {{"act", "help"}, {"x", "1"}}},
        QueryCase{"act=get_time&act=help", {{"act", "get_time"}}},
        QueryCase{"act=help&session=good&session=bad", {{"act", "help"}, {"session", "good"}}},
        QueryCase{"act=help&x=&x=2", {{"act", "help"}, {"x", "2"}}},
        QueryCase{"act=help&x=1&x=", {{"act", "help"}, {"x", "1"}}},
        QueryCase{"=1&=2", {{"", "1"}}},
        QueryCase{"a=1\nX&a=2", {{"a", "1"}}}));

TEST(JsonBody, NumbersAndStringsKeepTheirKinds) {
    // 3.0 passes isInt64 and becomes the integer 3, while 1e300 is integral but beyond 64 bits and
    // stays a double; -7 keeps its sign as an integer.
    const JsonBody body = ParseJsonBody(R"({"act":"help","n":3.0,"d":2.5,"s":"x","big":1e300,"neg":-7})");
    EXPECT_TRUE(body.unsupported.empty());
    EXPECT_EQ(Variant(body.members),
              Variant(MapVariant{{"act", "help"}, {"n", 3LL}, {"d", 2.5}, {"s", "x"}, {"big", 1e300}, {"neg", -7LL}}));
}

TEST(JsonBody, MembersOfOtherKindsAreNamedNotTaken) {
    const JsonBody body = ParseJsonBody(R"({"act":"login","user_password":"secret","keep":true,"n":null,"l":[1],"o":{}})");
    // The names come out in sorted order, not text order: the text has keep, n, l, o, and the list
    // has keep, l, n, o. The string "user_password" goes to the members.
    EXPECT_EQ(body.unsupported, (std::vector<std::string>{"keep", "l", "n", "o"}));
}

TEST(JsonBody, UnparsableOrEmptyTextGivesNoMembers) {
    // Each text either fails the parse or, like "null", is caught by the isNull check, so nothing
    // raises and nothing is taken.
    for (const char* text : {"", "{", "{\"a\":1e999}", "not json", "null"}) {
        const JsonBody body = ParseJsonBody(text);
        EXPECT_TRUE(body.members.empty()) << text;
        EXPECT_TRUE(body.unsupported.empty()) << text;
    }
}

TEST(JsonBody, TopLevelArrayOrScalarIsAnError) {
    // Leading comments do not change the kind of the root: it is still an array or a scalar, so
    // the isObject check raises UNKNOWN before any member is read.
    for (const char* text : {"[1,2]", "5", "\"text\"", "/* c */ [1,2]", "// c\n5"}) {
        try {
            ParseJsonBody(text);
            ADD_FAILURE() << text;
        } catch (const ThrowType& error) {
            EXPECT_EQ(std::get<1>(error), ErrorDetails(UNKNOWN, "JSON body is not an object")) << text;
        }
    }
}

// Comments are the parser's to skip, before, inside and after the object:
// the command is what the object says outside them.
TEST(JsonBody, CommentsAreSkippedWhereverTheyStand) {
    const std::string cases[] = {
        R"(/* c */ {"act":"help","x":"1"})",
        "// c\n{\"act\":\"help\",\"x\":\"1\"}",
        "// c\r\n/* d\n */{\"act\":\"help\",\"x\":\"1\"}",
        R"({"act":/* c */"help","x":"1"})",
        "{\"act\":\"help\", // c\n\"x\":\"1\"}",
        R"({"act":"help","x":"1" /*,"act":"reboot","x":"2"*/})",
        R"({"act":"help","x":"1"} // {"act":"reboot"})",
        "{\"act\":\"help\",\"x\":\"1\"}// c\n",
        R"({"act":"help","x":"1"}/* c */)",
        R"({"act":"help","x":"1"} /**/ /* {"act":"reboot"} */ )",
        "{\"act\":\"help\",\"x\":\"1\"} /* a\n b */ // c\r\n\t",
        R"({"act":"help","x":"1"} //)",
    };
    // Every text must give exactly the two members. Names inside a comment, like the "reboot"
    // ones, never reach the map. A "//" comment that runs to the end of the text ends the scan at
    // the text's size.
    for (const auto& text : cases) {
        JsonBody body;
        EXPECT_NO_THROW(body = ParseJsonBody(text)) << text;
        EXPECT_EQ(Variant(body.members), Variant(MapVariant{{"act", "help"}, {"x", "1"}})) << text;
        EXPECT_TRUE(body.unsupported.empty()) << text;
    }
}

// Exactly one object with unique names, or nothing runs: the parser alone
// would take the last of two names and stop reading at the object's end.
TEST(JsonBody, AnythingBesideOneObjectWithUniqueNamesIsAnError) {
    // Each trailing case is built on this text, so every one starts with a good object and only
    // what follows it decides.
    const std::string help = R"({"act":"help"})";
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {R"({"act":"get_time","act":"reboot"})", "JSON body names a member twice"},
        {R"({"act":"help","o":{"a":1,"a":2}})", "JSON body names a member twice"},
        {R"({"act":"help", /* c */ "act":"reboot"})", "JSON body names a member twice"},
        {"// c\n{\"act\":\"help\",\n// c\n\"act\":\"reboot\"}", "JSON body names a member twice"},
        {help + " and more", "JSON body holds text after the object"},
        {help + R"({"act":"reboot"})", "JSON body holds text after the object"},
        {help + '\0' + R"({"act":"reboot"})", "JSON body holds text after the object"},
        {help + '\0', "JSON body holds text after the object"},
        // A comment ends at its line's end or its "*/": what follows is
        // text, and so is a comment that never closes.
        {help + R"( /* c */ {"act":"reboot"})", "JSON body holds text after the object"},
        {help + " // c\n{\"act\":\"reboot\"}", "JSON body holds text after the object"},
        {help + " // c\r{\"act\":\"reboot\"}", "JSON body holds text after the object"},
        {help + R"( /* c */ x)", "JSON body holds text after the object"},
        {help + " /* c */" + '\0', "JSON body holds text after the object"},
        {help + " /*/", "JSON body holds text after the object"},
        {help + R"( /* c {"act":"reboot"})", "JSON body holds text after the object"},
        {help + " /", "JSON body holds text after the object"},
        {help + " / / c", "JSON body holds text after the object"},
        {help + " */", "JSON body holds text after the object"},
    };
    for (const auto& c : cases) {
        try {
            ParseJsonBody(c.text);
            ADD_FAILURE() << c.text;
        } catch (const ThrowType& error) {
            EXPECT_EQ(std::get<1>(error), ErrorDetails(ARGUMENT, c.message)) << c.text;
        }
    }
}

TEST(JsonBody, SlashesInsideStringsAreNoComment) {
    const JsonBody body = ParseJsonBody(R"({"act":"help","p":"a//b /* c */","q":"\"//","r":"\\/*"})");
    EXPECT_EQ(Variant(body.members),
              Variant(MapVariant{{"act", "help"}, {"p", "a//b /* c */"}, {"q", "\"//"}, {"r", "\\/*"}}));
}

TEST(JsonBody, BlanksAfterTheObjectAreTaken) {
    // Space, CR, LF and tab are the blanks the trailing scan skips.
    EXPECT_EQ(Variant(ParseJsonBody("{\"act\":\"help\"} \r\n\t").members), Variant(MapVariant{{"act", "help"}}));
}

TEST(VariantToJson, MapsListsAndScalars) {
    const Variant value = MapVariant{{"s", "x"},        {"i", 5LL},
                                     {"d", 0.5},        {"empty_map", MapVariant{}},
                                     {"list", VectorVariant{1LL, "a"}}, {"empty_list", VectorVariant{}},
                                     {"none", Variant()}};
    // The expected text shows the writer's form: members sorted by name, three-space indents, a
    // short array on one line, and a final newline. The empty map and the empty value both render
    // as null, while the empty list stays [].
    EXPECT_EQ(RenderJson(VariantToJson(value)),
              "{\n   \"d\" : 0.5,\n   \"empty_list\" : [],\n   \"empty_map\" : null,\n   \"i\" : 5,\n   \"list\" : [ 1, "
              "\"a\" ],\n   \"none\" : null,\n   \"s\" : \"x\"\n}\n");
    EXPECT_TRUE(VariantToJson(MapVariant{}).isNull());
}

TEST(JsonToVariant, InvertsVariantToJson) {
    const Variant value =
        MapVariant{{"s", "x"}, {"i", -5LL}, {"d", 0.5}, {"list", VectorVariant{1LL, MapVariant{{"k", "v"}}}}};
    // The value holds no empty map, which would come back as the empty value after passing through
    // null.
    EXPECT_EQ(JsonToVariant(VariantToJson(value)), value);
}

TEST(TextMapToJson, NumbersBecomeNumbersTextsStayTexts) {
    const Json::Value row = TextMapToJson(
        {{"id", "12"}, {"real", "2.5"}, {"name", "abc"}, {"list", "[] 1 2.5"}, {"huge_real", "1e999"}});
    // "12" is read as an integer before the real test, so the member is an Int64 rather than a
    // real.
    EXPECT_EQ(row["id"].asInt64(), 12);
    EXPECT_TRUE(row["id"].isInt64());
    EXPECT_DOUBLE_EQ(row["real"].asDouble(), 2.5);
    EXPECT_EQ(row["name"].asString(), "abc");
    EXPECT_EQ(row["list"].size(), 2u);
    EXPECT_EQ(row["list"][0].asUInt64(), 1u);
    EXPECT_EQ(row["huge_real"].asString(), "1e999");  // not a number a stream can read
}

TEST(TextMapToJson, SessionsStayStringsHoweverTheyLook) {
    for (const char* session : {"00000000000000000000000000000001", "12e45678901234567890123456789012",
                                "99999999999999999999999999999999", "1e999", "3.5"}) {
        // Only "session" is listed in textKeys. Unlisted, "00000000000000000000000000000001" would
        // become the integer 1 and thirty-two nines a real, while chunk_id still becomes 7.
        const Json::Value row = TextMapToJson({{"session", session}, {"chunk_id", "7"}}, {"session"});
        EXPECT_TRUE(row["session"].isString()) << session;
        EXPECT_EQ(row["session"].asString(), session);
        EXPECT_EQ(row["chunk_id"].asInt64(), 7);
    }
}

TEST(TextMapToJson, NumbersThatDoNotFitRaise) {
    // 18446744073709551615 passes IsIntegerText as the largest unsigned value, yet std::stoll
    // cannot hold it; 9223372036854775808 is one past the signed maximum and raises too.
    EXPECT_THROW(TextMapToJson({{"n", "18446744073709551615"}}), std::out_of_range);
    EXPECT_THROW(TextMapToJson({{"n", "9223372036854775808"}}), std::out_of_range);
    EXPECT_DOUBLE_EQ(TextMapToJson({{"n", "1e-400"}})["n"].asDouble(), 0.0);  // underflow reads as 0
}

TEST(VariantVectorToJson, EmptyListIsAnEmptyArray) {
    // No rows still give the key with an empty array, because the array is built as arrayValue
    // before the loop.
    EXPECT_EQ(RenderJson(VariantVectorToJson({}, "chunk_info_list")), "{\n   \"chunk_info_list\" : []\n}\n");
}

TEST(NumberTexts, AsAStreamReadsThem) {
    EXPECT_TRUE(IsIntegerText("18446744073709551615"));
    EXPECT_TRUE(IsIntegerText(" 12"));
    // This is one past the unsigned 64-bit maximum, so the read fails, while 18446744073709551615
    // sits exactly at that maximum.
    EXPECT_FALSE(IsIntegerText("18446744073709551616"));
    EXPECT_FALSE(IsIntegerText("12 "));
    EXPECT_FALSE(IsIntegerText("1.5"));
    EXPECT_FALSE(IsIntegerText(""));
    EXPECT_TRUE(IsDoubleText("1.5"));
    EXPECT_TRUE(IsDoubleText("-3e10"));
    // 1e999 overflows a double and fails the read; the same rule keeps it a string in
    // TextMapToJson.
    EXPECT_FALSE(IsDoubleText("1e999"));
    EXPECT_FALSE(IsDoubleText("abc"));
}

}  // namespace
