/*
 * Checks DefaultConfig's row-filling functions against fresh databases built by the installed
 * schema scripts, and against the shipped factory database. Stored password digests are checked
 * against the md5sum tool's output. VORN_ADMIN_PASSWORD is process-wide state that
 * AdministratorPassword reads, so the tests that depend on it set or clear it themselves.
 */
#include "common/database/default_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/testing/variant_printer.h"
#include "database_test_support.h"

namespace {

// The digest as the md5sum tool prints it.
std::string ToolMd5(const std::string& text) {
    // printf '%s' writes the text with no trailing newline and no escape handling, so the digest
    // covers exactly the bytes of `text`.
    FILE* pipe = popen(("printf '%s' '" + text + "' | md5sum").c_str(), "r");
    char digest[33] = {};
    // md5sum prints the 32 hex digits before the file name, so reading exactly 32 bytes keeps only
    // the digest, and the zeroed 33rd byte ends the string; a short read gives "", which matches
    // no stored digest.
    const bool read = pipe != nullptr && fread(digest, 1, 32, pipe) == 32;
    if (pipe != nullptr) pclose(pipe);
    return read ? digest : "";
}

class DefaultConfigTest : public ::testing::Test {
protected:
    // A new database file made by the installed schema script.
    std::string FromScript(const std::string& name, const std::string& script) {
        const std::string path = directory_.File(name);
        // EXPECT rather than ASSERT, so the path is still returned and later steps report their
        // own failures.
        EXPECT_EQ(RunScript(path, ShareBuildFile(script)), 0);
        return path;
    }

    TemporaryDirectory directory_;
};

TEST_F(DefaultConfigTest, BuiltInAdministratorHasTheDigestOfTheDefaultPassword) {
    // Cleared first, so a value left in the environment cannot change the expected password
    // digest.
    unsetenv("VORN_ADMIN_PASSWORD");
    const std::string path = FromScript("users.db", "users_database.sql");
    auto handle = MakeLockDatabase(path);
    EXPECT_TRUE(DefaultConfig::AddUser(handle));
    const auto rows = handle->GetCommand(kUsers, {}, {}, 0, kDatabaseTimeout);
    ASSERT_TRUE(rows.IsVector());
    ASSERT_EQ(rows.get<VectorVariant>().size(), 1u);
    const auto& row = rows.get<VectorVariant>().front();
    // The stored password is the hex MD5 of the default password, so the program's digest must
    // agree byte for byte with the tool's.
    EXPECT_EQ(GetStringField(kUserPassword, row, WHERE), ToolMd5("bexor"));
    EXPECT_EQ(GetStringField(kUserLogin, row, WHERE), "admin");
    EXPECT_EQ(GetStringField(kUserType, row, WHERE), "admin");
    EXPECT_EQ(GetStringField(kUserName, row, WHERE), "Administrator");
    EXPECT_FALSE(HasField(kSession, row)) << "no session before the first login";

    // A session text made to widen the login query matches nothing.
    handle->SetCommand(kUsers, "admin", MapVariant{{kSession, Md5Hex("1")}}, kDatabaseTimeout);
    // Only the admin row has a session, set to a known digest. A row coming back for any of these
    // texts would mean the text changed the condition instead of being compared as a value.
    for (const char* session : {"x' OR '1'='1", "' OR user_type=='admin", "x' OR session!='"}) {
        EXPECT_TRUE(handle->GetCommand(kUsers, {kUserLogin}, {WhereEqual(kSession, session)}, 1, kDatabaseTimeout)
                        .IsEmpty())
            << session;
    }
}

TEST_F(DefaultConfigTest, AdministratorPasswordIsASetting) {
    setenv("VORN_ADMIN_PASSWORD", "Another_1", 1);
    EXPECT_EQ(DefaultConfig::AdministratorPassword(), "Another_1");
    auto handle = MakeLockDatabase(FromScript("users.db", "users_database.sql"));
    DefaultConfig::AddUser(handle);
    EXPECT_EQ(handle->GetCommand(kUsers, {kUserPassword}, {}, 1, kDatabaseTimeout),
              Variant(MapVariant{{kUserPassword, ToolMd5("Another_1")}}));
    setenv("VORN_ADMIN_PASSWORD", "", 1);
    EXPECT_EQ(DefaultConfig::AdministratorPassword(), "bexor") << "empty means unset";
    // Cleared again so that tests run after this one read the default password.
    unsetenv("VORN_ADMIN_PASSWORD");
}

TEST_F(DefaultConfigTest, NewStorageDatabaseGetsTheCatalogs) {
    auto handle = MakeLockDatabase(FromScript("storage.db", "storage_database.sql"));
    EXPECT_TRUE(DefaultConfig::AddSourcesAndFormats(handle));
    EXPECT_EQ(handle->GetCommand(kAudioSource, {}, {}, 0, kDatabaseTimeout),
              Variant(VectorVariant{MapVariant{{kAudioSourceId, 0}, {kAudioName, "audiotestsrc"}},
                                    MapVariant{{kAudioSourceId, 1}, {kAudioName, "audiotestsrc"}}}));
    EXPECT_EQ(handle->GetCommandSize(kVideoSource, {}, kDatabaseTimeout), 2);
    EXPECT_EQ(handle->GetCommand(kVideoFormat, {}, {}, 0, kDatabaseTimeout),
              Variant(VectorVariant{MapVariant{{kVideoFormatId, 0},
                                               {kVideoFormatName, "PAL"},
                                               {kVideoWidth, 720},
                                               {kVideoHeight, 576},
                                               {kVideoMaxFramerate, 25}}}));
}

TEST_F(DefaultConfigTest, FailingAudioSourcesStopTheCatalogs) {
    const std::string path = directory_.File("partial.db");
    RunSql(path,
           "CREATE TABLE video_source (video_source_id INTEGER PRIMARY KEY, video_name TEXT);"
           "CREATE TABLE video_format (video_format_id INTEGER PRIMARY KEY, video_format_name TEXT,"
           " video_width INTEGER, video_height INTEGER, video_max_framerate INTEGER);");
    auto handle = MakeLockDatabase(path);
    // The file holds only the two video tables, so the audio catalog cannot be written; the empty
    // video tables below show that the failure leaves no partial catalog behind.
    EXPECT_FALSE(DefaultConfig::AddSourcesAndFormats(handle));
    EXPECT_EQ(handle->GetCommandSize(kVideoSource, {}, kDatabaseTimeout), 0);
    EXPECT_EQ(handle->GetCommandSize(kVideoFormat, {}, kDatabaseTimeout), 0);
    // The time config table does not exist here either, and this function reports that by
    // throwing, not by returning false.
    EXPECT_THROW(DefaultConfig::AddTimeConfig(handle), DatabaseException) << "the config rows raise instead";
}

// The shipped factory database holds exactly the rows DefaultConfig states.
TEST_F(DefaultConfigTest, FactoryDatabaseHoldsTheDefaultRows) {
    const std::string path = FromScript("config.db", "config_database.sql");
    auto handle = MakeLockDatabase(path);
    // Each entry pairs a table with the function that fills it. Each function fills a schema-only
    // file, and the result is then compared with the factory copy.
    const std::pair<std::string, bool (*)(LockDatabaseType&)> tables[] = {
        {kArchiveStream, DefaultConfig::AddArchiveStream},
        {kDeviceConfigure, DefaultConfig::AddDeviceConfigure},
        {kTimeConfig, DefaultConfig::AddTimeConfig},
        {kNetworkInterfaceList, DefaultConfig::AddNetworkInterfaces},
        {kAudioSourceList, DefaultConfig::AddAudioSourceList},
        {kStreamList, DefaultConfig::AddStreams},
        {kStorageList, DefaultConfig::AddStorageSlots},
        {kRecordChannelList, DefaultConfig::AddRecordChannels},
        {kVideoSourceList, DefaultConfig::AddVideoSourceList},
    };
    auto factory = MakeLockDatabase(ShareBuildFile("default_config.db"));
    for (const auto& [table, add] : tables) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(add(handle));
        const auto rows = handle->GetCommand(table, {}, {}, 0, kDatabaseTimeout);
        EXPECT_TRUE(rows.IsVector());
        // Whole Variant vectors are compared, so the row order, the row count and every column
        // value must all match.
        EXPECT_EQ(rows, factory->GetCommand(table, {}, {}, 0, kDatabaseTimeout));
    }
    // These tables have no default rows, so the factory file must hold none.
    for (const auto& empty : {kTimerList, kNetworkRouteList}) {
        EXPECT_EQ(factory->GetCommandSize(empty, {}, kDatabaseTimeout), 0) << empty;
    }
    // Asking for a single column yields one-key maps, so this checks the slot descriptions and
    // their order alone.
    EXPECT_EQ(factory->GetCommand(kStorageList, {kStorageDescription}, {}, 0, kDatabaseTimeout),
              Variant(VectorVariant{MapVariant{{kStorageDescription, "SATA_2"}},
                                    MapVariant{{kStorageDescription, "SD_0"}},
                                    MapVariant{{kStorageDescription, "SD_1"}}}));
}

}  // namespace
