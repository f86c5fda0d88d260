// Resets to the factory configuration (the two commands and the factory
// reset of the default key) and the deferred network apply.
//
// Every one of them first stops recording and archive playback. When a step
// after that fails and the daemons are not restarted, recording is handed
// back to the media daemon ("update_channel" for every channel), so that a
// failure never leaves the recorder stopped.

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/database/default_config.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/network.h"
#include "common/system_exec.h"
#include "common/unique_fd.h"
#include "control/control_defaults.h"
#include "control/control_device.h"

namespace {

constexpr long long kMaxId = std::numeric_limits<long long>::max();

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

// Copies the factory configuration over config.db while holding config.db's
// lock, so that no daemon uses the file during the copy. The factory copy is
// opened first: a missing, unreadable or foreign file raises, and config.db
// stays as it was.
void ResetConfigDatabase() {
    try {
        auto factory = MakeLockDatabase(kDefaultConfigDatabasePath);
        factory->GetCommandSize(kDeviceConfigure, {}, kDatabaseTimeout);
    } catch (const std::exception& error) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(UNKNOWN, "Can't use " + kDefaultConfigDatabasePath + ": " + error.what()),
                   WHERE);
    }
    FileLock lock(kConfigDatabasePath);
    SystemExec("cp -f " + ShellQuote(kDefaultConfigDatabasePath) + " " + ShellQuote(kConfigDatabasePath), {0});
    // A journal left by a writer that crashed belongs to the old file; rolled
    // back into the fresh copy it would damage it.
    std::error_code ignored;
    std::filesystem::remove(kConfigDatabasePath + "-journal", ignored);
}

// A database file rebuilt from its SQL script. The script runs into a fresh
// temporary file beside the target, never a fixed name, so nothing left by an
// earlier run (or planted) can get in the way; Install() moves it over the
// target. A rebuild that was not installed removes its temporary file.
class DatabaseRebuild {
public:
    DatabaseRebuild(std::string target, const std::string& script) : target_(std::move(target)) {
        std::string name = target_ + "_tmpXXXXXX";
        {
            const UniqueFd descriptor(mkostemp(name.data(), O_CLOEXEC));
            if (!descriptor.IsOpen()) throw std::system_error(errno, std::system_category(), name);
            fchmod(descriptor.Get(), 0644);
        }
        temporary_ = name;
        try {
            SystemExec(kSqliteTool + " " + ShellQuote(temporary_) + " < " + ShellQuote(script), {0});
        } catch (...) {
            Discard();
            throw;
        }
    }
    ~DatabaseRebuild() { Discard(); }
    DatabaseRebuild(const DatabaseRebuild&) = delete;
    DatabaseRebuild& operator=(const DatabaseRebuild&) = delete;

    void Install() {
        SystemExec("mv -f " + ShellQuote(temporary_) + " " + ShellQuote(target_), {0});
        temporary_.clear();
    }

private:
    void Discard() {
        if (!temporary_.empty()) std::remove(temporary_.c_str());
        temporary_.clear();
    }

    std::string target_;
    std::string temporary_;
};

// Rebuilds one database under its file lock.
void RebuildDatabase(const std::string& target, const std::string& script) {
    FileLock lock(target);
    DatabaseRebuild rebuild(target, script);
    rebuild.Install();
}

void AddDefaultAdministrator() {
    auto users = MakeLockDatabase(kUsersDatabasePath);
    DefaultConfig::AddUser(users);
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
        if (cleanUsers) {
            RebuildDatabase(kUsersDatabasePath, kUsersSchemaPath);
            AddDefaultAdministrator();
        }
        if (cleanLogs) SystemExec(ShellQuote(kLogRotateScript) + " clean_all", {0});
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
        AddDefaultAdministrator();
        LogEvent(LOG_NOTICE, SOURCE_BUSINESS, OK_DEFAULT_KEY);
    } catch (...) {
        ExceptionHandler(true);
    }
    RebootSoon();
}
