// Resets to the factory configuration (the two commands and the factory
// reset of the default key) and the deferred network apply.
//
// Every one of them first stops recording and archive playback. When a step
// after that fails and the daemons are not restarted, recording is handed
// back to the media daemon ("update_channel" for every channel), so that a
// failure never leaves the recorder stopped.

#include <syslog.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/database/database_replacement.h"
#include "common/database/default_config.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/network.h"
#include "common/program_exec.h"
#include "control/control_defaults.h"
#include "control/control_device.h"

namespace {

VectorVariant RequireRows(const Variant& result, const std::string& table, const std::string& where) {
    VectorVariant rows = RowsOf(result);
    if (rows.empty()) ThrowError(SOURCE_BUSINESS, ErrorDetails(UNKNOWN, table + " has no rows"), where);
    return rows;
}

}  // namespace

void StopRecordingAndPlayback(CommandPart& part, bool checked) {
    const std::pair<std::string, std::string> calls[] = {{kMediadBusName, kStopChannelMember},
                                                         {kReplaydBusName, kArchiveStopMember}};
    for (const auto& [destination, member] : calls) {
        const Variant reply = part.CallModule(destination, member, Variant());
        if (checked && GetInt64Field(kReturnCode, reply, 0, kMaxResultCode, WHERE) != OK) {
            ThrowError(SOURCE_BUSINESS, reply, WHERE);
        }
    }
}

void ResumeRecording(CommandPart& part) {
    try {
        Variant channels;
        {
            auto database = MakeLockDatabase(kConfigDatabasePath);
            channels = database->GetCommand(kRecordChannelList, {kRecordChannelId}, {}, 0, kDatabaseTimeout);
        }
        for (const Variant& channel : RowsOf(channels)) {
            part.SendSignal(kUpdateChannelMember,
                              MapVariant{{kRecordChannelId, GetInt64Field(kRecordChannelId, channel, 0, kMaxId, WHERE)}});
        }
    } catch (...) {
        ExceptionHandler(true);
    }
}

namespace {

// Checks that the factory copy can be used before anything is replaced: a
// missing, unreadable or foreign file raises, and config.db stays as it was.
void RequireFactoryConfiguration() {
    try {
        auto factory = MakeLockDatabase(kDefaultConfigDatabasePath);
        factory->GetCommandSize(kDeviceConfigure, {}, kDatabaseTimeout);
    } catch (const std::exception& error) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(UNKNOWN, "Can't use " + kDefaultConfigDatabasePath + ": " + error.what()),
                   WHERE);
    }
}

void ResetConfigDatabase() {
    RequireFactoryConfiguration();
    InstallFactoryConfiguration();
}

// A database file rebuilt from its SQL script under a fresh name beside the
// target, so nothing left by an earlier run (or planted) can get in the way.
// users.db gets its built-in administrator before it is installed: no moment
// exists at which the installed file has no account.
class DatabaseRebuild {
public:
    DatabaseRebuild(const std::string& target, const std::string& script) : replacement_(target) {
        vorn::ExecProgram({kSqliteTool, replacement_.Path()}, {0}, {.input = script});
        if (target == kUsersDatabasePath) {
            auto users = MakeLockDatabase(replacement_.Path());
            DefaultConfig::AddUser(users);
        }
    }
    void Install() { replacement_.Install(); }

private:
    vorn::DatabaseReplacement replacement_;
};

// Rebuilds one database under its file lock.
void RebuildDatabase(const std::string& target, const std::string& script) {
    FileLock lock(target);
    DatabaseRebuild rebuild(target, script);
    rebuild.Install();
}

// The interface names of config.db in name order, at most `count` (0: all);
// at least one.
std::vector<std::string> InterfaceNames(int count) {
    const std::string where = WHERE;
    Variant result;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        result = database->GetCommand(kNetworkInterfaceList, {kNetworkName}, {}, count, kDatabaseTimeout);
    }
    std::vector<std::string> names;
    for (const Variant& row : RequireRows(result, kNetworkInterfaceList, where)) {
        names.push_back(GetStringField(kNetworkName, row, where));
    }
    return names;
}

}  // namespace

void InstallFactoryConfiguration() {
    FileLock lock(kConfigDatabasePath);
    vorn::DatabaseReplacement replacement(kConfigDatabasePath);
    replacement.CopyFrom(kDefaultConfigDatabasePath);
    replacement.Install();
}

void ApplyNetwork(const std::string& name, bool withMac) {
    Variant interface;
    Variant routes;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        interface = database->GetCommand(kNetworkInterfaceList, {}, {WhereEqual(kNetworkName, name)}, 1, kDatabaseTimeout);
        routes = database->GetCommand(kNetworkRouteList, {}, {WhereEqual(kNetworkName, name)}, 0, kDatabaseTimeout);
    }
    if (!interface.is<MapVariant>()) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kNetworkName), WHERE);
    WriteNetwork(name, withMac, interface, routes);
}

Variant DevicePart::SetDefaultConfig(const Variant&) {
    bool configReplaced = false;
    try {
        StopRecordingAndPlayback(*this, true);
        ResetConfigDatabase();
        configReplaced = true;
        ApplyNetwork(InterfaceNames(1).front(), false);
    } catch (...) {
        // Once config.db is the factory copy the daemons must restart on it,
        // whatever failed afterwards; before that, recording goes on as it was.
        if (configReplaced) {
            SendSignal(kRestartAllModulesMember, Variant());
        } else {
            ResumeRecording(*this);
        }
        throw;
    }
    SendSignal(kRestartAllModulesMember, Variant());
    return Variant();
}

Variant DevicePart::SetDefaultAutotestConfig(const Variant& request) {
    const std::string where = WHERE;
    const bool cleanUsers = GetInt64Field(kCleanUsers, request, 0, 1, where) != 0;
    const bool cleanStoragePasswords = GetInt64Field(kCleanStoragePasswords, request, 0, 1, where) != 0;
    const bool cleanStorageList = GetInt64Field(kCleanStorageList, request, 0, 1, where) != 0;
    const bool cleanLogs = GetInt64Field(kCleanLogs, request, 0, 1, where) != 0;

    try {
        StopRecordingAndPlayback(*this, true);
        VectorVariant slots;
        {
            auto database = MakeLockDatabase(kConfigDatabasePath);
            slots = RequireRows(database->GetCommand(kStorageList, {}, {}, 0, kDatabaseTimeout), kStorageList, where);
        }
        ResetConfigDatabase();
        if (!cleanStorageList) {
            // The slots' names, states and space figures survive the reset.
            auto database = MakeLockDatabase(kConfigDatabasePath);
            for (const Variant& slot : slots) {
                const long long id = GetInt64Field(kStorageSlotId, slot, 0, kMaxId, where);
                database->SetCommand(kStorageList, std::to_string(id), slot, kDatabaseTimeout);
            }
        }
        if (cleanStoragePasswords) RebuildDatabase(kStoragePasswdDatabasePath, kStoragePasswdSchemaPath);
        if (cleanUsers) RebuildDatabase(kUsersDatabasePath, kUsersSchemaPath);
        if (cleanLogs) vorn::ExecProgram({kLogRotateScript, "clean_all"}, {0});
    } catch (...) {
        ResumeRecording(*this);
        throw;
    }
    return Variant();
}

// The factory reset of the default key. Whatever fails, the board reboots.
void DevicePart::InternalDefaultKeyHandler() {
    try {
        StopRecordingAndPlayback(*this, false);
        ResetConfigDatabase();
        for (const std::string& name : InterfaceNames(0)) ApplyNetwork(name, false);
        {
            FileLock passwords(kStoragePasswdDatabasePath);
            FileLock users(kUsersDatabasePath);
            DatabaseRebuild usersRebuild(kUsersDatabasePath, kUsersSchemaPath);
            DatabaseRebuild passwordsRebuild(kStoragePasswdDatabasePath, kStoragePasswdSchemaPath);
            usersRebuild.Install();
            passwordsRebuild.Install();
        }
        LogEvent(LOG_NOTICE, SOURCE_BUSINESS, OK_DEFAULT_KEY);
    } catch (...) {
        ExceptionHandler(true);
    }
    RebootSoon();
}
