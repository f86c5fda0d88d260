// The schema scripts and the factory database installed to /opt/vorn/share
// make every database the daemons open, with the tables, keys and columns
// they read and write.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "common/database/database_lock.h"
#include "database_test_support.h"

namespace {

// One expected table: its name, the column GetIdColumnName must report for it, and its columns
// grouped by declared type. The reals and untyped groups default to empty, so most entries list
// only integers and texts. Untyped columns are checked only for presence, never for their type.
struct TableShape {
    std::string table;
    std::string key;
    std::vector<std::string> integers;
    std::vector<std::string> texts;
    std::vector<std::string> reals = {};
    std::vector<std::string> untyped = {};
};

// Tables checked in a copy of the installed default_config.db. A key need not be an INTEGER
// column: network_interface_list is keyed by the TEXT column network_name, and stream_list by
// record_channel_id.
const std::vector<TableShape> kConfigTables = {
    {"record_channel_list", "record_channel_id",
     {"record_channel_id", "record_channel_enable", "record_enable", "record_importance", "max_duration",
      "audio_source_id", "video_source_id", "record_channel_timers_enable", "record_channel_time_start",
      "record_timer_state", "record_audio_activity_detector_state", "record_video_activity_detector_state"},
     {}},
    {"video_source_list", "video_source_id",
     {"video_source_id", "video_format_id", "video_framerate", "video_bitrate", "video_grayscale",
      "video_deinterlace", "video_enable", "video_brightness", "video_contrast", "video_activity_detector_x",
      "video_activity_detector_y", "video_activity_detector_width", "video_activity_detector_height",
      "video_activity_detector_time", "video_activity_detector_enable"},
     {"video_name", "video_codec", "video_text_overlay", "video_description"},
     {"video_activity_detector_threshold"}},
    {"audio_source_list", "audio_source_id",
     {"audio_source_id", "audio_format_id", "audio_enable", "audio_voltage", "audio_activity_detector_time",
      "audio_activity_detector_enable"},
     {"audio_name", "audio_description"},
     {"audio_gain", "audio_activity_detector_threshold"}},
    {"timer_list", "timer_id",
     {"timer_id", "record_channel_id", "start_timestamp", "timer_duration", "timer_repeat", "stop_timestamp",
      "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"},
     {}},
    {"network_interface_list", "network_name", {"network_dhcp"},
     {"network_name", "network_ip", "network_mask", "network_gateway", "network_mac"}},
    {"network_route_list", "network_route_id", {"network_route_id", "network_metric"},
     {"network_name", "network_ip", "network_mask", "network_gateway"}},
    {"time_config", "time_config_id", {"time_config_id", "ntp_enable"}, {"timezone", "ntp_server"}},
    {"device_configure", "device_configure_id", {"device_configure_id", "device_indication"},
     {"device_description", "device_export_pattern"}},
    {"storage_list", "storage_slot_id",
     {"storage_slot_id", "storage_slot_state", "storage_slot_priority", "storage_slot_first", "storage_state",
      "storage_total_space", "storage_free_space", "storage_blocked_space", "storage_wear"},
     {"storage_slot_type", "storage_cid", "storage_description"}},
    {"stream_list", "record_channel_id",
     {"record_channel_id", "stream_enable", "stream_port", "stream_bitrate", "stream_framerate"},
     {"stream_type", "stream_url"}},
    {"archive_stream", "archive_stream_id",
     {"archive_stream_id", "archive_stream_port", "storage_slot_id", "chunk_id", "chunk_offset"},
     {"stream_type", "archive_stream_url"}},
};

// The users table is keyed by the TEXT column user_login. Its integer group holds only the rule
// columns, not the key.
const std::vector<TableShape> kUsersTables = {
    {"users", "user_login", {"user_export_rule", "user_delete_rule", "user_record_rule"},
     {"user_login", "user_password", "user_name", "user_type", "session"}},
};

const std::vector<TableShape> kStoragePasswdTables = {
    {"storage_password_list", "storage_cid", {"storage_total_space"},
     {"storage_cid", "storage_password", "storage_description"}},
};

// Tables created by storage_database.sql. video_profile and audio_profile pass an empty REAL group
// so that their manipulation column lands in the untyped group, where only its presence is
// checked.
const std::vector<TableShape> kStorageTables = {
    {"record", "record_id",
     {"record_id", "record_channel_id", "record_start_time", "record_stop_time", "record_duration", "record_size",
      "record_finish"},
     {"record_path"}},
    {"chunk", "chunk_id",
     {"chunk_id", "record_id", "chunk_start_time", "chunk_stop_time", "chunk_duration", "chunk_importance",
      "chunk_protected", "chunk_finish", "chunk_video_size", "chunk_video_index_size", "chunk_audio_size"},
     {"chunk_video_file_name", "chunk_video_index_file_name", "chunk_audio_file_name"}},
    {"video_profile", "video_profile_id",
     {"video_profile_id", "video_format_id", "video_source_id", "video_framerate", "video_bitrate",
      "video_grayscale", "video_deinterlace"},
     {"video_codec"}, {}, {"video_manipulation"}},
    {"audio_profile", "audio_profile_id",
     {"audio_profile_id", "audio_source_id", "audio_samplerate", "audio_channel_count"},
     {"audio_codec"}, {}, {"audio_manipulation"}},
    {"video_format", "video_format_id", {"video_format_id", "video_width", "video_height", "video_max_framerate"},
     {"video_format_name"}},
    {"audio_source", "audio_source_id", {"audio_source_id"}, {"audio_name"}},
    {"video_source", "video_source_id", {"video_source_id"}, {"video_name"}},
};

struct ColumnInfo {
    std::string type;
    bool notNull;
    bool hasDefault;
};

// Column name to declared type, NOT NULL and default, with the bare library.
std::map<std::string, ColumnInfo> Columns(const std::string& path, const std::string& table) {
    std::map<std::string, ColumnInfo> columns;
    sqlite3* connection = nullptr;
    sqlite3_stmt* statement = nullptr;
    sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr);
    if (sqlite3_prepare_v2(connection, ("PRAGMA table_info(" + table + ")").c_str(), -1, &statement, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            columns[reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))] = {
                reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)),
                sqlite3_column_int(statement, 3) != 0, sqlite3_column_type(statement, 4) != SQLITE_NULL};
        }
    }
    // Both calls run even when prepare failed; SQLite treats finalize and close of a null pointer
    // as no-ops.
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return columns;
}

// For each shape, first checks the key through the project's handle, then looks up every listed
// column. For typed groups the declared type must match exactly, so "INT" or "integer" would fail
// an INTEGER check.
void ExpectShapes(const std::string& path, const std::vector<TableShape>& shapes) {
    auto handle = MakeLockDatabaseTransaction(path);  // keeps the connection open for GetIdColumnName
    for (const auto& shape : shapes) {
        // Tags any failure below with the database path and table, since one test checks four
        // databases.
        SCOPED_TRACE(path + " " + shape.table);
        EXPECT_EQ(handle->GetIdColumnName(shape.table, kDatabaseTimeout), shape.key);
        const auto columns = Columns(path, shape.table);
        // The nullptr type marks the untyped group, whose columns are checked for presence only.
        const std::pair<const std::vector<std::string>*, const char*> groups[] = {
            {&shape.integers, "INTEGER"}, {&shape.texts, "TEXT"}, {&shape.reals, "REAL"}, {&shape.untyped, nullptr}};
        for (const auto& [names, type] : groups) {
            for (const auto& name : *names) {
                const auto column = columns.find(name);
                // ASSERT returns from ExpectShapes at the first missing column, so the remaining
                // tables of that list go unchecked in this call.
                ASSERT_NE(column, columns.end()) << "no column " << name;
                if (type != nullptr) {
                    EXPECT_EQ(column->second.type, type) << name;
                }
            }
        }
    }
}

// Reads the whole file as raw bytes. A file that cannot be opened reads as empty.
std::string FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The share component is installed once per suite under a temporary DESTDIR, and every test reads
// from that tree through installed_. Each test writes its databases into its own directory_, so
// tests do not see each other's files.
class ShareTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        installRoot_ = new TemporaryDirectory;
        installed_ = installRoot_->Path() + "/opt/vorn/share/";
        // The install output is discarded. A non-zero exit fails the suite setup, and no test
        // reads a partial tree.
        ASSERT_EQ(Shell("DESTDIR=" + installRoot_->Path() + " " VORN_CMAKE_COMMAND " --install " VORN_BINARY_DIR
                        " --component share > /dev/null"),
                  0);
    }
    static void TearDownTestSuite() {
        delete installRoot_;
        installRoot_ = nullptr;
    }

    // Runs an installed script on a file in this test's directory and returns the path. A failing
    // script is recorded but the path is still returned, so the shape checks that follow still run
    // and report.
    std::string FromScript(const std::string& name, const std::string& script) {
        const std::string path = directory_.File(name);
        EXPECT_EQ(RunScript(path, installed_ + script), 0) << script;
        return path;
    }

    static TemporaryDirectory* installRoot_;
    static std::string installed_;
    TemporaryDirectory directory_;
};

TemporaryDirectory* ShareTest::installRoot_ = nullptr;
std::string ShareTest::installed_;

// Every installed entry must match its file in the build share folder byte for byte. The set of
// names must be exactly these four, so an extra or a missing file fails.
TEST_F(ShareTest, InstallLaysOutTheShareFolder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(installed_)) {
        names.insert(entry.path().filename().string());
        EXPECT_EQ(FileBytes(entry.path().string()), FileBytes(ShareBuildFile(entry.path().filename().string())))
            << "build/share holds the installed files";
    }
    EXPECT_EQ(names, (std::set<std::string>{"default_config.db", "storage_database.sql", "users_database.sql",
                                            "storage_passwd_database.sql"}));
}

TEST_F(ShareTest, EveryDatabaseHasTheTablesAndColumnsTheDaemonsUse) {
    // The factory database is copied first, so the handle and lock taken by ExpectShapes act on
    // the copy and not on the installed file.
    const std::string config = directory_.File("config.db");
    std::filesystem::copy_file(installed_ + "default_config.db", config);
    ExpectShapes(config, kConfigTables);
    ExpectShapes(FromScript("users.db", "users_database.sql"), kUsersTables);
    ExpectShapes(FromScript("storage_passwd.db", "storage_passwd_database.sql"), kStoragePasswdTables);
    ExpectShapes(FromScript("storage.db", "storage_database.sql"), kStorageTables);
}

// Columns filled in only when a recording or chunk is finished must be nullable and have no
// default, so an unfinished row reads NULL in them. at() throws if a column is absent, which also
// fails the test.
TEST_F(ShareTest, RecordingColumnsStayNullUntilWritten) {
    const std::string path = FromScript("storage.db", "storage_database.sql");
    const auto record = Columns(path, "record");
    const auto chunk = Columns(path, "chunk");
    for (const auto& name : {"record_finish"}) {
        EXPECT_FALSE(record.at(name).notNull || record.at(name).hasDefault) << name;
    }
    for (const auto& name : {"chunk_finish", "chunk_video_size", "chunk_video_index_size", "chunk_audio_size",
                             "chunk_stop_time", "chunk_duration"}) {
        EXPECT_FALSE(chunk.at(name).notNull || chunk.at(name).hasDefault) << name;
    }
}

// The rebuild scripts run on a new file in /tmp that then replaces the live
// database; one left behind by an interrupted rebuild must not spoil the next.
TEST_F(ShareTest, ScriptsOnExistingFiles) {
    // Each script runs a second time over a file that already holds a row. The users and password
    // lists come out empty after the rerun.
    const std::string users = FromScript("users.db", "users_database.sql");
    RunSql(users, "INSERT INTO users (user_login, user_password, user_name, user_type) VALUES ('old', 'x', 'x', 'user');");
    EXPECT_EQ(RunScript(users, installed_ + "users_database.sql"), 0);
    EXPECT_EQ(QueryText(users, "SELECT COUNT(*) FROM users"), "0");

    const std::string passwords = FromScript("storage_passwd.db", "storage_passwd_database.sql");
    RunSql(passwords, "INSERT INTO storage_password_list (storage_cid) VALUES ('cid');");
    EXPECT_EQ(RunScript(passwords, installed_ + "storage_passwd_database.sql"), 0);
    EXPECT_EQ(QueryText(passwords, "SELECT COUNT(*) FROM storage_password_list"), "0");

    // The slot script never destroys recordings.
    const std::string storage = FromScript("storage.db", "storage_database.sql");
    // The insert names only record_path, so every other record column must accept being left out.
    RunSql(storage, "INSERT INTO record (record_path) VALUES ('/media/hdd');");
    EXPECT_EQ(RunScript(storage, installed_ + "storage_database.sql"), 0);
    // One row remains after the rerun: the storage script keeps existing records.
    EXPECT_EQ(QueryText(storage, "SELECT COUNT(*) FROM record"), "1");
}

}  // namespace
