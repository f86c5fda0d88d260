#pragma once
// The passwords of known media, one row per medium identity in
// "storage_password_list" of storage_passwd.db, and the password the system
// gives a medium it formats. Passwords are secrets: nothing here logs them.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// The first 8 lower-case hex digits of MD5(cid + the device's serial number).
std::string MakeStoragePassword(const std::string& cid);

struct StoragePasswordRow {
    std::string cid;
    std::string password;
    std::string description;
    uint64_t totalSpace = 0;
};

class StoragePasswords {
public:
    // storage_passwd.db under the root prefix.
    StoragePasswords();
    explicit StoragePasswords(std::string databasePath);

    // The stored password of the medium, if any.
    std::optional<std::string> Find(const std::string& cid) const;
    // Stores the row, replacing one of the same identity, in one transaction.
    void Save(const StoragePasswordRow& row) const;
    // Deletes the medium's row when there is one.
    void Delete(const std::string& cid) const;

private:
    std::string path_;
};

}  // namespace vorn
