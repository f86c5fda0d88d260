/*
 * Tests ConfigDatabase against a fresh SQLite file per test. The file is given its tables by
 * RunSql, and Fill writes rows into it through a separate path. The tests cover the result shape
 * GetCommand chooses by count, unions over several tables with offset and limit, writes by key,
 * the messages and result codes of refused calls, bound and quoted values that never change the
 * statement's meaning, and errors from missing, locked or damaged files. DatabaseError and
 * DatabaseFailure turn a call into the message (and code) of the DatabaseException it raises, so
 * table-driven cases can compare those. Locking comes from a ChildProcess that holds an exclusive
 * transaction.
 */
#include "common/database/config_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <utility>

#include "common/testing/variant_printer.h"
#include "database_test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class ConfigDatabaseTest : public ::testing::Test {
protected:
    // t mixes column types. u and v have the same shape so they can be combined in unions. nokey
    // has no declared key and is used to make DeleteCommand fail at prepare.
    void SetUp() override {
        RunSql(path_,
               "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, value REAL, note TEXT);"
               "CREATE TABLE u (id INTEGER PRIMARY KEY, name TEXT);"
               "CREATE TABLE v (id INTEGER PRIMARY KEY, name TEXT);"
               "CREATE TABLE nokey (a TEXT);");
    }

    void Fill(const std::string& sql) { RunSql(path_, sql); }

    TemporaryDirectory directory_;
    // Members initialize in declaration order: the directory, then the path built from it, then
    // the database on that path. SetUp runs only after construction, so the tables appear in the
    // file after database_ exists.
    const std::string path_ = directory_.File("t.db");
    ConfigDatabase database_{path_};
};

// The message of the DatabaseException a call raises ("" when none).
std::string DatabaseError(const std::function<void()>& call) {
    // Only DatabaseException is caught, so any other exception escapes and fails the test. ""
    // means the call returned normally.
    try {
        call();
    } catch (const DatabaseException& error) {
        return error.what();
    }
    return "";
}

TEST_F(ConfigDatabaseTest, ResultShapes) {
    // On an empty table, both count 0 and count 1 give an empty Variant.
    EXPECT_TRUE(database_.GetCommand("t", {}, {}, 0, kDatabaseTimeout).IsEmpty()) << "empty table";
    EXPECT_TRUE(database_.GetCommand("t", {}, {}, 1, kDatabaseTimeout).IsEmpty());

    Fill("INSERT INTO t VALUES (1, 'b', 1.5, NULL);");
    // Row 1 has a NULL note, so its map holds only id, name and value.
    EXPECT_EQ(database_.GetCommand("t", {}, {}, 1, kDatabaseTimeout),
              Variant(MapVariant{{"id", 1}, {"name", "b"}, {"value", 1.5}}))
        << "count 1 gives the row itself; NULL cells are left out";
    EXPECT_EQ(database_.GetCommand("t", {"name"}, {}, 0, kDatabaseTimeout),
              Variant(VectorVariant{MapVariant{{"name", "b"}}}))
        << "count 0 gives a list even for one row";
    EXPECT_TRUE(database_.GetCommand("t", {}, {WhereEqual("name", "zz")}, 1, kDatabaseTimeout).IsEmpty());

    Fill("INSERT INTO t VALUES (2, 'a', NULL, 'x'), (3, 'c', NULL, NULL);");
    // Inserted order is b(1), a(2), c(3). Sorting on the first requested column, name, gives a, b,
    // c.
    EXPECT_EQ(database_.GetCommand("t", {"name", "id"}, {}, 0, kDatabaseTimeout),
              Variant(VectorVariant{MapVariant{{"name", "a"}, {"id", 2}}, MapVariant{{"name", "b"}, {"id", 1}},
                                    MapVariant{{"name", "c"}, {"id", 3}}}))
        << "ordered by the first column";
    // Count 1 with an aggregate gives one map. Ids 2 and 3 are greater than 1, so COUNT(*) is 2.
    EXPECT_EQ(database_.GetCommand("t", {"COUNT(*)"}, {WhereGreater("id", int64_t{1})}, 1, kDatabaseTimeout),
              Variant(MapVariant{{"COUNT(*)", 2}}));
    EXPECT_EQ(database_.GetCommandSize("t", {}, kDatabaseTimeout), 3);
    // Only row 2 has note 'x'.
    EXPECT_EQ(database_.GetCommandSize("t", {WhereEqual("note", "x")}, kDatabaseTimeout), 1);
}

TEST_F(ConfigDatabaseTest, RowsOfOnlyNullCellsDoNotEndTheReading) {
    Fill("INSERT INTO t (id, name, note) VALUES (1, 'a', NULL), (2, 'b', 'x'), (3, 'c', NULL);");
    // Rows 1 and 3 have a NULL note, which SQLite sorts first in ascending order. Their empty maps
    // therefore come before {"note": "x"}, and the reading continues past them.
    EXPECT_EQ(database_.GetCommand("t", {"note"}, {}, 0, kDatabaseTimeout),
              Variant(VectorVariant{MapVariant{}, MapVariant{}, MapVariant{{"note", "x"}}}));
    EXPECT_EQ(database_.GetCommand("t", {"note"}, {WhereEqual("id", int64_t{1})}, 1, kDatabaseTimeout),
              Variant(MapVariant{}))
        << "a matching row is a map, even without cells";
}

TEST_F(ConfigDatabaseTest, SeveralTablesLimitsAndOrder) {
    Fill("INSERT INTO v (id, name) VALUES (1, 'a'), (2, 'b');"
         "INSERT INTO u (id, name) VALUES (1, 'a'), (3, 'c');");
    // {0, 0} is offset and count, with 0 meaning no limit. With no columns named, UNION ALL keeps
    // both 'a' rows (v: a, b; u: a, c), giving 4.
    const auto all = database_.GetCommand({"v", "u"}, {}, {}, {0, 0}, {"id", false}, kDatabaseTimeout);
    ASSERT_TRUE(all.IsVector());
    EXPECT_EQ(all.get<VectorVariant>().size(), 4u) << "no columns: UNION ALL keeps both rows 'a'";
    // Once a column is named, UNION drops the duplicate 'a', leaving a, b, c.
    EXPECT_EQ(database_.GetCommand({"v", "u"}, {"name"}, {}, {0, 0}, {"name", true}, kDatabaseTimeout),
              Variant(VectorVariant{MapVariant{{"name", "a"}}, MapVariant{{"name", "b"}}, MapVariant{{"name", "c"}}}))
        << "named columns: UNION";

    std::string rows;
    // Builds "(10),(11),...,(39)", which is 30 rows.
    for (int id = 10; id < 40; ++id) rows += (rows.empty() ? "" : ",") + ("(" + std::to_string(id) + ")");
    Fill("INSERT INTO u (id) VALUES " + rows + ";");
    // Ids 1 and 3 are excluded by the filter. Offset 20 over 10..39 skips 10..29, and count 3
    // returns 30, 31, 32.
    const auto page = database_.GetCommand({"u"}, {"id"}, {WhereGreaterOrEqual("id", int64_t{10})}, {20, 3},
                                           {"id", true}, kDatabaseTimeout);
    EXPECT_EQ(page, Variant(VectorVariant{MapVariant{{"id", 30}}, MapVariant{{"id", 31}}, MapVariant{{"id", 32}}}));
    const auto rest = database_.GetCommand({"u"}, {"id"}, {WhereGreaterOrEqual("id", int64_t{10})}, {20, 0},
                                           {"id", true}, kDatabaseTimeout);
    // Count 0 returns all 30 ids from 10 to 39.
    EXPECT_EQ(rest.get<VectorVariant>().size(), 30u) << "count 0 means no LIMIT, the offset is dropped too";
}

TEST_F(ConfigDatabaseTest, WritesByKeyAndTheirValues) {
    // AddCommand returns the new row's key: 1 for the first automatic key, and 7 when id 7 is
    // given explicitly.
    EXPECT_EQ(database_.AddCommand("t", MapVariant{{"name", "a"}, {"value", 25.0}}, kDatabaseTimeout), 1);
    EXPECT_EQ(database_.AddCommand("t", MapVariant{{"id", 7}, {"name", "b"}}, kDatabaseTimeout), 7);
    // SetCommand takes a Variant or a MapVariant, addressed by key text. Key "99" matches no row,
    // so the list below still holds only rows 1 and 7.
    database_.SetCommand("t", "1", Variant(MapVariant{{"value", 0.1}, {"note", "n"}}), kDatabaseTimeout);
    database_.SetCommand("t", "7", MapVariant{{"value", 1234567.25}}, kDatabaseTimeout);
    database_.SetCommand("t", "99", MapVariant{{"name", "none"}}, kDatabaseTimeout);
    EXPECT_EQ(database_.GetCommand("t", {"id", "name", "value", "note"}, {}, 0, kDatabaseTimeout),
              Variant(VectorVariant{MapVariant{{"id", 1}, {"name", "a"}, {"value", 0.1}, {"note", "n"}},
                                    MapVariant{{"id", 7}, {"name", "b"}, {"value", 1234567.25}}}));
    // The value column keeps 0.1 as a real rather than turning it into text.
    EXPECT_EQ(QueryText(path_, "SELECT typeof(value) FROM t WHERE id=1"), "real");

    // CheckId reports whether any row has the given value in the given column.
    EXPECT_TRUE(database_.CheckId("t", "name", "b", kDatabaseTimeout));
    EXPECT_FALSE(database_.CheckId("t", "name", "c", kDatabaseTimeout));
    database_.DeleteCommand("t", "7", kDatabaseTimeout);
    EXPECT_FALSE(database_.CheckId("t", "id", "7", kDatabaseTimeout));
    EXPECT_THROW(database_.GetIdColumnName("t", kDatabaseTimeout), DatabaseException)
        << "works only on an open connection";
}

TEST_F(ConfigDatabaseTest, RefusedCallsAndTheirMessages) {
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Each message is matched as a substring. Prepare failures begin with the function's
    // signature, and SQLite's own text follows.
    const Case cases[] = {
        {[&] { database_.AddCommand("t", Variant("text"), kDatabaseTimeout); }, "Add variant error"},
        {[&] { database_.AddCommand("t", MapVariant{}, kDatabaseTimeout); }, "values empty"},
        {[&] { database_.SetCommand("t", "1", Variant(5), kDatabaseTimeout); }, "Set variant error"},
        {[&] { database_.SetCommand("t", "1", MapVariant{}, kDatabaseTimeout); }, "values empty"},
        {[&] { database_.DeleteCommand("nokey", "1", kDatabaseTimeout); },
         "void ConfigDatabase::DeleteCommand(const string&, const string&, int) sqlite3_prepare(): "},
        {[&] { database_.AddCommand("t", MapVariant{{"name", VectorVariant{}}}, kDatabaseTimeout); },
         "int64_t ConfigDatabase::AddCommand(const string&, const Variant&, int) sqlite3_prepare(): "},
        {[&] { database_.GetCommand("missing", {}, {}, 0, kDatabaseTimeout); }, "sqlite3_prepare(): no such table"},
        {[&] {
             // The second insert repeats primary key 1.
             database_.AddCommand("t", MapVariant{{"id", 1}}, kDatabaseTimeout);
             database_.AddCommand("t", MapVariant{{"id", 1}}, kDatabaseTimeout);
         },
         "sqlite3_step(): UNIQUE constraint failed"},
        {[&] { database_.Exec("SELECT 1;", kDatabaseTimeout); }, "no open connection"},
    };
    for (const auto& c : cases) {
        // Matching a substring lets SQLite's trailing detail vary.
        const std::string message = DatabaseError(c.call);
        EXPECT_NE(message.find(c.message), std::string::npos) << message << " lacks " << c.message;
    }
}

// Bound values: integers compare as integers even where the column has no
// type to convert a quoted literal, texts never become SQL, a value used by
// every SELECT of a UNION is bound once, and a wrong number of values fails.
TEST_F(ConfigDatabaseTest, BoundValuesReachSqliteAsTheyAre) {
    // Column n has no declared type, so 7 stays an integer and '7' stays text.
    Fill("CREATE TABLE untyped (n, name);"
         "INSERT INTO untyped VALUES (7, 'seven'), ('7', 'text seven'), (8, 'eight');"
         "INSERT INTO u VALUES (1, 'alice'), (2, 'bob');"
         "INSERT INTO v VALUES (3, 'carol'), (4, 'alice');");
    BoundWhere seven;
    // BoundWhere pairs terms that use placeholders with the values to bind. Both lists are passed
    // together.
    seven.Compare("n", "==", int64_t{7});
    EXPECT_EQ(database_.GetCommand("untyped", {"name"}, seven.Terms(), 0, kDatabaseTimeout, seven.Values()),
              Variant(VectorVariant{MapVariant{{"name", "seven"}}}));
    EXPECT_EQ(database_.GetCommandSize("untyped", seven.Terms(), kDatabaseTimeout, seven.Values()), 1);
    // WhereEqual writes the integer as a quoted literal, which matches only the text '7' row.
    EXPECT_EQ(database_.GetCommand("untyped", {"name"}, {WhereEqual("n", int64_t{7})}, 0, kDatabaseTimeout),
              Variant(VectorVariant{MapVariant{{"name", "text seven"}}}))
        << "the quoted literal finds the text only";

    BoundWhere notSeven;
    // Of 7, '7' and 8, the text '7' and the integer 8 differ from integer 7, so the count is 2.
    // The raw "IS NOT NULL" term is added as written.
    notSeven.Compare("n", "!=", int64_t{7}).Add("n IS NOT NULL");
    EXPECT_EQ(database_.GetCommandSize("untyped", notSeven.Terms(), kDatabaseTimeout, notSeven.Values()), 2);

    BoundWhere alice;
    // The matches are u id 1 and v id 4. The two values serve both SELECTs of the union but are
    // bound once.
    alice.Compare("name", "==", std::string("alice")).Compare("id", ">", int64_t{0});
    EXPECT_EQ(database_.GetCommand({"u", "v"}, {}, alice.Terms(), {0, 10}, {"id", true}, kDatabaseTimeout,
                                   alice.Values()),
              Variant(VectorVariant{MapVariant{{"id", 1}, {"name", "alice"}}, MapVariant{{"id", 4}, {"name", "alice"}}}));

    // Each text is bound as a value, so it matches no name and the table keeps its 2 rows.
    for (const std::string text : {"x' OR '1'='1", "'; DROP TABLE u; --", "?1", "alice' --"}) {
        BoundWhere attack;
        attack.Compare("name", "==", text);
        EXPECT_EQ(database_.GetCommandSize("u", attack.Terms(), kDatabaseTimeout, attack.Values()), 0) << text;
    }
    EXPECT_EQ(database_.GetCommandSize("u", {}, kDatabaseTimeout), 2);

    EXPECT_NE(DatabaseError([&] {
                  // Two values for the single placeholder in seven.Terms() make binding fail.
                  database_.GetCommandSize("untyped", seven.Terms(), kDatabaseTimeout, {int64_t{1}, int64_t{2}});
              }).find("sqlite3_bind(): "),
              std::string::npos)
        << "more values than parameters";
}

// Text from a request reaches SQLite only inside quoted literals with its
// quotes doubled: it is stored as it is and never widens a WHERE.
TEST_F(ConfigDatabaseTest, OutsideTextStaysAValue) {
    Fill("INSERT INTO t (id, name) VALUES (1, 'alice'), (2, 'bob');");
    // These texts contain quotes, comment markers and statement separators. Each must behave as a
    // plain value.
    const std::string attacks[] = {"x' OR '1'='1", "x' OR 1=1 --", "'; DROP TABLE t; --", "x'); DELETE FROM t; --",
                                   "2' OR id=='1", "''", "\\'", "-- ;"};
    for (const auto& text : attacks) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(database_.GetCommand("t", {}, {WhereEqual("name", text)}, 0, kDatabaseTimeout).IsEmpty());
        EXPECT_FALSE(database_.CheckId("t", "name", text, kDatabaseTimeout));
        EXPECT_EQ(database_.GetCommandSize("t", {WhereEqual("name", text)}, kDatabaseTimeout), 0);
        // Used as a key, the text matches no row. Nothing is set or deleted: no note becomes
        // "changed" and 2 rows remain.
        database_.SetCommand("t", text, MapVariant{{"note", "changed"}}, kDatabaseTimeout);
        database_.DeleteCommand("t", text, kDatabaseTimeout);
        EXPECT_EQ(database_.GetCommandSize("t", {WhereEqual("note", "changed")}, kDatabaseTimeout), 0);
        EXPECT_EQ(database_.GetCommandSize("t", {}, kDatabaseTimeout), 2);

        // The text is stored and read back unchanged. The row is then updated, found by CheckId
        // and deleted, so the next text starts from the same 2 rows.
        const auto id = database_.AddCommand("t", MapVariant{{"name", text}, {"note", text}}, kDatabaseTimeout);
        EXPECT_EQ(database_.GetCommand("t", {"name", "note"}, {WhereEqual("id", id)}, 1, kDatabaseTimeout),
                  Variant(MapVariant{{"name", text}, {"note", text}}));
        database_.SetCommand("t", std::to_string(id), MapVariant{{"note", text + text}}, kDatabaseTimeout);
        EXPECT_TRUE(database_.CheckId("t", "note", text + text, kDatabaseTimeout));
        database_.DeleteCommand("t", std::to_string(id), kDatabaseTimeout);
    }
    // std::string("a\0b", 3) has a NUL in the middle. The add is refused with an exception.
    EXPECT_FALSE(DatabaseError([&] { database_.AddCommand("t", MapVariant{{"name", std::string("a\0b", 3)}}, kDatabaseTimeout); }).empty())
        << "a NUL would cut the statement: refused";
    // A WHERE term carrying a second statement raises instead of deleting rows.
    EXPECT_FALSE(DatabaseError([&] { database_.GetCommand("t", {"id"}, {"1=1; DELETE FROM t"}, 0, kDatabaseTimeout); }).empty())
        << "never a second statement";
    // A name with SQL in it is refused everywhere a name is used: table, set column, add column,
    // CheckId column and order column.
    for (const auto& name : {"t; DROP TABLE t", "t WHERE 1=1 --", "name=name --"}) {
        EXPECT_FALSE(DatabaseError([&] { database_.GetCommand(name, {}, {}, 0, kDatabaseTimeout); }).empty());
        EXPECT_FALSE(DatabaseError([&] { database_.SetCommand("t", "1", MapVariant{{name, 1}}, kDatabaseTimeout); }).empty());
        EXPECT_FALSE(DatabaseError([&] { database_.AddCommand("t", MapVariant{{name, 1}}, kDatabaseTimeout); }).empty());
        EXPECT_FALSE(DatabaseError([&] { database_.CheckId("t", name, "1", kDatabaseTimeout); }).empty());
        EXPECT_FALSE(DatabaseError([&] { database_.GetCommand({"t"}, {}, {}, {0, 0}, {name, true}, kDatabaseTimeout); }).empty());
    }
    // After every text above, the table still holds its original 2 rows.
    EXPECT_EQ(database_.GetCommandSize("t", {}, kDatabaseTimeout), 2);
}

TEST(ConfigDatabase, MissingFileIsReportedAndNotCreated) {
    TemporaryDirectory directory;
    ConfigDatabase database(directory.File("missing.db"));
    const std::function<void()> calls[] = {
        [&] { database.GetCommand("t", {}, {}, 0, kDatabaseTimeout); },
        [&] { database.CheckId("t", "id", "1", kDatabaseTimeout); },
        [&] { database.AddCommand("t", MapVariant{{"id", 1}}, kDatabaseTimeout); },
        [&] { database.DeleteCommand("t", "1", kDatabaseTimeout); },
    };
    // Every call gives the same open error, and the check below confirms the file is not created.
    for (const auto& call : calls) EXPECT_EQ(DatabaseError(call), "Can't open transaction_database");
    EXPECT_FALSE(std::filesystem::exists(directory.File("missing.db")));
}

// A busy or damaged file is an error, never "no row", a count of 0 or a
// short list.
TEST(ConfigDatabase, LockedOrDamagedFileIsAnError) {
    TemporaryDirectory directory;
    const std::string path = directory.File("busy.db");
    RunSql(path, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'a');");
    ConfigDatabase database(path);

    // Another process holds an exclusive transaction on its open connection.
    ChildProcess exclusive([&] {
        // The child opens its own connection and starts an exclusive transaction, throwing if it
        // cannot. The lock lasts until Kill.
        sqlite3* connection = nullptr;
        sqlite3_open(path.c_str(), &connection);
        if (sqlite3_exec(connection, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) throw 1;
    });
    ASSERT_TRUE(exclusive.WaitReady());
    // A caller with a long time-out on a connection of its own is still
    // waiting when the short ones give up: each call keeps its own time-out.
    ConfigDatabase patient(path);
    // This caller runs on its own thread with a 120000 ms time-out, on a second ConfigDatabase.
    auto waiting = std::async(std::launch::async, [&] { return patient.CheckId("t", "id", "1", 120000); });
    const std::function<void()> calls[] = {
        [&] { database.GetCommand("t", {}, {}, 0, 200); },
        [&] { database.CheckId("t", "id", "1", 200); },
        [&] { database.GetCommandSize("t", {}, 200); },
        [&] { database.SetCommand("t", "1", MapVariant{{"name", "x"}}, 200); },
    };
    // Each call has a 200 ms time-out. It must fail with "database is locked" after waiting about
    // that long, while the patient caller is still blocked.
    for (const auto& call : calls) {
        const auto start = steady_clock::now();
        const std::string message = DatabaseError(call);
        const auto waited = steady_clock::now() - start;
        EXPECT_NE(message.find("database is locked"), std::string::npos) << message;
        std::cout << "gave up after " << std::chrono::duration_cast<milliseconds>(waited).count() << " ms\n";
        // The bound is 180 ms rather than 200 to leave room for timing inaccuracy.
        EXPECT_GE(waited, milliseconds(180));
        EXPECT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout)
            << "answered before the patient caller";
    }
    exclusive.Kill();
    // Killing the holder releases the lock, so the waiting call now finds row 1.
    EXPECT_TRUE(waiting.get()) << "the patient caller gets its row once the holder is gone";
    EXPECT_TRUE(database.CheckId("t", "id", "1", kDatabaseTimeout)) << "usable again once the holder is gone";

    // Damage the leaf pages at the end of a long table, past its first rows.
    const std::string damaged = directory.File("damaged.db");
    // With 1024-byte pages and 2000 rows, each having a 100-digit name, the table spans many leaf
    // pages.
    RunSql(damaged,
           "PRAGMA page_size = 1024; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
           "INSERT INTO t SELECT i, printf('%0100d', i) FROM n;");
    const auto size = std::filesystem::file_size(damaged);
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites the last 20 KiB, which is 20 pages. The first rows stay readable.
        file.seekp(static_cast<std::streamoff>(size - 20 * 1024));
        const std::string garbage(20 * 1024, '\xA5');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    ConfigDatabase broken(damaged);
    const std::function<void()> reads[] = {
        [&] { broken.GetCommand("t", {"id"}, {}, 0, kDatabaseTimeout); },
        [&] { broken.CheckId("t", "name", "none", kDatabaseTimeout); },
        [&] { broken.GetCommandSize("t", {WhereEqual("name", "none")}, kDatabaseTimeout); },
    };
    for (const auto& read : reads) {
        const std::string message = DatabaseError(read);
        // The damage shows up while stepping, after a successful prepare.
        EXPECT_NE(message.find("sqlite3_step(): "), std::string::npos) << message;
    }
}

// The message and SQLite's result code of the DatabaseException a call
// raises ({"", -1} when none).
std::pair<std::string, int> DatabaseFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const DatabaseException& error) {
        // ResultCode is returned alongside the message so cases can check both.
        return {error.what(), error.ResultCode()};
    }
    return {"", -1};
}

TEST_F(ConfigDatabaseTest, ExceptionsCarrySqlitesResultCode) {
    TemporaryDirectory other;
    ConfigDatabase missing(other.File("missing.db"));
    const std::string notADatabase = other.File("text.db");
    // A 4096-byte file of 'x' exists but is not a SQLite database.
    std::ofstream(notADatabase) << std::string(4096, 'x');
    ConfigDatabase text(notADatabase);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
        int resultCode;
    };
    // Calls refused before SQLite runs carry SQLITE_OK. A duplicate key carries the extended code
    // SQLITE_CONSTRAINT_PRIMARYKEY.
    const Case cases[] = {
        {"refused before SQLite", [&] { database_.AddCommand("t", MapVariant{}, kDatabaseTimeout); }, "values empty",
         SQLITE_OK},
        {"no connection", [&] { database_.Exec("SELECT 1;", kDatabaseTimeout); }, "no open connection", SQLITE_OK},
        {"missing table", [&] { database_.GetCommand("missing", {}, {}, 0, kDatabaseTimeout); },
         "sqlite3_prepare(): no such table", SQLITE_ERROR},
        {"duplicate key",
         [&] {
             database_.AddCommand("t", MapVariant{{"id", 1}}, kDatabaseTimeout);
             database_.AddCommand("t", MapVariant{{"id", 1}}, kDatabaseTimeout);
         },
         "sqlite3_step(): UNIQUE constraint failed", SQLITE_CONSTRAINT_PRIMARYKEY},
        {"missing file", [&] { missing.GetCommand("t", {}, {}, 0, kDatabaseTimeout); },
         "Can't open transaction_database", SQLITE_CANTOPEN},
        {"not a database", [&] { text.GetCommand("t", {}, {}, 0, kDatabaseTimeout); }, "file is not a database",
         SQLITE_NOTADB},
    };
    for (const auto& c : cases) {
        const auto [message, resultCode] = DatabaseFailure(c.call);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(resultCode, c.resultCode) << c.name << ": " << message;
    }
}

TEST(ConfigDatabase, BusyFileGivesSqliteBusy) {
    TemporaryDirectory directory;
    const std::string path = directory.File("busy.db");
    RunSql(path, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);");
    ChildProcess exclusive([&] {
        sqlite3* connection = nullptr;
        sqlite3_open(path.c_str(), &connection);
        if (sqlite3_exec(connection, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) throw 1;
    });
    ASSERT_TRUE(exclusive.WaitReady());
    ConfigDatabase database(path);
    const auto [message, resultCode] = DatabaseFailure([&] { database.GetCommand("t", {}, {}, 0, 100); });
    EXPECT_NE(message.find("database is locked"), std::string::npos) << message;
    // SQLite's extended codes keep the primary code in the low byte, so masking with 0xff matches
    // any busy variant.
    EXPECT_EQ(resultCode & 0xff, SQLITE_BUSY) << message;
}

}  // namespace
