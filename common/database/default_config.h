#pragma once
// The default rows of the system's tables, inserted into a freshly created
// database file through a handle the caller holds on it, one AddCommand per
// row (busy time-out 5000 ms), in catalog order.
//
// Used by the daemons: AddUser (users.db rebuilt from its script) and
// AddSourcesAndFormats (a slot's new storage.db). The others state the factory
// rows of config.db; the shipped default_config.db (share/default_config.sql)
// holds the same rows.
//
// The built-in administrator's password is a setting: the environment
// variable VORN_ADMIN_PASSWORD of the daemon that rebuilds users.db, or
// "bexor" when it is unset or empty. Only its MD5 digest is stored.

#include <string>

#include "common/database/database_lock.h"

namespace DefaultConfig {

// The password that AddUser gives the built-in administrator.
std::string AdministratorPassword();

// "users": the built-in administrator.
bool AddUser(LockDatabaseType& database);

// "audio_source", "video_source", "video_format" of a slot's storage.db. Each
// returns false when a row fails with DatabaseException (earlier rows stay).
bool AddAudioSources(LockDatabaseType& database);
bool AddVideoSources(LockDatabaseType& database);
bool AddVideoFormats(LockDatabaseType& database);
// The three above in this order; stops at the first that returns false.
bool AddSourcesAndFormats(LockDatabaseType& database);

// The configuration tables of config.db. Each returns true; a failing insert
// raises its exception, the rows inserted before it stay.
bool AddArchiveStream(LockDatabaseType& database);
bool AddDeviceConfigure(LockDatabaseType& database);
bool AddTimeConfig(LockDatabaseType& database);
bool AddNetworkInterfaces(LockDatabaseType& database);
bool AddAudioSourceList(LockDatabaseType& database);
bool AddStreams(LockDatabaseType& database);
bool AddStorageSlots(LockDatabaseType& database);
bool AddRecordChannels(LockDatabaseType& database);
bool AddVideoSourceList(LockDatabaseType& database);

}  // namespace DefaultConfig
