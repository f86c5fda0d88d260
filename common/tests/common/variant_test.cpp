/*
 * Fixes how Variant behaves: which C++ types land in which alternative, how deep copying works,
 * and which error a wrong get raises. It then checks three text helpers. VariantToText renders a
 * value flat, TextToVariant reads key=value text with a chosen separator, and GstTextToVariant
 * reads a GStreamer structure string. Last come the typed field getters, which throw FindException
 * naming the key and the caller's place.
 */
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <cmath>
#include <climits>
#include <limits>

#include "common/testing/variant_printer.h"
#include "common/variant.h"

namespace {

TEST(Variant, EmptyIsARealStateAndIntegersOfEveryWidthAreInt64) {
    Variant empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(empty.is<std::string>());

    // Every listed integer type, bool and unsigned included, lands in the long long alternative,
    // so integers are tested and read one way.
    for (const Variant& value : {Variant(5), Variant(true), Variant(5L), Variant(int64_t{5}), Variant(5u),
                                 Variant(static_cast<short>(5))}) {
        EXPECT_TRUE(value.is<long long>());
    }
    EXPECT_EQ(Variant(true).get<long long>(), 1);
    EXPECT_TRUE(Variant(2.5f).is<double>());
    EXPECT_TRUE(Variant("x").is<std::string>());

    Variant assigned = 3;
    assigned = "now text";
    EXPECT_EQ(assigned.get<std::string>(), "now text");
    assigned = Variant();
    EXPECT_FALSE(assigned.valid());
    // An empty variant equals another empty one but not an empty string, so emptiness is a state
    // of its own.
    EXPECT_EQ(Variant(), Variant());
    EXPECT_NE(Variant(), Variant(""));
}

TEST(Variant, CopiesDeeply) {
    Variant original = MapVariant{{"list", VectorVariant{1, "a"}}};
    Variant copy = original;
    // Growing the list inside the copy leaves the original at two elements, so nested maps and
    // vectors are copied, not shared.
    copy.get<MapVariant>()["list"].get<VectorVariant>().push_back(2.0);
    EXPECT_EQ(original.get<MapVariant>().at("list").get<VectorVariant>().size(), 2u);
    EXPECT_EQ(copy.get<MapVariant>().at("list").get<VectorVariant>().size(), 3u);
}

TEST(Variant, WrongAlternativeRaisesTheLibraryAccessError) {
    Variant value = 5;
    try {
        (void)value.get<std::string>();
        FAIL();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "in get<T>()");
    }
}

struct TextCase {
    const char* name;
    Variant value;
    std::string text;
};

TEST(VariantToText, Table) {
    // Map entries render as key=value plus a blank, lists as "[ " items " ]" with a blank after
    // each item, and doubles with six decimals. Session, login and password keys are left out. For
    // example, {a:{b:1}} gives "a=b=1  ": the inner "b=1 " plus the outer blank.
    const TextCase cases[] = {
        {"secrets skipped",
         MapVariant{{"session", "s"}, {"user_login", "u"}, {"user_password", "p"}, {"act", "login"}},
         "act=login "},
        {"storage password hidden", MapVariant{{"storage_password", "secret"}, {"storage_slot_id", 1}},
         "storage_slot_id=1 "},
        {"nested map", MapVariant{{"a", MapVariant{{"b", 1}}}}, "a=b=1  "},
        {"empty list", VectorVariant{}, "[  ]"},
        {"list of integers", VectorVariant{1, 2}, "[ 1 2  ]"},
        {"double", 2.0, "2.000000"},
        {"negative integer", -42, "-42"},
        {"empty value", Variant(), ""},
        {"empty map", MapVariant{}, ""},
        {"list in map", MapVariant{{"l", VectorVariant{"x", MapVariant{{"k", 1.5}}}}}, "l=[ x k=1.500000   ] "},
        {"empty value in map", MapVariant{{"e", Variant()}}, "e= "},
    };
    for (const auto& c : cases) EXPECT_EQ(VariantToText(c.value), c.text) << c.name;
}

TEST(TextToVariant, TypesValuesAndFirstKeyWins) {
    // Values are typed from their text. A repeated key keeps its first value, so a stays 1, not 9,
    // and "d=" with nothing after it is dropped.
    const Variant parsed = TextToVariant("a=1 b=x c=2.5 a=9 d=", ' ');
    const MapVariant expected{{"a", 1}, {"b", "x"}, {"c", 2.5}};
    EXPECT_EQ(parsed, Variant(expected));

    // Here '|' separates entries. A leading blank still reads as a number ("p= 7" gives 7), but a
    // trailing one keeps the value as text ("7 "). Twenty digits overflow into a double, and
    // "t=v\nrest" is cut at the newline.
    const MapVariant piped = TextToVariant("p= 7|q=7 |r=12abc|s=99999999999999999999|t=v\nrest|noequals||", '|')
                                 .get<MapVariant>();
    EXPECT_EQ(piped.at("p"), Variant(7));
    EXPECT_EQ(piped.at("q"), Variant("7 "));
    EXPECT_EQ(piped.at("r"), Variant("12abc"));
    EXPECT_TRUE(piped.at("s").is<double>());
    EXPECT_EQ(piped.at("t"), Variant("v"));
    // "noequals" and the two empty entries add no key, so five remain.
    EXPECT_EQ(piped.size(), 5u);
}

TEST(TextToVariant, MalformedTextGivesWhatItCan) {
    // Each of these texts must parse without throwing: empty keys, missing values, raw bytes, and
    // values reading as NaN or overflowing.
    const char* texts[] = {"", "=", "==", "=1", "a", "\xff\xfe=\x80", "a==b", "nan=nan", "x=-", "y=1e999"};
    for (const char* text : texts) {
        EXPECT_NO_THROW({ (void)TextToVariant(text, ' '); }) << text;
    }
    // Only the first '=' splits the entry, so "a==b" gives "=b", and "=1" gives the empty key with
    // integer 1.
    EXPECT_EQ(TextToVariant("a==b", ' ').get<MapVariant>().at("a"), Variant("=b"));
    EXPECT_EQ(TextToVariant("=1", ' ').get<MapVariant>().at(""), Variant(1));
}

TEST(GstTextToVariant, ReadsRealStructureText) {
    gst_init(nullptr, nullptr);
    GstStructure* structure = gst_structure_new("close", "file", G_TYPE_STRING, "chunk", "size", G_TYPE_INT64,
                                                gint64{100}, "level", G_TYPE_DOUBLE, 0.5, "act", G_TYPE_STRING,
                                                "other", "count", G_TYPE_INT, 3, nullptr);
    gchar* text = gst_structure_to_string(structure);
    const Variant parsed = GstTextToVariant(text);
    g_free(text);
    gst_structure_free(structure);

    // The structure's name becomes "act" and overrides the field of that name. The plain int field
    // "count" is absent from the result.
    const MapVariant expected{{"act", "close"}, {"file", "chunk"}, {"level", 0.5}, {"size", 100}};
    EXPECT_EQ(parsed, Variant(expected));
}

TEST(GstTextToVariant, EdgeTexts) {
    // Text up to ';' is the act, even when empty. A (gdouble) field is read and an (int) one is
    // skipped.
    EXPECT_EQ(GstTextToVariant("create;"), Variant(MapVariant{{"act", "create"}}));
    EXPECT_EQ(GstTextToVariant(""), Variant(MapVariant{{"act", ""}}));
    EXPECT_EQ(GstTextToVariant("close, level=(gdouble)0.25, n=(int)3;"),
              Variant(MapVariant{{"act", "close"}, {"level", 0.25}}));
    // Unlike TextToVariant, bad gint64 text throws: non-digits throw invalid_argument, and an
    // empty key or a 20-digit overflow throws out_of_range.
    EXPECT_THROW(GstTextToVariant("x, a=(gint64)abc;"), std::invalid_argument);
    EXPECT_THROW(GstTextToVariant("x,=(gint64)1;"), std::out_of_range);
    EXPECT_THROW(GstTextToVariant("x, a=(gint64)99999999999999999999;"), std::out_of_range);
}

TEST(FieldGetters, Table) {
    // Numbers may arrive as decimal text, so the map also holds texts that look numeric but must
    // be refused.
    const Variant request = MapVariant{{"s", "text"},
                                       {"i", 5},
                                       {"d", 2.0},
                                       {"nan", std::numeric_limits<double>::quiet_NaN()},
                                       {"three", 3},
                                       {"text five", "5"},
                                       {"text minus", "-7"},
                                       {"text half", "2.5"},
                                       {"text plus", "+5"},
                                       {"text blank", " 5"},
                                       {"text trailing", "5abc"},
                                       {"text exponent", "1e3"},
                                       {"text huge", "9223372036854775808"},
                                       {"text inf", "inf"}};
    const std::string where = "f() at file.cpp:1";
    // Each FindException text is the key, a blank, then where, e.g. "i f() at file.cpp:1".
    const std::string message = " " + where;

    EXPECT_EQ(GetStringField("s", request, where), "text");
    EXPECT_EQ(GetInt64Field("i", request, 0, 5, where), 5);
    // Both bounds are inclusive.
    EXPECT_EQ(GetInt64Field("i", request, 5, 5, where), 5);
    EXPECT_DOUBLE_EQ(GetDoubleField("three", request, 0, 4, where), 3.0);
    EXPECT_DOUBLE_EQ(GetDoubleField("d", request, 2.0, 2.0, where), 2.0);
    // A number as its decimal text, as a query string carries it.
    EXPECT_EQ(GetInt64Field("text five", request, 0, 5, where), 5);
    EXPECT_EQ(GetInt64Field("text minus", request, -7, 0, where), -7);
    EXPECT_DOUBLE_EQ(GetDoubleField("text half", request, 0, 3, where), 2.5);
    EXPECT_DOUBLE_EQ(GetDoubleField("text five", request, 0, 5, where), 5.0);

    struct Failure {
        const char* name;
        std::function<void()> call;
        std::string key;
    };
    const Variant list = VectorVariant{request};
    // Each row must throw FindException naming just the key. For integers, text with '+', blanks,
    // letters or more than 64 bits is refused, and so is a double value. For doubles, exponent
    // text and "inf" are refused.
    const Failure failures[] = {
        {"missing string", [&] { GetStringField("x", request, where); }, "x"},
        {"string holds integer", [&] { GetStringField("i", request, where); }, "i"},
        {"above upper", [&] { GetInt64Field("i", request, 0, 4, where); }, "i"},
        {"below lower", [&] { GetInt64Field("i", request, 6, 9, where); }, "i"},
        {"double is no integer", [&] { GetInt64Field("d", request, 0, 4, where); }, "d"},
        {"NaN", [&] { GetDoubleField("nan", request, -1e9, 1e9, where); }, "nan"},
        {"double out of range", [&] { GetDoubleField("d", request, 3, 4, where); }, "d"},
        {"text is no double", [&] { GetDoubleField("s", request, 0, 1, where); }, "s"},
        {"list, not map", [&] { GetStringField("s", list, where); }, "s"},
        {"empty value", [&] { GetInt64Field("i", Variant(), 0, 9, where); }, "i"},
        {"text above upper", [&] { GetInt64Field("text five", request, 0, 4, where); }, "text five"},
        {"text of a double is no integer", [&] { GetInt64Field("text half", request, 0, 4, where); }, "text half"},
        {"text with a plus", [&] { GetInt64Field("text plus", request, 0, 9, where); }, "text plus"},
        {"text with a blank", [&] { GetInt64Field("text blank", request, 0, 9, where); }, "text blank"},
        {"text with letters", [&] { GetInt64Field("text trailing", request, 0, 9, where); }, "text trailing"},
        {"text beyond 64 bits", [&] { GetInt64Field("text huge", request, 0, LLONG_MAX, where); }, "text huge"},
        {"text with an exponent", [&] { GetDoubleField("text exponent", request, 0, 1e9, where); }, "text exponent"},
        {"text infinity", [&] { GetDoubleField("text inf", request, -1e9, 1e9, where); }, "text inf"},
    };
    for (const auto& f : failures) {
        try {
            f.call();
            ADD_FAILURE() << f.name;
        } catch (const FindException& error) {
            EXPECT_EQ(std::string(error.what()), f.key + message) << f.name;
        }
    }

    EXPECT_TRUE(HasField("s", request));
    // A list is not a map, so HasField answers false instead of throwing.
    EXPECT_FALSE(HasField("s", list));
    EXPECT_EQ(GetFieldOr("i", request, Variant("fallback")), Variant(5));
    EXPECT_EQ(GetFieldOr("x", request, Variant("fallback")), Variant("fallback"));
}

TEST(FieldGetters, WhereNamesTheCaller) {
    try {
        // WHERE yields text naming this caller and its file and line, appended after the key.
        GetStringField("chunk_id", MapVariant{}, WHERE);
        FAIL();
    } catch (const FindException& error) {
        const std::string text = error.what();
        // rfind from position 0 checks that the message starts with the key and a blank.
        EXPECT_EQ(text.rfind("chunk_id ", 0), 0u);
        EXPECT_NE(text.find(" at "), std::string::npos);
        EXPECT_NE(text.find("variant_test.cpp:"), std::string::npos);
    }
}

}  // namespace
