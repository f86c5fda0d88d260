/*
 * Stores batches of log lines in an SQLite file with one table per severity class. The constructor
 * creates the four tables with timestamp and code indexes and prepares every statement once,
 * throwing on any failure. Store writes a batch in one immediate transaction, putting each line in
 * the table LogTableFor picks, trims each touched table to its newest linesPerTable_ rows and
 * commits, returning empty text on success or SQLite's error after rolling back.
 */
#include "platform/logger/log_database.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "common/constants.h"

namespace syslogd {

namespace {

// Readers (the control daemon, the rotation script) hold the file for short
// reads; a writer waits for them as long as they wait for each other.
constexpr int kBusyTimeoutMs = 5000;

const std::vector<std::string>& LogTables() {
    static const std::vector<std::string> tables{kErrorLog, kSystemLog, kUserLog, kDebugLog};
    return tables;
}

}  // namespace

LogDatabase::LogDatabase(const std::string& path, long long linesPerTable)
    : linesPerTable_(std::max(linesPerTable, 1LL)) {
    sqlite3* handle = nullptr;
    const int status = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle is taken even when opening fails, since SQLite may still return one that carries
    // the error message.
    database_.reset(handle);
    if (status != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path + ": " +
                                 (handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(status)));
    }
    sqlite3_busy_timeout(database_.get(), kBusyTimeoutMs);
    // A rollback journal on disk with full syncs: a crash or a board reset
    // never leaves a torn database, and every reader's journal mode works.
    Execute("PRAGMA journal_mode = DELETE;");
    Execute("PRAGMA synchronous = FULL;");

    for (const auto& table : LogTables()) {
        Execute("CREATE TABLE IF NOT EXISTS " + table + " (" + kTimestamp + " INTEGER NOT NULL, " + kSeverity +
                " INTEGER NOT NULL, " + kSource + " TEXT NOT NULL, " + kCode + " INTEGER NOT NULL, " + kDetails +
                " TEXT NOT NULL);");
        for (const auto& column : {kTimestamp, kCode}) {
            Execute("CREATE INDEX IF NOT EXISTS " + table + "_" + column + " ON " + table + " (" + column + ");");
        }
        inserts_.emplace(table, Prepare("INSERT INTO " + table + " (" + kTimestamp + ", " + kSeverity + ", " +
                                        kSource + ", " + kCode + ", " + kDetails + ") VALUES (?, ?, ?, ?, ?);"));
        // Lines are only ever appended: the lines above max(rowid) - limit are
        // the newest, at most `limit` of them.
        trims_.emplace(table, Prepare("DELETE FROM " + table + " WHERE rowid <= (SELECT max(rowid) FROM " + table +
                                      ") - ?;"));
    }
    // BEGIN IMMEDIATE takes the write lock at the start, so contention with other writers shows at
    // begin, before any insert.
    begin_ = Prepare("BEGIN IMMEDIATE;");
    commit_ = Prepare("COMMIT;");
    rollback_ = Prepare("ROLLBACK;");
}

std::string LogDatabase::Store(const std::vector<StoredLine>& lines) {
    // Resetting and clearing after every step leaves the persistent statements ready for reuse,
    // whether the step succeeded or failed.
    auto run = [](sqlite3_stmt* statement) {
        const int status = sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return status == SQLITE_DONE;
    };
    if (!run(begin_.get())) return LastError();
    // An empty batch still begins and commits a transaction and trims nothing.
    std::unordered_set<std::string> written;
    for (const auto& line : lines) {
        const std::string& table = LogTableFor(line.severity);
        written.insert(table);
        sqlite3_stmt* insert = inserts_.at(table).get();
        sqlite3_bind_int64(insert, 1, line.timestamp);
        sqlite3_bind_int(insert, 2, line.severity);
        // SQLITE_STATIC binds the line's own bytes without copying; they stay valid because run
        // resets the statement before the next line.
        sqlite3_bind_text(insert, 3, line.fields.source.data(), static_cast<int>(line.fields.source.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(insert, 4, line.fields.code);
        sqlite3_bind_text(insert, 5, line.fields.details.data(), static_cast<int>(line.fields.details.size()),
                          SQLITE_STATIC);
        if (!run(insert)) {
            // The message is taken before rolling back, which would replace it.
            const std::string error = LastError();
            run(rollback_.get());
            return error;
        }
    }
    // Only tables that received lines are trimmed, each once per batch however many lines went
    // there.
    for (const auto& table : written) {
        sqlite3_stmt* trim = trims_.at(table).get();
        // With linesPerTable_ 1000 and max(rowid) 5000, rows up to 4000 are deleted, leaving the
        // newest 1000.
        sqlite3_bind_int64(trim, 1, linesPerTable_);
        if (!run(trim)) {
            const std::string error = LastError();
            run(rollback_.get());
            return error;
        }
    }
    if (!run(commit_.get())) {
        const std::string error = LastError();
        run(rollback_.get());
        return error;
    }
    return {};
}

void LogDatabase::Execute(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // sqlite3_exec's own message wins; LastError covers failures that leave none.
        const std::string text = message != nullptr ? message : LastError();
        sqlite3_free(message);
        throw std::runtime_error(sql + ": " + text);
    }
}

LogDatabase::Statement LogDatabase::Prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite these statements live as long as the connection.
    if (sqlite3_prepare_v3(database_.get(), sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sql + ": " + LastError());
    }
    return Statement(statement);
}

std::string LogDatabase::LastError() const { return sqlite3_errmsg(database_.get()); }

}  // namespace syslogd
