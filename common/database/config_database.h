#pragma once
// The one class through which the daemons read and write their SQLite files
// (config.db, users.db, storage_passwd.db, each slot's storage.db, logs.db).
// Callers name tables, columns and where terms (made with the builders of
// sql_text.h) and pass rows as Variant maps; the class builds the statement,
// runs it under the busy time-out and hands rows back as Variant values.
//
// The connection is opened at the start of every operation and closed at its
// end, except while a transaction is open on the object. The file is never
// created here, and its rollback journal is kept on disk (journal mode
// DELETE), so a process killed in the middle of a write leaves a hot journal
// that the next opening rolls back instead of a torn file.
//
// Callers do not construct these objects themselves: they get one inside a
// LockDatabaseType or LockDatabaseTransactionType handle (database_lock.h),
// which also holds the file lock. Every failure is a DatabaseException.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/database/sql_text.h"
#include "common/errors.h"
#include "common/variant.h"

struct sqlite3;

// The busy time-out every caller of the system passes, in milliseconds.
constexpr int kDatabaseTimeout = 5000;

class ConfigDatabase {
public:
    explicit ConfigDatabase(const std::string& path);
    virtual ~ConfigDatabase();
    ConfigDatabase(const ConfigDatabase&) = delete;
    ConfigDatabase& operator=(const ConfigDatabase&) = delete;

    const std::string& GetPath() const { return path_; }

    // Runs one statement on the open connection (a row or done is success).
    void Exec(const std::string& sql, int timeout);
    // Opens the file read-write when closed: "Can't open transaction_database"
    // when it does not exist or cannot be opened; then enables foreign keys and
    // sets the journal mode.
    void Open(int timeout);
    // Closes the connection unless a transaction is open on the object.
    void Close();

    // The table's primary-key column, or "" when it has none. Works on the
    // already open connection.
    std::string GetIdColumnName(const std::string& table, int timeout);
    // True when a row holds id in column.
    bool CheckId(const std::string& table, const std::string& column, const std::string& id, int timeout);
    // Deletes the row whose primary key is id.
    void DeleteCommand(const std::string& table, const std::string& id, int timeout);
    // Updates the row whose primary key is id; every value is written quoted.
    // An id that matches no row changes nothing.
    void SetCommand(const std::string& table, const std::string& id, const MapVariant& values, int timeout);
    // The same for a Variant, which must hold a map ("Set variant error").
    void SetCommand(const std::string& table, const std::string& id, const Variant& values, int timeout);
    // Inserts one row (a map: "Add variant error" otherwise; texts quoted,
    // numbers bare) and returns its rowid.
    int64_t AddCommand(const std::string& table, const Variant& row, int timeout);
    // Number of rows matching the where terms.
    //
    // The reading operations take the values of numbered parameters in the
    // terms (BoundWhere of sql_text.h) as `values`, bound before the first step.
    int64_t GetCommandSize(const std::string& table, const std::vector<std::string>& where, int timeout,
                           const SqlValues& values = {});

    // Rows of one or more tables: one SELECT per table with the same columns
    // and terms, joined by " UNION ALL " (no columns) or " UNION ", then the
    // optional ORDER BY (empty column: none) and LIMIT. Result: the empty
    // Variant when no row comes back; with count 1 the first row as a map;
    // otherwise a list of row maps. A row maps column names to integers,
    // doubles and texts; NULL and BLOB cells are left out (a row of only NULL
    // cells is an empty map).
    Variant GetCommand(const std::vector<std::string>& tables, const std::vector<std::string>& columns,
                       const std::vector<std::string>& where, std::pair<int, int> offsetAndCount,
                       std::pair<std::string, bool> orderColumnAndAscending, int timeout,
                       const SqlValues& values = {});
    // One table, no offset, ordered ascending by the first column unless no
    // column is named or the first one is an expression; count 0 reads all.
    Variant GetCommand(const std::string& table, const std::vector<std::string>& columns,
                       const std::vector<std::string>& where, int count, int timeout, const SqlValues& values = {});

protected:
    class OperationScope;

    // The busy time-out of a statement: `timeout`, cut to what the process's
    // deadline for the file leaves of it (wait_limit.h).
    int BusyTimeout(int timeout) const;
    bool InTransaction() const { return transactionOwner_.load() != std::thread::id(); }
    // The thread whose open transaction holds the object mutex runs its
    // operations without locking it again; every other thread waits for it.
    bool OwnsTransaction() const { return transactionOwner_.load() == std::this_thread::get_id(); }

    std::mutex mutex_;
    sqlite3* connection_ = nullptr;
    std::atomic<std::thread::id> transactionOwner_{};
    std::string path_;
};

// A ConfigDatabase with an open SQLite transaction: the constructor opens the
// file and runs "BEGIN TRANSACTION;", Commit() runs "COMMIT;", and an object
// destroyed without a successful commit runs "ROLLBACK;". From Claim() to
// commit or destruction the object's mutex is held, so other threads using the
// same object wait. A transaction is used and ended by the thread that made it.
class DatabaseTransaction : public ConfigDatabase {
public:
    explicit DatabaseTransaction(const std::string& path);
    ~DatabaseTransaction() override;

    // Takes the object's mutex for the rest of the transaction. Handles claim
    // it once the file's lock is theirs: every handle takes the path's lock
    // before its object's mutex, in that order only.
    void Claim();

    // On failure the exception passes and the transaction stays open (the
    // destructor rolls it back). Afterwards the object works as a plain
    // ConfigDatabase, each operation committed by SQLite on its own.
    void Commit();

private:
    void EndTransaction();

    std::unique_lock<std::mutex> transactionLock_;
};
