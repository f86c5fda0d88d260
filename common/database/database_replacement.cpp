#include "common/database/database_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <set>
#include <utility>

#include <sqlite3.h>

#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/unique_fd.h"
#include "common/variant.h"

namespace vorn {
namespace {

constexpr char kTemporaryMark[] = "_tmp";
constexpr std::size_t kRandomLength = 6;  // the XXXXXX of mkostemp
constexpr char kJournalSuffix[] = "-journal";

[[noreturn]] void Fail(const std::string& what, int error) {
    throw std::system_error(error, std::system_category(), what);
}

void SyncPath(const std::string& path, int flags) {
    const UniqueFd descriptor(::open(path.c_str(), flags | O_CLOEXEC));
    if (!descriptor.IsOpen()) Fail(path, errno);
    if (fsync(descriptor.Get()) != 0) Fail(path, errno);
}

std::string DirectoryOf(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent;
}

// The table names of a database no program writes (the factory copy),
// opened read-only; empty when it cannot be read.
std::set<std::string> ReferenceTableNames(const std::string& path) {
    std::set<std::string> names;
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &statement,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                names.emplace(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return names;
}

// What SQLite says of a file that is no database, or one whose schema is
// damaged: nothing in it can be read, now or at any later attempt.
bool MeansUnreadableFile(const DatabaseException& error) {
    const int primary = error.ResultCode() & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The table names of a database, read as every access reads it: under its
// file lock, opened read-write, so that a hot journal left by a writer that
// died is rolled back first, and waiting for a writer as long as any access
// does. Empty when the file is no database.
std::set<std::string> TableNames(const std::string& path) {
    std::set<std::string> names;
    try {
        const Variant rows = MakeLockDatabase(path)->GetCommand("sqlite_master", {"name"},
                                                                {WhereEqual("type", "table")}, 0, kDatabaseTimeout);
        if (!rows.is<VectorVariant>()) return names;
        for (const Variant& row : rows.get<VectorVariant>()) names.emplace(GetStringField("name", row, WHERE));
    } catch (const DatabaseException& error) {
        if (!MeansUnreadableFile(error)) throw;
    }
    return names;
}

}  // namespace

DatabaseReplacement::DatabaseReplacement(std::string target) : target_(std::move(target)) {
    std::string name = target_ + kTemporaryMark + std::string(kRandomLength, 'X');
    const UniqueFd descriptor(mkostemp(name.data(), O_CLOEXEC));
    if (!descriptor.IsOpen()) Fail(name, errno);
    temporary_ = name;
    if (fchmod(descriptor.Get(), 0644) != 0) {
        const int error = errno;
        Discard();
        Fail(name, error);
    }
}

DatabaseReplacement::~DatabaseReplacement() { Discard(); }

void DatabaseReplacement::CopyFrom(const std::string& source) {
    std::filesystem::copy_file(source, temporary_, std::filesystem::copy_options::overwrite_existing);
}

void DatabaseReplacement::Install() {
    SyncPath(temporary_, O_RDWR);
    // A journal left by a writer that crashed belongs to the old file; rolled
    // back into the new one it would damage it. Gone before the rename, it can
    // never meet the new file.
    std::error_code ignored;
    std::filesystem::remove(target_ + kJournalSuffix, ignored);
    std::filesystem::remove(temporary_ + kJournalSuffix, ignored);
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) Fail(target_, errno);
    temporary_.clear();
    SyncPath(DirectoryOf(target_), O_RDONLY | O_DIRECTORY);
}

void DatabaseReplacement::Discard() {
    if (temporary_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
    std::filesystem::remove(temporary_ + kJournalSuffix, ignored);
    temporary_.clear();
}

void RemoveReplacementLeftovers(const std::string& target) {
    const std::string prefix = std::filesystem::path(target).filename().string() + kTemporaryMark;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(DirectoryOf(target), error)) {
        std::string name = entry.path().filename();
        if (name.size() > prefix.size() + kRandomLength && name.ends_with(kJournalSuffix)) {
            name.resize(name.size() - (sizeof(kJournalSuffix) - 1));
        }
        if (name.size() != prefix.size() + kRandomLength || !name.starts_with(prefix)) continue;
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
    }
}

bool HasTablesOf(const std::string& path, const std::string& reference) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) == 0) return false;
    const std::set<std::string> present = TableNames(path);
    for (const std::string& name : ReferenceTableNames(reference)) {
        if (!present.contains(name)) return false;
    }
    return !present.empty();
}

}  // namespace vorn
