/*
 * Runs SQL against one SQLite file, opening a connection for each operation and closing it
 * afterwards, unless a DatabaseTransaction keeps it open across operations. Each public operation
 * builds an OperationScope, which takes the mutex and opens the connection, then runs a Statement.
 * A Statement prepares exactly one statement, binds values, steps, and reads rows into Variants.
 * Every failure is thrown as a DatabaseException whose message starts with the operation's
 * signature text. A DatabaseTransaction opens the connection and issues BEGIN, then records its
 * thread as owner. From then on, that thread's operations skip the mutex and leave the connection
 * open until Commit or the destructor ends the transaction.
 */
#include "common/database/config_database.h"

#include <sqlite3.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <variant>

#include "common/database/wait_limit.h"
#include "common/logging.h"

namespace {

// The first part of every error message of an operation.
constexpr const char* kExecSignature = "void ConfigDatabase::Exec(const string&, int)";
constexpr const char* kGetIdColumnNameSignature = "std::string ConfigDatabase::GetIdColumnName(const string&, int)";
constexpr const char* kCheckIdSignature =
    "bool ConfigDatabase::CheckId(const string&, const string&, const string&, int)";
constexpr const char* kDeleteCommandSignature = "void ConfigDatabase::DeleteCommand(const string&, const string&, int)";
constexpr const char* kSetCommandSignature =
    "void ConfigDatabase::SetCommand(const string&, const string&, const MapVariant&, int)";
constexpr const char* kGetCommandSizeSignature =
    "int64_t ConfigDatabase::GetCommandSize(const string&, const std::vector<std::basic_string<char> >&, int)";
constexpr const char* kAddCommandSignature = "int64_t ConfigDatabase::AddCommand(const string&, const Variant&, int)";
constexpr const char* kGetCommandSignature =
    "Variant ConfigDatabase::GetCommand(const std::vector<std::basic_string<char> >&, const "
    "std::vector<std::basic_string<char> >&, const std::vector<std::basic_string<char> >&, std::pair<int, int>, "
    "std::pair<std::basic_string<char>, bool>, int)";

// The message of the exception Open throws when sqlite3_open_v2 fails; the result code travels
// with it.
constexpr const char* kCantOpen = "Can't open transaction_database";
// Foreign-key enforcement is a per-connection setting in SQLite, so Open runs this on every new
// connection.
constexpr const char* kForeignKeysOn = "PRAGMA foreign_keys = ON;";
// A journal on disk: a crash or a watchdog reset in the middle of a write
// leaves a hot journal that the next opening rolls back.
constexpr const char* kJournalOnDisk = "PRAGMA journal_mode = DELETE;";

// One prepared statement, finalized when it goes out of scope. Any result of
// a step other than a row or done is an error: a busy or damaged database
// never reads as "no row".
class Statement {
public:
    Statement(sqlite3* connection, const std::string& sql, int timeout, const char* signature)
        : connection_(connection), signature_(signature) {
        if (connection_ == nullptr) throw Error(" sqlite3_prepare(): ", "no open connection", SQLITE_OK);
        sqlite3_busy_timeout(connection_, timeout);
        const char* tail = nullptr;
        // The length includes the terminating NUL, and tail receives the position after the first
        // statement. For "SELECT 1; SELECT 2;", tail points at " SELECT 2;" and the check below
        // rejects it.
        if (sqlite3_prepare_v2(connection_, sql.c_str(), static_cast<int>(sql.size()) + 1, &statement_, &tail) !=
            SQLITE_OK) {
            throw Error(" sqlite3_prepare(): ", sqlite3_errmsg(connection_), sqlite3_extended_errcode(connection_));
        }
        // Exactly one statement: nothing may follow it (an embedded NUL or a
        // second statement would end up here).
        const char* end = sql.c_str() + sql.size();
        // statement_ stays null for empty or whitespace-only SQL. For "SELECT 1;\0DROP ...",
        // preparing stops at the NUL, which is not whitespace, so the SQL is rejected.
        if (statement_ == nullptr ||
            !std::all_of(tail, end, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; })) {
            // The destructor does not run when a constructor throws, so the prepared statement is
            // finalized here; finalizing null does nothing.
            sqlite3_finalize(statement_);
            throw Error(" sqlite3_prepare(): ", "not exactly one statement", SQLITE_OK);
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True for a row, false when done.
    bool Step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        // SQLITE_BUSY after the busy timeout, a constraint failure or a damaged file all end up
        // here as exceptions.
        throw Error(" sqlite3_step(): ", sqlite3_errmsg(connection_), sqlite3_extended_errcode(connection_));
    }

    sqlite3_stmt* Get() const { return statement_; }

    // Binds values[i] to parameter i + 1: integers as integers, texts as texts.
    void Bind(const SqlValues& values) {
        // Parameters are numbered from 1. A value beyond the statement's parameter count makes the
        // bind return an error, which is thrown.
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            const int result = std::visit(
                [&](const auto& value) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                        // SQLITE_TRANSIENT makes SQLite copy the text, so the bound value need not
                        // outlive Bind.
                        return sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                                   SQLITE_UTF8);
                    } else {
                        return sqlite3_bind_int64(statement_, index, value);
                    }
                },
                values[i]);
            if (result != SQLITE_OK) throw Error(" sqlite3_bind(): ", sqlite3_errstr(result), result);
        }
    }

    // The current row: integers, doubles and texts under their column names;
    // NULL and BLOB cells are left out.
    MapVariant ReadRow() const {
        MapVariant row;
        const int count = sqlite3_column_count(statement_);
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(statement_, i);
            // Two columns with the same name land on one key, and the later column wins.
            switch (sqlite3_column_type(statement_, i)) {
                case SQLITE_INTEGER:
                    row[name] = static_cast<long long>(sqlite3_column_int64(statement_, i));
                    break;
                case SQLITE_FLOAT:
                    row[name] = sqlite3_column_double(statement_, i);
                    break;
                case SQLITE_TEXT: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, i));
                    // The length comes from sqlite3_column_bytes, called after
                    // sqlite3_column_text, so a text with an embedded NUL is kept whole.
                    row[name] = std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, i)));
                    break;
                }
                default:
                    break;
            }
        }
        return row;
    }

private:
    // Example message: the Exec signature followed by " sqlite3_step(): database is locked",
    // carrying the extended result code.
    DatabaseException Error(const char* stage, const char* message, int resultCode) const {
        return DatabaseException(std::string(signature_) + stage + message, resultCode);
    }

    sqlite3* connection_;
    const char* signature_;
    sqlite3_stmt* statement_ = nullptr;
};

// Value text of an UPDATE: always quoted; values that are not texts or
// numbers become the empty text.
std::string UpdateValue(const Variant& value) {
    if (value.IsString()) return QuoteSqlText(value.get<std::string>());
    // An integer 5 becomes '5'. A column with numeric affinity stores it as a number again.
    if (value.IsInteger()) return QuoteSqlText(FormatSqlInteger(value.get<long long>()));
    if (value.IsDouble()) return QuoteSqlText(FormatSqlDouble(value.get<double>()));
    return "''";
}

// Value text of an INSERT: texts quoted, numbers bare. Other values leave an
// empty place, which fails the statement at prepare.
std::string InsertValue(const Variant& value) {
    // For values {1, "x"} this gives "1" and "'x'". A map value gives an empty slot, as in
    // "1,,'x'", which is a syntax error.
    if (value.IsString()) return QuoteSqlText(value.get<std::string>());
    if (value.IsInteger()) return FormatSqlInteger(value.get<long long>());
    if (value.IsDouble()) return FormatSqlDouble(value.get<double>());
    return "";
}

}  // namespace

// One operation's hold on the object: its mutex (unless this thread's own
// transaction holds it) and an open connection, closed again at the end.
class ConfigDatabase::OperationScope {
public:
    OperationScope(ConfigDatabase& database, int timeout) : database_(database) {
        // The owning thread skips the lock: once its transaction has claimed the mutex, locking it
        // again would deadlock. The lock is taken before Open, so connection_ is only changed
        // under the mutex.
        if (!database_.OwnsTransaction()) lock_ = std::unique_lock<std::mutex>(database_.mutex_);
        database_.Open(timeout);
    }
    // Close does nothing during a transaction, so the transaction's connection survives each
    // operation.
    ~OperationScope() { database_.Close(); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    ConfigDatabase& database_;
    std::unique_lock<std::mutex> lock_;
};

ConfigDatabase::ConfigDatabase(const std::string& path) : path_(path) {}

ConfigDatabase::~ConfigDatabase() {
    // Waits for any operation still holding the mutex before the connection is closed.
    std::lock_guard<std::mutex> lock(mutex_);
    Close();
}

int ConfigDatabase::BusyTimeout(int timeout) const {
    // A zero or negative timeout is passed to SQLite unchanged, which disables the busy handler. A
    // positive one is first passed through LimitDatabaseWait for this file.
    if (timeout <= 0) return timeout;
    return static_cast<int>(LimitDatabaseWait(path_, std::chrono::milliseconds(timeout)).count());
}

void ConfigDatabase::Exec(const std::string& sql, int timeout) {
    Statement statement(connection_, sql, BusyTimeout(timeout), kExecSignature);
    statement.Step();
}

void ConfigDatabase::Open(int timeout) {
    // Opening twice is harmless, so an operation inside a transaction reuses the transaction's
    // connection.
    if (connection_ != nullptr) return;
    sqlite3* connection = nullptr;
    // There is no SQLITE_OPEN_CREATE flag, so a missing file fails here instead of being created
    // empty.
    const int opened = sqlite3_open_v2(path_.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
    if (opened != SQLITE_OK) {
        // Without memory for a connection there is no extended code to ask.
        const int resultCode = connection != nullptr ? sqlite3_extended_errcode(connection) : opened;
        // SQLite may return a handle even when opening fails, and it must still be released.
        // Closing null does nothing.
        sqlite3_close_v2(connection);
        throw DatabaseException(kCantOpen, resultCode);
    }
    connection_ = connection;
    try {
        Exec(kForeignKeysOn, timeout);
        Exec(kJournalOnDisk, timeout);
    } catch (...) {
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
        throw;
    }
}

void ConfigDatabase::Close() {
    if (InTransaction() || connection_ == nullptr) return;
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
}

std::string ConfigDatabase::GetIdColumnName(const std::string& table, int timeout) {
    // Runs without its own OperationScope, so the caller must already hold one.
    Statement statement(connection_, "PRAGMA table_info (" + CheckSqlName(table) + ");", BusyTimeout(timeout),
                        kGetIdColumnNameSignature);
    while (statement.Step()) {
        // table_info rows are (cid, name, type, notnull, dflt_value, pk). The first column with a
        // nonzero pk is returned; a table without one yields "".
        if (sqlite3_column_int(statement.Get(), 5) != 0) {
            return reinterpret_cast<const char*>(sqlite3_column_text(statement.Get(), 1));
        }
    }
    return "";
}

bool ConfigDatabase::CheckId(const std::string& table, const std::string& column, const std::string& id,
                             int timeout) {
    OperationScope scope(*this, timeout);
    Statement statement(
        connection_,
        "SELECT * FROM " + CheckSqlName(table) + " WHERE " + CheckSqlName(column) + "=" + QuoteSqlText(id) + ";",
        BusyTimeout(timeout), kCheckIdSignature);
    // True when at least one row matches.
    return statement.Step();
}

void ConfigDatabase::DeleteCommand(const std::string& table, const std::string& id, int timeout) {
    OperationScope scope(*this, timeout);
    // Deleting an id that matches no row runs without error.
    const std::string key = GetIdColumnName(table, kDatabaseTimeout);
    Statement statement(connection_, "DELETE FROM " + table + " WHERE " + key + "==" + QuoteSqlText(id) + ";",
                        BusyTimeout(timeout), kDeleteCommandSignature);
    statement.Step();
}

void ConfigDatabase::SetCommand(const std::string& table, const std::string& id, const MapVariant& values,
                                int timeout) {
    OperationScope scope(*this, timeout);
    if (values.empty()) throw DatabaseException("values empty");
    const std::string key = GetIdColumnName(table, timeout);
    std::string sql = "UPDATE " + table + " SET ";
    // The SET list follows the map's iteration order, one "name=value" pair per entry, joined by
    // commas.
    for (auto entry = values.begin(); entry != values.end(); ++entry) {
        if (entry != values.begin()) sql += ",";
        sql += CheckSqlName(entry->first) + "=" + UpdateValue(entry->second);
    }
    sql += " WHERE " + key + "=" + QuoteSqlText(id) + ";";
    Statement statement(connection_, sql, BusyTimeout(timeout), kSetCommandSignature);
    statement.Step();
}

void ConfigDatabase::SetCommand(const std::string& table, const std::string& id, const Variant& values,
                                int timeout) {
    if (!values.IsMap()) throw DatabaseException("Set variant error");
    SetCommand(table, id, values.get<MapVariant>(), timeout);
}

int64_t ConfigDatabase::AddCommand(const std::string& table, const Variant& row, int timeout) {
    // The type check comes before the scope, so a non-map row never opens a connection.
    if (!row.IsMap()) throw DatabaseException("Add variant error");
    const auto& values = row.get<MapVariant>();
    OperationScope scope(*this, timeout);
    if (values.empty()) throw DatabaseException("values empty");
    std::string keys;
    std::string texts;
    for (auto entry = values.begin(); entry != values.end(); ++entry) {
        if (entry != values.begin()) {
            keys += ",";
            texts += ",";
        }
        keys += CheckSqlName(entry->first);
        texts += InsertValue(entry->second);
    }
    Statement statement(connection_,
                        "INSERT INTO " + CheckSqlName(table) + " ( " + keys + " ) VALUES ( " + texts + " );",
                        BusyTimeout(timeout), kAddCommandSignature);
    statement.Step();
    // Read before the scope's destructor closes the connection, after which the last insert rowid
    // could no longer be asked.
    return sqlite3_last_insert_rowid(connection_);
}

int64_t ConfigDatabase::GetCommandSize(const std::string& table, const std::vector<std::string>& where,
                                       int timeout, const SqlValues& values) {
    OperationScope scope(*this, timeout);
    Statement statement(connection_, BuildSelect(table, {"COUNT(*)"}, where) + ";", BusyTimeout(timeout),
                        kGetCommandSizeSignature);
    statement.Bind(values);
    // COUNT(*) always yields one row; the 0 is only a fallback.
    return statement.Step() ? sqlite3_column_int64(statement.Get(), 0) : 0;
}

Variant ConfigDatabase::GetCommand(const std::vector<std::string>& tables, const std::vector<std::string>& columns,
                                   const std::vector<std::string>& where, std::pair<int, int> offsetAndCount,
                                   std::pair<std::string, bool> orderColumnAndAscending, int timeout,
                                   const SqlValues& values) {
    OperationScope scope(*this, timeout);
    std::string sql;
    for (const auto& table : tables) {
        // With no columns named, the tables' rows are appended with UNION ALL. Named columns use
        // UNION, which drops duplicate rows. ORDER BY and LIMIT apply to the combined result.
        if (!sql.empty()) sql += columns.empty() ? " UNION ALL " : " UNION ";
        sql += BuildSelect(table, columns, where);
    }
    if (!orderColumnAndAscending.first.empty()) {
        sql += BuildOrderBy(orderColumnAndAscending.first, orderColumnAndAscending.second);
    }
    sql += BuildLimit(offsetAndCount.first, offsetAndCount.second) + ";";

    Statement statement(connection_, sql, BusyTimeout(timeout), kGetCommandSignature);
    statement.Bind(values);
    // No rows gives an empty Variant, a count of 1 gives a single row map, and any other count
    // gives a vector of maps.
    if (!statement.Step()) return Variant();
    if (offsetAndCount.second == 1) return statement.ReadRow();
    VectorVariant rows;
    do {
        rows.emplace_back(statement.ReadRow());
    } while (statement.Step());
    return rows;
}

Variant ConfigDatabase::GetCommand(const std::string& table, const std::vector<std::string>& columns,
                                   const std::vector<std::string>& where, int count, int timeout,
                                   const SqlValues& values) {
    std::string orderColumn;
    // Example: columns {"name","id"} sort ascending by name, while {"COUNT(*)"} is left unsorted
    // because it contains '('.
    if (!columns.empty() && columns.front().find('(') == std::string::npos) orderColumn = columns.front();
    return GetCommand(std::vector<std::string>{table}, columns, where, {0, count}, {orderColumn, true}, timeout,
                      values);
}

DatabaseTransaction::DatabaseTransaction(const std::string& path)
    : ConfigDatabase(path), transactionLock_(mutex_, std::defer_lock) {
    Open(kDatabaseTimeout);
    try {
        Exec("BEGIN TRANSACTION;", kDatabaseTimeout);
    } catch (...) {
        // The owner is not yet recorded, so Close releases the connection.
        Close();
        throw;
    }
    // Recorded only after BEGIN succeeded.
    transactionOwner_ = std::this_thread::get_id();
}

DatabaseTransaction::~DatabaseTransaction() {
    if (!InTransaction()) return;
    try {
        // SQLite has already rolled back a transaction whose statement found
        // the disk full (or met an I/O error): there is nothing left to undo.
        if (connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0) Exec("ROLLBACK;", kDatabaseTimeout);
    } catch (const std::exception& error) {
        // Closing the connection below still rolls the transaction back.
        LogEvent(LOG_ERR, SOURCE_DATABASE, UNKNOWN, error.what());
    }
    // Runs even when the rollback threw, so the connection and the mutex are always released.
    EndTransaction();
}

void DatabaseTransaction::Claim() {
    // Takes the mutex once during a transaction; later calls do nothing.
    if (InTransaction() && !transactionLock_.owns_lock()) transactionLock_.lock();
}

void DatabaseTransaction::Commit() {
    // If COMMIT throws, EndTransaction is skipped and the destructor later rolls back.
    Exec("COMMIT;", kDatabaseTimeout);
    EndTransaction();
}

void DatabaseTransaction::EndTransaction() {
    // The owner is cleared before Close, which does nothing while InTransaction() holds.
    transactionOwner_ = std::thread::id();
    Close();
    if (transactionLock_.owns_lock()) transactionLock_.unlock();
}
