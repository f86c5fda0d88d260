// The wire form of a Variant, checked on messages that crossed a private bus
// to the echo module and back.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "bus_test_support.h"
#include "common/testing/variant_printer.h"

namespace {

// One EchoServer is shared by the whole suite, created once in SetUpTestSuite; each test gets its
// own client connection.
class WireTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new EchoServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Fails each test at once if the shared server did not come up.
    void SetUp() override { ASSERT_EQ(server_->Error(), ""); }

    // Sends `call` and returns the reply, which must come.
    ReplyMessage Roundtrip(BusMessage& call) {
        // Waits at most 5000 ms for the reply.
        ReplyMessage reply = client_.CallBlocking(call, 5000);
        EXPECT_TRUE(reply.IsValid()) << client_.GetLastError();
        return reply;
    }
    Variant Echo(const Variant& value) {
        // Sends `value` as the body of an "echo" call and reads the single Variant of the reply.
        ReplyMessage reply = CallMember(client_, server_->Name(), "echo", value);
        EXPECT_TRUE(reply.IsValid()) << client_.GetLastError();
        return ReadVariant(reply);
    }
    // Builds the call with no body and returns it, so callers can append a Variant or write raw
    // libdbus arguments into it.
    BusMessage& NewEchoCall(BusMessage& call) {
        EXPECT_TRUE(call.NewMethodCall(server_->Name(), kObjectPath, kCommandInterface, "echo"));
        return call;
    }

    static EchoServer* server_;
    BusConnection client_;
};

EchoServer* WireTest::server_ = nullptr;

TEST_F(WireTest, NestedValuesRoundTrip) {
    const long long kMax = std::numeric_limits<long long>::max();
    const long long kMin = std::numeric_limits<long long>::min();
    const Variant nested = MapVariant{
        {"rows", VectorVariant{MapVariant{{"id", 1}, {"inner", MapVariant{{"deep", VectorVariant{1, "x", 2.5}}}}},
                               MapVariant{{"id", 2}, {"none", MapVariant{}}}}},
        {"n", -5},
    };
    // Differs from `nested` only in "none": the empty map inside comes back as an empty list.
    const Variant nestedBack = MapVariant{
        {"rows", VectorVariant{MapVariant{{"id", 1}, {"inner", MapVariant{{"deep", VectorVariant{1, "x", 2.5}}}}},
                               MapVariant{{"id", 2}, {"none", VectorVariant{}}}}},
        {"n", -5},
    };
    // Each case has a name, the value sent and the value expected back; most are equal, and the
    // rest show a normalisation the wire form makes.
    const struct {
        const char* name;
        Variant sent;
        Variant expected;
    } cases[] = {
        {"map", MapVariant{{"a", 1}, {"b", "text"}}, MapVariant{{"a", 1}, {"b", "text"}}},
        {"empty map reads as empty list", MapVariant{}, VectorVariant{}},
        {"empty list", VectorVariant{}, VectorVariant{}},
        {"list of int, list, map", VectorVariant{1, VectorVariant{2, 3}, MapVariant{{"k", 2.5}}},
         VectorVariant{1, VectorVariant{2, 3}, MapVariant{{"k", 2.5}}}},
        {"maps in lists in maps", nested, nestedBack},
        {"empty list element is left out", VectorVariant{1, Variant(), 2}, VectorVariant{1, 2}},
        {"large integers", VectorVariant{kMax, kMin, 0, -1}, VectorVariant{kMax, kMin, 0, -1}},
        {"doubles stay doubles", VectorVariant{0.1, -1e300, 1e-300, 3.0}, VectorVariant{0.1, -1e300, 1e-300, 3.0}},
        {"bare integer", kMin, kMin},
        {"bare double", 2.0, 2.0},
        {"strings", VectorVariant{"", "\xD0\x9F\xD1\x80\xD0\xB8", "tab\tnew\nline"},
         VectorVariant{"", "\xD0\x9F\xD1\x80\xD0\xB8", "tab\tnew\nline"}},
        {"empty map value is skipped", MapVariant{{"a", Variant()}, {"b", 2}}, MapVariant{{"b", 2}}},
        {"invalid UTF-8 is repaired", MapVariant{{"k\xFF", "v\xD0\xD0"}},
         MapVariant{{"k\xEF\xBF\xBD", "v\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"empty body", Variant(), Variant()},
    };
    // Every case goes through a real call, so both writing and reading the wire form are covered.
    for (const auto& c : cases) EXPECT_EQ(Echo(c.sent), c.expected) << c.name;
}

// The body is one VARIANT; a map is an array of (string, VARIANT) structs in
// key order.
TEST_F(WireTest, WireSignatures) {
    // Expected inner signatures: map as an array of (string, VARIANT) structs, list as an array of
    // VARIANT, and string, int64 and double as s, x and d.
    const std::pair<Variant, const char*> cases[] = {
        {MapVariant{{"b", "text"}, {"a", 1}}, "a(sv)"}, {VectorVariant{1}, "av"}, {"s", "s"}, {1, "x"}, {1.5, "d"},
    };
    for (const auto& [value, signature] : cases) {
        BusMessage call;
        AppendVariant(value, NewEchoCall(call));
        ReplyMessage reply = Roundtrip(call);
        // At the top level the reply holds a single VARIANT.
        ASSERT_STREQ(dbus_message_get_signature(reply.Raw()), "v");
        DBusMessageIter content;
        dbus_message_iter_recurse(reply.Iterator(), &content);
        // The signature string is allocated by libdbus, so it is released with dbus_free.
        char* inner = dbus_message_iter_get_signature(&content);
        EXPECT_STREQ(inner, signature);
        dbus_free(inner);
    }

    BusMessage call;
    // Keys are put in as b then a; the entries below must come out as a then b.
    AppendVariant(MapVariant{{"b", "text"}, {"a", 1}}, NewEchoCall(call));
    ReplyMessage reply = Roundtrip(call);
    DBusMessageIter content, array;
    dbus_message_iter_recurse(reply.Iterator(), &content);
    dbus_message_iter_recurse(&content, &array);
    std::vector<std::string> entries;
    // Each struct holds a key string, then a VARIANT; one entry is recorded as key, signature and
    // the type inside the VARIANT. A do-while is enough because this map has two entries.
    do {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&array, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        char* signature = dbus_message_iter_get_signature(&entry);
        DBusMessageIter value;
        dbus_message_iter_recurse(&entry, &value);
        // The type code is an ASCII letter, so "a:v:x" means key a holding an int64 in a VARIANT.
        entries.push_back(std::string(key) + ":" + signature + ":" + static_cast<char>(dbus_message_iter_get_arg_type(&value)));
        dbus_free(signature);
    } while (dbus_message_iter_next(&array));
    EXPECT_EQ(entries, (std::vector<std::string>{"a:v:x", "b:v:s"}));
}

// Bodies other senders may write are read without harm.
TEST_F(WireTest, ForeignBodies) {
    using Writer = void (*)(DBusMessageIter*);
    // Each writer builds its body directly with libdbus rather than through AppendVariant, giving
    // shapes that AppendVariant does not produce.
    const struct {
        const char* name;
        Writer write;
        Variant expected;
    } cases[] = {
        {"a{sv} dictionary reads as an empty list",
         [](DBusMessageIter* it) {
             DBusMessageIter dict, entry, value;
             // {sv} dict entries are not the (sv) structs of a map, so this reads as an empty
             // list.
             dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
             dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
             const char* key = "k";
             dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
             dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &value);
             dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &key);
             dbus_message_iter_close_container(&entry, &value);
             dbus_message_iter_close_container(&dict, &entry);
             dbus_message_iter_close_container(it, &dict);
         },
         VectorVariant{}},
        {"as reads as a list of strings",
         [](DBusMessageIter* it) {
             DBusMessageIter array;
             const char* items[] = {"p", "q", "r"};
             dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &array);
             // String arguments are passed as the address of the char pointer, hence the
             // reference.
             for (const char*& item : items) dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &item);
             dbus_message_iter_close_container(it, &array);
         },
         VectorVariant{"p", "q", "r"}},
        {"u reads as empty",
         [](DBusMessageIter* it) {
             const dbus_uint32_t number = 7;
             dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &number);
         },
         Variant()},
        {"b reads as empty",
         [](DBusMessageIter* it) {
             const dbus_bool_t flag = TRUE;
             dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &flag);
         },
         Variant()},
        {"no argument reads as empty", [](DBusMessageIter*) {}, Variant()},
        {"bare x outside a VARIANT",
         [](DBusMessageIter* it) {
             const dbus_int64_t number = -9;
             dbus_message_iter_append_basic(it, DBUS_TYPE_INT64, &number);
         },
         -9},
        {"first of equal keys wins",
         [](DBusMessageIter* it) {
             DBusMessageIter variant, array;
             dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "a(sv)", &variant);
             dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(sv)", &array);
             // Two structs with the same key "k": the reader keeps the first, 1.
             for (const dbus_int64_t number : {1, 2}) {
                 DBusMessageIter entry, value;
                 const char* key = "k";
                 dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
                 dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
                 dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "x", &value);
                 dbus_message_iter_append_basic(&value, DBUS_TYPE_INT64, &number);
                 dbus_message_iter_close_container(&entry, &value);
                 dbus_message_iter_close_container(&array, &entry);
             }
             dbus_message_iter_close_container(&variant, &array);
             dbus_message_iter_close_container(it, &variant);
         },
         MapVariant{{"k", 1}}},
        {"structs not led by a string are no entries",
         [](DBusMessageIter* it) {
             DBusMessageIter array, entry;
             const dbus_int32_t number = 3;
             // The struct starts with an int32, so it is no map entry and the map stays empty.
             dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(is)", &array);
             dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
             dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &number);
             const char* text = "t";
             dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &text);
             dbus_message_iter_close_container(&array, &entry);
             dbus_message_iter_close_container(it, &array);
         },
         VectorVariant{}},  // an empty map, which comes back as an empty list
    };
    for (const auto& c : cases) {
        BusMessage call;
        // The writer fills the body through the call's own iterator.
        c.write(NewEchoCall(call).Iterator());
        ReplyMessage reply = Roundtrip(call);
        EXPECT_EQ(ReadVariant(reply), c.expected) << c.name;
    }
}

// A reply holding texts that are not UTF-8 and empty map values reaches the
// caller repaired instead of aborting the daemon.
TEST_F(WireTest, RepairedReplyFromTheDaemon) {
    // The daemon's reply holds invalid UTF-8 and empty values.
    ReplyMessage reply = CallMember(client_, server_->Name(), "bad_values");
    ASSERT_TRUE(reply.IsValid()) << client_.GetLastError();
    const std::string kFffd = "\xEF\xBF\xBD";
    // "ok\xD0\xD0" has two bad leads, hence two U+FFFD; the empty value is dropped; the list loses
    // its empty element, and the map whose only value is empty becomes an empty list.
    const Variant expected = MapVariant{
        {"text", "ok" + kFffd + kFffd},
        {"key" + kFffd, 1},
        {"list", VectorVariant{kFffd + kFffd, VectorVariant{}}},
    };
    EXPECT_EQ(ReadVariant(reply), expected);
    // The daemon lives on.
    EXPECT_EQ(Echo("still here"), Variant("still here"));
}

// A typed getter that meets another type returns false and leaves the iterator where it was; one
// that matches reads and moves to the next argument.
TEST(ReplyMessageTest, TypedGettersAdvanceOnlyOnTheirType) {
    DBusMessage* raw = dbus_message_new_signal("/", "com.quorsel.signal_interface", "storage_add");
    const dbus_uint32_t number = 3;
    const char* text = "SD1";
    // The argument list ends with DBUS_TYPE_INVALID.
    dbus_message_append_args(raw, DBUS_TYPE_UINT32, &number, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    ReplyMessage message(raw);

    const char* readText = nullptr;
    EXPECT_EQ(message.GetArgType(), DBUS_TYPE_UINT32);
    // A string read on a UINT32 fails, leaves readText alone and does not advance, as the repeated
    // GetArgType shows.
    EXPECT_FALSE(message.GetString(readText));
    EXPECT_EQ(readText, nullptr);
    EXPECT_EQ(message.GetArgType(), DBUS_TYPE_UINT32);
    uint32_t readNumber = 0;
    EXPECT_TRUE(message.GetBasic(readNumber));
    EXPECT_EQ(readNumber, 3u);
    std::string name;
    // The std::string overload reads the STRING argument and passes the end.
    EXPECT_TRUE(message.GetBasic(name));
    EXPECT_EQ(name, "SD1");
    EXPECT_EQ(message.GetArgType(), DBUS_TYPE_INVALID);
    // Past the last argument every getter fails.
    EXPECT_FALSE(message.GetBasic(name));
    EXPECT_FALSE(message.Get(DBUS_TYPE_ARRAY, &readText));

    ReplyMessage none;
    // A default ReplyMessage holds no message; getters fail on it and ReadVariant gives an empty
    // Variant.
    EXPECT_FALSE(none.IsValid());
    EXPECT_FALSE(none.GetBasic(readNumber));
    EXPECT_EQ(ReadVariant(none), Variant());
}

}  // namespace
