#include "control/helmd.h"

#include <syslog.h>

#include <algorithm>
#include <limits>

#include "common/bootloader.h"
#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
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

Helmd::Helmd() : BusModule({kHelmdModule, SOURCE_BUSINESS}), keys_(std::make_unique<KeyReader>()) {
    BuildCommandTable();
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

void Helmd::Start() {
    RepairConfiguration();
    keyThread_ = std::thread(&Helmd::KeyTask, this);
    temperatureThread_ = std::thread(&Helmd::TemperatureTask, this);
    messageThread_ = std::thread(&Helmd::MessageTask, this);
}

// Every command the loop queued is ahead of the last item, so each gets its
// reply before the "message" thread ends.
void Helmd::Finish() {
    Stop();  // after a Start() that failed part of the way, the threads still wait for it
    if (messageThread_.joinable()) {
        RequestItem last;
        last.last = true;
        requests_.Push(std::move(last));
    }
    for (std::thread* thread : {&messageThread_, &keyThread_, &temperatureThread_}) {
        if (thread->joinable()) thread->join();
    }
}
