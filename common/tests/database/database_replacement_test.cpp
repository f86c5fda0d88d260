#include "common/database/database_replacement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include "common/database/database_lock.h"
#include "common/testing/killed_writer.h"
#include "common/testing/wait.h"
#include "database_test_support.h"

namespace {

// config.db judged against the factory copy, with a setting of its own.
class DatabaseJudgement : public ::testing::Test {
protected:
    void SetUp() override { MakeConfiguration(); }

    void MakeConfiguration() {
        std::filesystem::copy_file(factory_, path_, std::filesystem::copy_options::overwrite_existing);
        RunSql(path_, "UPDATE storage_list SET storage_slot_state = 0 WHERE storage_slot_id = 2;");
    }

    std::string SlotState() const {
        return QueryText(path_, "SELECT storage_slot_state FROM storage_list WHERE storage_slot_id = 2;");
    }

    TemporaryDirectory directory_;
    const std::string path_ = directory_.File("config.db");
    const std::string factory_ = ShareBuildFile("default_config.db");
};

// Another program's write transaction on the file, held until it is killed.
std::unique_ptr<ChildProcess> HoldExclusively(const std::string& path) {
    auto holder = std::make_unique<ChildProcess>([&path] {
        sqlite3* connection = nullptr;
        if (sqlite3_open(path.c_str(), &connection) != SQLITE_OK ||
            sqlite3_exec(connection, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error("no hold");
        }
    });
    if (!holder->WaitReady()) return nullptr;
    return holder;
}

TEST_F(DatabaseJudgement, OnlyAFileThatCannotBeUsedIsJudgedSo) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        bool usable;
    } cases[] = {
        {"sound", [](const std::string&) {}, true},
        {"missing", [](const std::string& path) { std::filesystem::remove(path); }, false},
        {"empty", [](const std::string& path) { std::ofstream(path, std::ios::trunc); }, false},
        {"not a database",
         [](const std::string& path) { std::ofstream(path, std::ios::trunc) << std::string(4096, 'x'); }, false},
        {"a table missing", [](const std::string& path) { RunSql(path, "DROP TABLE device_configure;"); }, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        MakeConfiguration();
        test.make(path_);
        EXPECT_EQ(vorn::HasTablesOf(path_, factory_), test.usable);
    }
}

// A writer killed inside its transaction (changes in the file, the old pages
// in the hot journal): the file is judged as it was before that write began.
TEST_F(DatabaseJudgement, AHotJournalIsRolledBackBeforeTheFileIsJudged) {
    ASSERT_TRUE(vorn::test::KillWriterInsideATransaction(
        path_, "UPDATE storage_list SET storage_slot_state = 1; DROP TABLE device_configure;"));
    EXPECT_TRUE(vorn::HasTablesOf(path_, factory_));
    EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
    EXPECT_EQ(SlotState(), "0");
    EXPECT_EQ(QueryText(path_, "SELECT count(*) FROM sqlite_master WHERE name = 'killed_writer_rows';"), "0");
    EXPECT_EQ(QueryText(path_, "PRAGMA integrity_check;"), "ok");
}

// Another program's transaction: the judgement waits for it as every access
// does, and one held past that wait fails as the access fails. A busy file
// is never judged unusable.
TEST_F(DatabaseJudgement, AFileHeldByAnotherProgramIsWaitedForAndNeverJudgedUnusable) {
    {
        const auto holder = HoldExclusively(path_);
        ASSERT_NE(holder, nullptr);
        try {
            const bool usable = vorn::HasTablesOf(path_, factory_);
            ADD_FAILURE() << "judged while held: " << usable;
        } catch (const DatabaseException& error) {
            EXPECT_EQ(error.ResultCode() & 0xff, SQLITE_BUSY) << error.what();
        }
    }
    const auto holder = HoldExclusively(path_);
    ASSERT_NE(holder, nullptr);
    std::atomic<pid_t> judge{0};
    auto verdict = std::async(std::launch::async, [&] {
        judge = gettid();
        return vorn::HasTablesOf(path_, factory_);
    });
    EXPECT_TRUE(WaitUntil([&] { return judge != 0 && SleepsAPause(judge); })) << "never waited for the holder";
    holder->Kill();
    EXPECT_TRUE(verdict.get());
    EXPECT_EQ(SlotState(), "0");
}

}  // namespace
