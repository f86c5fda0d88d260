#pragma once
// The log database the control daemon reads: four tables of one shape,
// "error_log", "system_log", "user_log" and "debug_log", each with the columns
// "timestamp" (seconds since 1970 UTC), "severity" (0..7), "source", "code"
// and "details".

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

class LogDatabase {
public:
    // Opens (creating when missing) the file and its tables; throws
    // std::runtime_error with SQLite's message when it cannot.
    explicit LogDatabase(const std::string& path);

    // Stores all lines in one transaction. On failure nothing is stored and
    // SQLite's message is returned; an empty text means success.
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
    Statement begin_;
    Statement commit_;
    Statement rollback_;
};

}  // namespace syslogd
