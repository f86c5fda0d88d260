#pragma once
// The log database the control daemon reads: four tables of one shape,
// "error_log", "system_log", "user_log" and "debug_log", each with the columns
// "timestamp" (seconds since 1970 UTC), "severity" (0..7), "source", "code"
// and "details", and indexes on "timestamp" and "code".
//
// The logger rotates as it stores: a table never keeps more than its line
// limit, the oldest lines going first, so that a reader's scan of the whole
// log (a page at its end, a count) stays short on the board.

#include <sqlite3.h>

#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/logger/log_line.h"

namespace syslogd {

struct StoredLine {
    std::time_t timestamp = 0;
    int severity = 0;
    LogFields fields;
};

// Lines a table keeps by default: 100,000 per table, 400,000 in all (about
// 45 MB with the indexes for lines of 60 bytes of text).
constexpr long long kDefaultLinesPerTable = 100000;

class LogDatabase {
public:
    // Opens (creating when missing) the file and its tables; throws
    // std::runtime_error with SQLite's message when it cannot. Each table
    // keeps at most `linesPerTable` lines (at least 1).
    explicit LogDatabase(const std::string& path, long long linesPerTable = kDefaultLinesPerTable);

    // Stores all lines in one transaction, which also drops the oldest lines
    // of every table written beyond its limit. On failure nothing is stored
    // and SQLite's message is returned; an empty text means success.
    std::string Store(const std::vector<StoredLine>& lines);

private:
    struct CloseDatabase {
        void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
    };
    struct FinalizeStatement {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

    void Execute(const std::string& sql);
    Statement Prepare(const std::string& sql);
    std::string LastError() const;

    std::unique_ptr<sqlite3, CloseDatabase> database_;
    std::unordered_map<std::string, Statement> inserts_;  // by table
    std::unordered_map<std::string, Statement> trims_;    // by table
    long long linesPerTable_;
    Statement begin_;
    Statement commit_;
    Statement rollback_;
};

}  // namespace syslogd
