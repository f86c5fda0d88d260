// Storage slot and storage password commands through helmd's "command",
// with a stand-in media daemon (and, where a test says so, a stand-in
// playback daemon) that records the calls and answers as told.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/tests/channels/commands_fixture.h"

namespace helmd_test {
namespace {

// The broadcast expected after a slot action whose only argument is the slot id, in the same text
// form as the entries Broadcasts() returns, so the two compare equal.
std::string SlotSignal(const std::string& member, long long slot) {
    return SignalText(member, MapVariant{{kStorageSlotId, slot}});
}

// Each test starts from the same three slots: a medium present (state 2), no CID, enabled,
// priority 1, and slot 0 the only first slot. No archive playback points at a slot, and no
// passwords are stored.
class Storage : public CommandsSuite {
protected:
    void SetUp() override {
        // storage_slot_first is the SQL comparison itself: it is 1 for slot 0 and 0 for the
        // others, so SlotFlags starts as "1|1|1\n1|1|0\n1|1|0".
        Config("UPDATE storage_list SET storage_state=2, storage_cid=NULL, storage_slot_state=1, storage_slot_priority=1, "
               "storage_slot_first=(storage_slot_id=0);");
        // Only PlaybackOnTheSlotIsStoppedFirst and SlotOutsideTheTableIsRefusedFirst set a
        // playback slot. This reset keeps it from leaking into the next test.
        Config("UPDATE archive_stream SET storage_slot_id=NULL, archive_stream_url=NULL;");
        Sql(kStoragePasswdDatabasePath, "DELETE FROM storage_password_list;");
        CommandsSuite::SetUp();
    }
    // The password flag is 0. FormatDescriptions overwrites it to check the range.
    static MapVariant Format(long long slot, const std::string& description) {
        return {{kAct, "storage_format"}, {kStorageSlotId, slot}, {kStorageDescription, description},
                {kStoragePasswordEnable, 0}};
    }
    // The arguments come in SlotFlags' column order. For example, SlotParameters(2, 1, 0, 1) is
    // expected to turn slot 2's line into "1|0|1".
    static MapVariant SlotParameters(long long slot, long long state, long long priority, long long first) {
        return {{kAct, "set_storage_slot_parameters"}, {kStorageSlotId, slot}, {kStorageSlotState, state},
                {kStorageSlotPriority, priority}, {kStorageSlotFirst, first}};
    }
    static MapVariant AddPassword(const std::string& cid, const std::string& password,
                                  const std::string& description = "Card", long long total = 1000) {
        return {{kAct, "add_storage_password"}, {kStorageCid, cid}, {kStoragePassword, password},
                {kStorageTotalSpace, total}, {kStorageDescription, description}};
    }
    // One "cid|password|description|total" line per row, ordered by CID so that comparisons do not
    // depend on insertion order.
    static std::string Passwords() {
        return Sql(kStoragePasswdDatabasePath,
                   "SELECT storage_cid, storage_password, storage_description, storage_total_space "
                   "FROM storage_password_list ORDER BY storage_cid;");
    }
    // One "state|priority|first" line per slot, in slot id order.
    static std::string SlotFlags() {
        return Config("SELECT storage_slot_state, storage_slot_priority, storage_slot_first FROM storage_list "
                      "ORDER BY storage_slot_id;");
    }
};

// Sessions without admin rights may read the slot list but are refused with LOGIN on every command
// that reads passwords or changes a slot. The closing checks prove that the refusals wrote
// nothing, called no daemon and broadcast nothing.
TEST_F(Storage, RightsOfTheStorageCommands) {
    Sql(kStoragePasswdDatabasePath, "INSERT INTO storage_password_list VALUES ('CID1', 'pw', 'Card', 1);");
    const std::string clerk = SessionFor("clerk");
    EXPECT_EQ(ReturnCode(Run({{kAct, "get_storage_list"}}, clerk)), Success(50));
    const MapVariant adminOnly[] = {
        {{kAct, "get_storage_password_list"}},
        AddPassword("CID2", "pw"),
        {{kAct, "delete_storage_password"}, {kStorageCid, "CID1"}},
        {{kAct, "set_storage_read_only"}, {kStorageSlotId, 0}},
        {{kAct, "set_storage_read_write"}, {kStorageSlotId, 0}},
        SlotParameters(0, 0, 0, 0),
        Format(0, "Card"),
        {{kAct, "storage_mount"}, {kStorageSlotId, 0}},
        {{kAct, "storage_unmount"}, {kStorageSlotId, 0}},
    };
    // Both non-admin accounts are tried, even though the suite gives them different flags.
    for (const std::string& user : {clerk, SessionFor("recorder")}) {
        for (const MapVariant& request : adminOnly) {
            EXPECT_EQ(ReturnCode(Run(request, user)), LOGIN) << VariantToText(request);
        }
    }
    EXPECT_EQ(Passwords(), "CID1|pw|Card|1");
    EXPECT_EQ(SlotFlags(), "1|1|1\n1|1|0\n1|1|0");
    EXPECT_EQ(StandinCalls(), "");
    EXPECT_TRUE(Broadcasts().empty());
}

// Slot 3 ("no slot") and other ids outside the table fail on the getter
// before any database or daemon is touched.
TEST_F(Storage, SlotOutsideTheTableIsRefusedFirst) {
    // The playback row now names slot 3. A playback check made before the slot lookup would match
    // it, so an empty call log shows that the lookup refused first.
    Config("UPDATE archive_stream SET storage_slot_id=3;");
    for (const long long slot : {3LL, -1LL}) {
        for (MapVariant request : std::vector<MapVariant>{
                 {{kAct, "set_storage_read_only"}}, {{kAct, "set_storage_read_write"}}, {{kAct, "storage_mount"}},
                 {{kAct, "storage_unmount"}}, Format(0, "Card"), SlotParameters(0, 0, 1, 1)}) {
            // This replaces the slot 0 that Format and SlotParameters put in the request.
            request[kStorageSlotId] = slot;
            const Variant reply = Run(request);
            EXPECT_EQ(ReturnCode(reply), UNKNOWN) << VariantToText(request);
            // Only the prefix of the message is fixed; the text after "storage_slot_id " is not
            // checked.
            EXPECT_EQ(Message(reply).rfind("storage_slot_id ", 0), 0u) << Message(reply);
        }
    }
    EXPECT_EQ(StandinCalls(), "");
    EXPECT_TRUE(Broadcasts().empty());
}

// The slot actions: the media daemon's method first (format, unmount, read
// only), then the broadcast; a slot without a medium is refused except for
// mounting.
TEST_F(Storage, SlotActions) {
    const struct {
        const char* name;
        MapVariant request;
        long long code;
        const char* calls;
        std::vector<std::string> signals;
    } cases[] = {
        {"format", Format(1, "Card_2024"), Success(57), "storage_format storage_slot_id=1 \n",
         {SignalText(kStorageFormatMember, MapVariant{{kStorageSlotId, 1}, {kStorageDescription, "Card_2024"},
                                                      {kStoragePasswordEnable, 0}})}},
        {"unmount", {{kAct, "storage_unmount"}, {kStorageSlotId, 2}}, Success(59), "storage_unmount storage_slot_id=2 \n",
         {SlotSignal(kStorageUnmountMember, 2)}},
        {"read only", {{kAct, "set_storage_read_only"}, {kStorageSlotId, 0}}, Success(54),
         "storage_set_read_only storage_slot_id=0 \n", {SlotSignal(kStorageSetReadOnlyMember, 0)}},
        {"read write", {{kAct, "set_storage_read_write"}, {kStorageSlotId, 0}}, Success(55), "",
         {SlotSignal(kStorageSetReadWriteMember, 0)}},
        {"mount", {{kAct, "storage_mount"}, {kStorageSlotId, 2}}, Success(58), "", {SlotSignal(kStorageMountMember, 2)}},
    };
    // The log is cleared and the broadcasts are drained for each case, so every case sees only its
    // own calls and signals.
    for (const auto& c : cases) {
        ClearStandinCalls();
        const Variant reply = Run(c.request);
        EXPECT_EQ(ReturnCode(reply), c.code) << c.name << " " << VariantToText(reply);
        EXPECT_EQ(StandinCalls(), c.calls) << c.name;
        EXPECT_EQ(Broadcasts(), c.signals) << c.name;
    }

    // A slot without a medium.
    Config("UPDATE storage_list SET storage_state=0;");
    ClearStandinCalls();
    // Once every slot's state is 0, each of these four actions gets ARGUMENT naming
    // storage_slot_id.
    for (const MapVariant& request : std::vector<MapVariant>{Format(0, "Card"),
                                                             {{kAct, "storage_unmount"}, {kStorageSlotId, 0}},
                                                             {{kAct, "set_storage_read_only"}, {kStorageSlotId, 0}},
                                                             {{kAct, "set_storage_read_write"}, {kStorageSlotId, 0}}}) {
        const Variant reply = Run(request);
        EXPECT_EQ(ReturnCode(reply), ARGUMENT) << VariantToText(request);
        EXPECT_EQ(Message(reply), "storage_slot_id");
    }
    EXPECT_EQ(StandinCalls(), "");
    EXPECT_TRUE(Broadcasts().empty());
    // Mounting stays allowed on the empty slot, and its broadcast still goes out.
    EXPECT_EQ(ReturnCode(Run({{kAct, "storage_mount"}, {kStorageSlotId, 0}})), Success(58));
    EXPECT_EQ(Broadcasts(), std::vector<std::string>{SlotSignal(kStorageMountMember, 0)});

    // A state outside the known ones, or no row, fails on the getter.
    Config("UPDATE storage_list SET storage_state=13 WHERE storage_slot_id=1;");
    Config("DELETE FROM storage_list WHERE storage_slot_id=2;");
    for (const long long slot : {1LL, 2LL}) {
        // Slot 1 has an unknown state (13) and slot 2 has no row. Both give UNKNOWN with a message
        // starting with "storage_state ".
        const Variant reply = Run({{kAct, "storage_unmount"}, {kStorageSlotId, slot}});
        EXPECT_EQ(ReturnCode(reply), UNKNOWN);
        EXPECT_EQ(Message(reply).rfind("storage_state ", 0), 0u) << Message(reply);
    }
    // SetUp only updates rows and never inserts them, so this puts back the row for slot 2 that
    // later tests count on.
    Config("INSERT INTO storage_list (storage_slot_id, storage_slot_state, storage_slot_priority, storage_slot_first, "
           "storage_description, storage_slot_type, storage_total_space, storage_free_space, storage_blocked_space, "
           "storage_wear) VALUES (2, 1, 1, 0, 'SATA_2', 'SATA', 0, 0, 0, 0);");
}

// Names of a format: 1 to 16 Latin letters, digits and underscores, checked
// before anything else happens.
TEST_F(Storage, FormatDescriptions) {
    // 16 characters pass and 17 fail; an empty name fails, and so do blanks, dashes, quotes and
    // non-Latin letters.
    const struct {
        const char* description;
        bool passes;
    } cases[] = {
        {"ABCDEFGHIJ_12345", true}, {"a", true},          {"ABCDEFGHIJ_123456", false}, {"", false},
        {"two words", false},       {"dash-ed", false},   {"quote'", false},            {"Карта", false},
    };
    // The other slots are emptied, and each pass sets slot 0 back to state 2, because a failing
    // case leaves it at 0.
    Config("UPDATE storage_list SET storage_state=0;");
    for (const auto& c : cases) {
        Config("UPDATE storage_list SET storage_state=2 WHERE storage_slot_id=0;");
        ClearStandinCalls();
        const Variant reply = Run(Format(0, c.description));
        if (c.passes) {
            EXPECT_EQ(ReturnCode(reply), Success(57)) << c.description << " " << VariantToText(reply);
            EXPECT_EQ(StandinCalls(), "storage_format storage_slot_id=0 \n");
            EXPECT_EQ(Broadcasts().size(), 1u);
        } else {
            EXPECT_EQ(ReturnCode(reply), ARGUMENT) << c.description;
            EXPECT_EQ(Message(reply), "storage_description") << c.description;
            // Before the state check: a slot without a medium gives the same answer.
            Config("UPDATE storage_list SET storage_state=0 WHERE storage_slot_id=0;");
            // The same ARGUMENT answer appears on an empty slot, which shows that the name is
            // checked before the medium state.
            EXPECT_EQ(Message(Run(Format(0, c.description))), "storage_description");
            EXPECT_EQ(StandinCalls(), "");
            EXPECT_TRUE(Broadcasts().empty());
        }
    }
    // The password flag accepts 0 and 1; the value 2 is refused with a message that starts with
    // the field's name.
    MapVariant badEnable = Format(0, "Card");
    badEnable[kStoragePasswordEnable] = 2;
    Config("UPDATE storage_list SET storage_state=2 WHERE storage_slot_id=0;");
    EXPECT_EQ(Message(Run(badEnable)).rfind("storage_password_enable ", 0), 0u);
}

// A media daemon that refuses or is not there fails the action, and the work
// is not started.
TEST_F(Storage, MediaDaemonRefusalFailsTheAction) {
    StandinAnswers(kStorageFormatMember, "return_code=32784 return_message=slot_busy");
    Variant reply = Run(Format(0, "Card"));
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    EXPECT_EQ(Message(reply), "slot_busy");
    StandinAnswers(kStorageUnmountMember, "return_code=32784");
    reply = Run({{kAct, "storage_unmount"}, {kStorageSlotId, 1}});
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    // Without a return_message from the daemon, helmd's message is the media daemon's bus name
    // followed by the method.
    EXPECT_EQ(Message(reply), "com.quorsel.mediad storage_unmount");
    // Neither refused action is broadcast.
    EXPECT_TRUE(Broadcasts().empty());
}

// The archive playback on a slot is stopped before the slot is formatted,
// unmounted or disabled. Nothing needs stopping when the playback has ended
// (the row keeps its slot, without a URL) or when the playback daemon is not
// running: the commands then go on without it.
TEST_F(Storage, PlaybackOnTheSlotIsStoppedFirst) {
    // The playback daemon is not running in this loop. For each URL form the three commands
    // succeed, and the log holds only the media daemon's unmount and format calls, because
    // disabling a slot calls that daemon for nothing.
    const MapVariant unmount{{kAct, "storage_unmount"}, {kStorageSlotId, 1}};
    for (const char* url : {"NULL", "''", "'rtsp://127.0.0.1:8554/archive'"}) {
        Config(std::string("UPDATE archive_stream SET storage_slot_id=1, archive_stream_url=") + url + ";");
        ClearStandinCalls();
        EXPECT_EQ(ReturnCode(Run(unmount)), Success(59)) << url;
        EXPECT_EQ(ReturnCode(Run(Format(1, "Card"))), Success(57)) << url;
        // State 0 disables slot 1. It succeeds (Success(56)) and adds no line to the log.
        EXPECT_EQ(ReturnCode(Run(SlotParameters(1, 0, 1, 0))), Success(56)) << url;
        EXPECT_EQ(StandinCalls(), "storage_unmount storage_slot_id=1 \nstorage_format storage_slot_id=1 \n") << url;
    }

    StandinDaemon replayd(kReplaydBusName);
    ASSERT_TRUE(replayd.Ready());
    // Ended: nothing to stop.
    Config("UPDATE archive_stream SET archive_stream_url='';");
    ClearStandinCalls();
    EXPECT_EQ(ReturnCode(Run(unmount)), Success(59));
    EXPECT_EQ(StandinCalls(), "storage_unmount storage_slot_id=1 \n");

    // Playing.
    Config("UPDATE archive_stream SET archive_stream_url='rtsp://127.0.0.1:8554/archive';");
    // Another slot's commands do not involve the playback.
    EXPECT_EQ(ReturnCode(Run({{kAct, "storage_unmount"}, {kStorageSlotId, 2}})), Success(59));
    EXPECT_EQ(ReturnCode(Run(SlotParameters(0, 0, 1, 0))), Success(56));
    // This discards the broadcasts of the two commands above, which are not checked.
    Broadcasts();
    ClearStandinCalls();
    EXPECT_EQ(ReturnCode(Run(unmount)), Success(59));
    EXPECT_EQ(ReturnCode(Run(Format(1, "Card"))), Success(57));
    EXPECT_EQ(ReturnCode(Run(SlotParameters(1, 0, 1, 0))), Success(56));
    // The expected log holds three archive_stop lines, one each for the unmount, the format and
    // the disabling. There is none for enabling or for read-only.
    EXPECT_EQ(ReturnCode(Run(SlotParameters(1, 1, 1, 0))), Success(56)) << "enabling stops nothing";
    EXPECT_EQ(ReturnCode(Run({{kAct, "set_storage_read_only"}, {kStorageSlotId, 1}})), Success(54));
    EXPECT_EQ(StandinCalls(),
              "archive_stop \nstorage_unmount storage_slot_id=1 \n"
              "archive_stop \nstorage_format storage_slot_id=1 \n"
              "archive_stop \n"
              "storage_set_read_only storage_slot_id=1 \n");
    // The playback daemon refuses: so does the command, and nothing is written.
    StandinAnswers(kArchiveStopMember, "return_code=32784 return_message=playing");
    // With archive_stop refused, the format fails with the playback daemon's message.
    Variant reply = Run(Format(1, "Card"));
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    EXPECT_EQ(Message(reply), "playing");
    // The flags are taken before a disable-and-make-first attempt. They must come back unchanged,
    // so slot 1 does not become first and the other slots keep their first flags.
    const std::string flags = SlotFlags();
    reply = Run(SlotParameters(1, 0, 0, 1));
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    EXPECT_EQ(SlotFlags(), flags) << "nothing written while the playback runs";
}

TEST_F(Storage, SlotParameters) {
    // Making slot 2 first clears slot 0's flag, so exactly one slot is first.
    EXPECT_EQ(ReturnCode(Run(SlotParameters(2, 1, 0, 1))), Success(56));
    EXPECT_EQ(SlotFlags(), "1|1|0\n1|1|0\n1|0|1") << "one first slot";
    EXPECT_EQ(Broadcasts(), std::vector<std::string>{SlotSignal(kSlotUpdateMember, 2)});

    // first=0 on slot 1 leaves slot 2 first. Its broadcast is checked with the next command's
    // broadcasts.
    EXPECT_EQ(ReturnCode(Run(SlotParameters(1, 1, 1, 0))), Success(56));
    EXPECT_EQ(SlotFlags(), "1|1|0\n1|1|0\n1|0|1") << "the others keep theirs";

    EXPECT_EQ(ReturnCode(Run(SlotParameters(0, 0, 1, 0))), Success(56));
    EXPECT_EQ(SlotFlags(), "0|1|0\n1|1|0\n1|0|1");
    // Disabling slot 0 broadcasts the disable signal before that slot's update signal.
    EXPECT_EQ(Broadcasts(), (std::vector<std::string>{SlotSignal(kSlotUpdateMember, 1), SlotSignal(kSlotDisableMember, 0),
                                                      SlotSignal(kSlotUpdateMember, 0)}));

    // With slot 1's row gone, both states are refused. Before the refusal, first=1 could have
    // cleared slot 2's flag. Slot 2 still reads "1|0|1", which shows that the change was undone.
    Config("DELETE FROM storage_list WHERE storage_slot_id=1;");
    for (const long long state : {0LL, 1LL}) {
        const Variant reply = Run(SlotParameters(1, state, 1, 1));
        EXPECT_EQ(ReturnCode(reply), ARGUMENT);
        EXPECT_EQ(Message(reply), "storage_slot_id");
    }
    EXPECT_EQ(SlotFlags(), "0|1|0\n1|0|1") << "rolled back";
    EXPECT_TRUE(Broadcasts().empty());
    // This restores slot 1's row for the tests that run after this one.
    Config("INSERT INTO storage_list (storage_slot_id, storage_slot_state, storage_slot_priority, storage_slot_first, "
           "storage_description, storage_slot_type, storage_total_space, storage_free_space, storage_blocked_space, "
           "storage_wear) VALUES (1, 1, 1, 0, 'SD_1', 'SD', 0, 0, 0, 0);");
}

TEST_F(Storage, StorageList) {
    // A CID that contains a blank appears unchanged in the row text. The text lists its keys
    // alphabetically, so the row begins with the blocked space.
    Config("UPDATE storage_list SET storage_cid='CARD 1' WHERE storage_slot_id=0;");
    const Variant reply = Run({{kAct, "get_storage_list"}}, SessionFor("clerk"));
    const auto rows = RowsText(reply, kStorageList);
    ASSERT_EQ(rows.size(), 3u) << VariantToText(reply);
    EXPECT_EQ(rows[0].rfind("storage_blocked_space=0 storage_cid=CARD 1 storage_description=SD_0 ", 0), 0u) << rows[0];

    // The rows are saved in a copy table and put back right after the call, before any check, so
    // later tests get the table back whatever these checks find.
    Config("CREATE TABLE kept AS SELECT * FROM storage_list; DELETE FROM storage_list;");
    const Variant empty = Run({{kAct, "get_storage_list"}});
    Config("INSERT INTO storage_list SELECT * FROM kept; DROP TABLE kept;");
    EXPECT_EQ(ReturnCode(empty), Success(50));
    // An empty table still answers Success(50) with an empty list, not with a missing field.
    EXPECT_TRUE(GetFieldOr(kStorageList, empty, Variant()).is<VectorVariant>()) << VariantToText(empty);
    EXPECT_TRUE(RowsText(empty, kStorageList).empty());
}

TEST_F(Storage, AddPasswordChecks) {
    // 50 + 14 + 36 = 100 characters. Along with letters, the middle part tries digits, underscore,
    // dash, blank and slash.
    const std::string cid100 = std::string(50, 'A') + "0123456789_- /" + std::string(36, 'z');
    const std::string long101 = std::string(101, 'p');
    const struct {
        const char* name;
        MapVariant request;
        long long code;
        std::string message;
    } cases[] = {
        {"100 allowed characters", AddPassword(cid100, "secret"), Success(52), ""},
        {"101 characters", AddPassword(cid100 + "A", "secret"), ARGUMENT, "Bad storage CID " + cid100 + "A"},
        {"empty CID", AddPassword("", "secret"), ARGUMENT, "Bad storage CID "},
        {"quote in the CID", AddPassword("x' OR '1'='1", "secret"), ARGUMENT, "Bad storage CID x' OR '1'='1"},
        {"empty password", AddPassword("CID2", ""), ARGUMENT, "Bad storage password"},
        {"101-character password", AddPassword("CID2", long101), ARGUMENT, "Bad storage password"},
        {"100-character password", AddPassword("CID2", std::string(100, 'q')), Success(52), ""},
        {"17-character description", AddPassword("CID3", "pw", "ABCDEFGHIJ_123456"), ARGUMENT,
         "Bad storage description ABCDEFGHIJ_123456"},
        {"blank in the description", AddPassword("CID3", "pw", "my card"), ARGUMENT, "Bad storage description my card"},
        {"no total space", AddPassword("CID3", "pw", "Card", 0), UNKNOWN, "storage_total_space "},
        {"the CID again", AddPassword(cid100, "other"), ARGUMENT, "Storage CID " + cid100 + " exists"},
        // Texts with quotes are stored as they are.
        {"quotes in the password", AddPassword("CID4", "pa'ss\"; DROP TABLE x;--"), Success(52), ""},
    };
    // For UNKNOWN only the message's prefix is fixed; for ARGUMENT the whole message is; on
    // success the message is not checked.
    for (const auto& c : cases) {
        const Variant reply = Run(c.request);
        EXPECT_EQ(ReturnCode(reply), c.code) << c.name << " " << VariantToText(reply);
        if (c.code == UNKNOWN) {
            EXPECT_EQ(Message(reply).rfind(c.message, 0), 0u) << c.name;
        } else if (c.code == ARGUMENT) {
            EXPECT_EQ(Message(reply), c.message) << c.name;
        }
    }
    // Only three additions were stored: the 100-character CID, CID2 with the 100-character
    // password, and CID4. Every attempt for CID3 failed.
    EXPECT_EQ(Passwords(), cid100 + "|secret|Card|1000\nCID2|" + std::string(100, 'q') +
                               "|Card|1000\nCID4|pa'ss\"; DROP TABLE x;--|Card|1000");

    // The admin's list returns each password as it was stored, quotes included.
    const Variant list = Run({{kAct, "get_storage_password_list"}});
    EXPECT_EQ(ReturnCode(list), Success(51));
    const Variant rows = GetFieldOr(kStoragePasswordList, list, Variant());
    ASSERT_TRUE(rows.is<VectorVariant>());
    ASSERT_EQ(rows.get<VectorVariant>().size(), 3u);
    bool found = false;
    for (const Variant& row : rows.get<VectorVariant>()) {
        if (GetFieldOr(kStorageCid, row, Variant("")).get<std::string>() == "CID4") {
            found = true;
            EXPECT_EQ(GetFieldOr(kStoragePassword, row, Variant("")).get<std::string>(), "pa'ss\"; DROP TABLE x;--");
        }
    }
    EXPECT_TRUE(found);
}

// Neither the user log nor any other log line nor an answer shows a password.
TEST_F(Storage, PasswordsStayOutOfLogsAndAnswers) {
    const std::string secret = "Zq7secretVx";
    EXPECT_EQ(ReturnCode(Run(AddPassword("CIDS", secret))), Success(52));
    // A refused password that is too long must not be echoed anywhere in the answer.
    const Variant tooLong = Run(AddPassword("CIDT", secret + std::string(100, 'x')));
    EXPECT_EQ(ReturnCode(tooLong), ARGUMENT);
    EXPECT_EQ(VariantToText(tooLong).find(secret), std::string::npos);
    const Variant duplicate = Run(AddPassword("CIDS", secret));
    // The duplicate and bad-CID messages name the CID but never the password sent with it.
    EXPECT_EQ(Message(duplicate), "Storage CID CIDS exists");
    const Variant badCid = Run(AddPassword("CID;", secret));
    EXPECT_EQ(Message(badCid), "Bad storage CID CID;");
    EXPECT_EQ(ReturnCode(Run({{kAct, "delete_storage_password"}, {kStorageCid, "CIDS"}})), Success(53));
    // The delete is logged; once its line is there, every earlier one is too.
    ASSERT_TRUE(log_->WaitFor("OK_API_DELETE_STORAGE_PASSWORD")) << "no user log line";
    for (const std::string& line : log_->Lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // No line carries the add command's success name, so the add leaves no line in the user
        // log.
        EXPECT_EQ(line.find("OK_API_ADD_STORAGE_PASSWORD"), std::string::npos) << line;
    }
}

TEST_F(Storage, DeletePassword) {
    // The third row's CID is "x", the text before the quote in the first case. Since that row
    // survives, the quoted text was not read as a condition.
    Sql(kStoragePasswdDatabasePath, "INSERT INTO storage_password_list VALUES ('CARD A', 'pw1', 'A', 1), "
                                    "('CARD B', 'pw2', 'B', 2), ('x', 'pw3', 'X', 3);");
    // CARD B's medium sits in slot 1, so its password cannot be deleted.
    Config("UPDATE storage_list SET storage_cid='CARD B' WHERE storage_slot_id=1;");
    const struct {
        const char* name;
        std::string cid;
        long long code;
    } cases[] = {
        {"a quote that would match every row", "x' OR '1'='1", ARGUMENT},
        {"a CID nobody listed", "CARD C", ARGUMENT},
        {"the CID of the medium in a slot", "CARD B", ARGUMENT},
        {"a listed CID", "CARD A", Success(53)},
        {"the same CID again", "CARD A", ARGUMENT},
    };
    // Every refusal, whether the CID is unknown, in use or already deleted, gives ARGUMENT with
    // the same message, "storage_cid".
    for (const auto& c : cases) {
        const Variant reply = Run({{kAct, "delete_storage_password"}, {kStorageCid, c.cid}});
        EXPECT_EQ(ReturnCode(reply), c.code) << c.name;
        if (c.code == ARGUMENT) {
            EXPECT_EQ(Message(reply), "storage_cid") << c.name;
        }
    }
    // Only CARD A's row is gone.
    EXPECT_EQ(Passwords(), "CARD B|pw2|B|2\nx|pw3|X|3");
    // Deleting a password touches only the password database and never calls the media daemon.
    EXPECT_EQ(StandinCalls(), "") << "nothing is sent to the media daemon";
}

}  // namespace
}  // namespace helmd_test
