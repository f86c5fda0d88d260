#include "control/helmd.h"

#include <syslog.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "common/bootloader.h"
#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/dbus/bus_connection.h"
#include "common/devices/key_reader.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/network.h"

namespace {

constexpr long long kMaxId = std::numeric_limits<long long>::max();

bool HasRight(USER_RIGHTS needed, USER_RIGHTS right, long long rule) { return (needed & right) == 0 || rule == 1; }

}  // namespace

// A session is exactly 32 lower-case hexadecimal digits; anything else
// belongs to nobody and never reaches the database.
bool IsSessionText(const std::string& session) {
    return session.size() == 32 &&
           std::all_of(session.begin(), session.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string CheckUserSession(const std::string& session, USER_TYPE type, USER_RIGHTS rights) {
    static const std::string kWhere = "std::string CheckUserSession(const string&, USER_TYPE, USER_RIGHTS)";
    if (!IsSessionText(session)) return {};
    Variant row;
    {
        auto database = MakeLockDatabase(kUsersDatabasePath);
        row = database->GetCommand(kUsers, {kUserLogin, kUserType, kUserExportRule, kUserDeleteRule, kUserRecordRule},
                                   {WhereEqual(kSession, session)}, 1, kDatabaseTimeout);
    }
    if (!row.is<MapVariant>()) return {};
    const std::string login = GetStringField(kUserLogin, row, kWhere);
    const std::string userType = GetStringField(kUserType, row, kWhere);
    if (userType == kAdmin) return login;
    if (userType != kUser || (type & USER_TYPE_USER) == 0) return {};
    const long long exportRule = GetInt64Field(kUserExportRule, row, 0, 1, kWhere);
    const long long deleteRule = GetInt64Field(kUserDeleteRule, row, 0, 1, kWhere);
    const long long recordRule = GetInt64Field(kUserRecordRule, row, 0, 1, kWhere);
    if (!HasRight(rights, RIGHT_EXPORT, exportRule) || !HasRight(rights, RIGHT_DELETE, deleteRule) ||
        !HasRight(rights, RIGHT_RECORD, recordRule)) {
        return {};
    }
    return login;
}

Helmd* Helmd::Instance() {
    static Helmd instance;
    return &instance;
}

Helmd::Helmd() : bus_(std::make_unique<BusConnection>()) {
    bus_->Connect();
    keys_ = std::make_unique<KeyReader>();
    BuildCommandTable();
    if (bus_->RequestName(kHelmdBusName) != 0) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(DBUS_INIT, bus_->GetLastError()), WHERE);
    }
    if (bus_->AddMatch(kTimerInterface) != 0 || bus_->AddMatch(kGstreamerInterface) != 0) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(DBUS_ADD_INTERFACE, bus_->GetLastError()), WHERE);
    }
    RepairConfiguration();
}

Helmd::~Helmd() = default;

// Brings config.db back in line with the running system at every start. A bad
// row or value is logged and skipped: one broken entry must not make every
// start fail (the supervisor would restart the daemon for ever).
void Helmd::RepairConfiguration() {
    const std::string where = WHERE;
    auto database = MakeLockDatabaseTransaction(kConfigDatabasePath);

    const Variant channels =
        database->GetCommand(kRecordChannelList, {kRecordChannelId, kRecordChannelTimersEnable, kAudioSourceId, kVideoSourceId},
                             {}, 0, kDatabaseTimeout);
    for (const Variant& channel : RowsOf(channels)) {
        try {
            const long long videoSource = GetInt64Field(kVideoSourceId, channel, 0, kMaxId, where);
            const long long audioSource = GetInt64Field(kAudioSourceId, channel, 0, kMaxId, where);
            const long long channelId = GetInt64Field(kRecordChannelId, channel, 0, kMaxId, where);
            const Variant audio = database->GetCommand(kAudioSourceList, {kAudioActivityDetectorEnable},
                                                       {WhereEqual(kAudioSourceId, audioSource)}, 1, kDatabaseTimeout);
            const Variant video = database->GetCommand(kVideoSourceList, {kVideoActivityDetectorEnable},
                                                       {WhereEqual(kVideoSourceId, videoSource)}, 1, kDatabaseTimeout);
            const long long audioEnable = GetInt64Field(kAudioActivityDetectorEnable, audio, 0, kMaxId, where);
            const long long videoEnable = GetInt64Field(kVideoActivityDetectorEnable, video, 0, kMaxId, where);
            const long long timersEnable = GetInt64Field(kRecordChannelTimersEnable, channel, 0, kMaxId, where);
            database->SetCommand(kRecordChannelList, std::to_string(channelId),
                                 MapVariant{{kRecordTimerState, timersEnable},
                                            {kRecordAudioActivityDetectorState, audioEnable},
                                            {kRecordVideoActivityDetectorState, videoEnable}},
                                 kDatabaseTimeout);
        } catch (...) {
            ExceptionHandler(true);
        }
    }

    try {
        const Variant interface = database->GetCommand(kNetworkInterfaceList, {kNetworkName}, {}, 1, kDatabaseTimeout);
        const std::string name = GetStringField(kNetworkName, interface, where);
        const MapVariant current = ReadNetwork(name);
        if (!current.empty()) database->SetCommand(kNetworkInterfaceList, name, current, kDatabaseTimeout);
        const Variant routes = database->GetCommand(kNetworkRouteList, {kNetworkRouteId},
                                                    {WhereEqual(kNetworkName, name)}, 0, kDatabaseTimeout);
        for (const Variant& route : RowsOf(routes)) {
            database->DeleteCommand(kNetworkRouteList,
                                    std::to_string(GetInt64Field(kNetworkRouteId, route, 0, kMaxId, where)),
                                    kDatabaseTimeout);
        }
        for (const Variant& route : ReadNetworkRoute(name)) database->AddCommand(kNetworkRouteList, route, kDatabaseTimeout);
    } catch (...) {
        ExceptionHandler(true);
    }

    database->SetCommand(kDeviceConfigure, "0", MapVariant{{kDeviceIndication, IsIndicationEnabled() ? 1 : 0}},
                         kDatabaseTimeout);
    database->Commit();
}

int Helmd::Run() {
    std::shared_future<void> stop = stopPromise_.get_future().share();
    std::thread dbus(&Helmd::DBusTask, this, stop);
    std::thread key(&Helmd::KeyTask, this, stop);
    std::thread temperature(&Helmd::TemperatureTask, this, stop);
    std::thread message(&Helmd::MessageTask, this);
    initialised_ = true;
    LogEvent(LOG_NOTICE, SOURCE_BUSINESS, OK_MODULE_STARTED, MakeModuleInfo(kHelmdModule));
    temperature.join();
    key.join();
    message.join();
    dbus.join();
    return 0;
}

void Helmd::Stop() {
    try {
        SetKeyDefaultConfig(0);
        stopPromise_.set_value();
    } catch (...) {
        ExceptionHandler(true);
        return;
    }
    bus_->Wake();
}

void Helmd::PostTask(void (Helmd::*task)(const Variant&), const Variant& argument) {
    tasks_.Push([this, task, argument] { (this->*task)(argument); });
    bus_->Wake();
}
