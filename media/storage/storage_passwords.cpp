/*
 * Stores one row per medium identity in the password table of the database at path_, and derives
 * the password a formatted medium receives. Find reads at most one row. Save removes any row with
 * the same cid and adds the new one inside one transaction that is committed at the end. Delete
 * removes a row without a transaction.
 */
#include "media/storage/storage_passwords.h"

#include "common/bootloader.h"
#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"

namespace vorn {

// The result depends only on the cid and the device serial, so the same medium on the same device
// always gets the same eight characters.
std::string MakeStoragePassword(const std::string& cid) { return Md5Hex(cid + GetSerialNumber()).substr(0, 8); }

StoragePasswords::StoragePasswords() : path_(kStoragePasswdDatabasePath) {}

StoragePasswords::StoragePasswords(std::string databasePath) : path_(std::move(databasePath)) {}

std::optional<std::string> StoragePasswords::Find(const std::string& cid) const {
    LockDatabaseType database = MakeLockDatabase(path_);
    const Variant row =
        database->GetCommand(kStoragePasswordList, {kStoragePassword}, {WhereEqual(kStorageCid, cid)}, 1,
                             kDatabaseTimeout);
    // A missing row, or a row without the password column, gives no value rather than an empty
    // string.
    if (row.IsEmpty() || !HasField(kStoragePassword, row)) return std::nullopt;
    return GetStringField(kStoragePassword, row, WHERE);
}

void StoragePasswords::Save(const StoragePasswordRow& row) const {
    LockDatabaseTransactionType database = MakeLockDatabaseTransaction(path_);
    if (database->CheckId(kStoragePasswordList, kStorageCid, row.cid, kDatabaseTimeout)) {
        database->DeleteCommand(kStoragePasswordList, row.cid, kDatabaseTimeout);
    }
    database->AddCommand(kStoragePasswordList,
                         MapVariant{{kStoragePassword, row.password},
                                    {kStorageCid, row.cid},
                                    {kStorageDescription, row.description},
                                    {kStorageTotalSpace, static_cast<long long>(row.totalSpace)}},
                         kDatabaseTimeout);
    database->Commit();
}

void StoragePasswords::Delete(const std::string& cid) const {
    LockDatabaseType database = MakeLockDatabase(path_);
    if (database->CheckId(kStoragePasswordList, kStorageCid, cid, kDatabaseTimeout)) {
        database->DeleteCommand(kStoragePasswordList, cid, kDatabaseTimeout);
    }
}

}  // namespace vorn
