#include "control/helmd.h"

#include <malloc.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "common/bootloader.h"
#include "common/common_function.h"
#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/database/database_lock.h"
#include "common/database/database_replacement.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/network.h"
#include "control/command_parts.h"
#include "control/control_defaults.h"

namespace {

constexpr int kKeptHeapBytes = 2 * 1024 * 1024;

// While the "message" thread runs a command: the tasks its handler deferred,
// held back until the command's reply has gone out.
thread_local std::vector<std::function<void()>>* tTasksAfterReply = nullptr;

Variant HelpRequest() {
    const auto help = std::find_if(CommandIdByName.begin(), CommandIdByName.end(),
                                   [](const auto& entry) { return entry.second == OK_API_GET_HELP; });
    return MapVariant{{kAct, help->first}};
}

// "help" needs no session, ignores the rest of the request, writes no log
// line and always answers the same.
bool AsksForHelp(const Variant& request) {
    if (!request.is<MapVariant>()) return false;
    const MapVariant& map = request.get<MapVariant>();
    const auto act = map.find(kAct);
    if (act == map.end() || !act->second.is<std::string>()) return false;
    const auto id = CommandIdByName.find(act->second.get<std::string>());
    return id != CommandIdByName.end() && id->second == OK_API_GET_HELP;
}

// What a replacement cut short by a kill or a power cut left behind goes. A
// config.db that cannot be used (empty, not a database, tables missing) is
// replaced by the factory copy: otherwise every start would fail on it and
// the supervisor would restart the daemon for ever. It is judged the way
// every access reads it, under its lock and once a writer has let it go: the
// hot journal of a write cut short is rolled back, and a file still busy at
// the end of the wait fails this start like any other busy access, with the
// settings kept for the next one.
void PrepareDatabases() {
    for (const std::string& path : {kConfigDatabasePath, kUsersDatabasePath, kStoragePasswdDatabasePath}) {
        vorn::RemoveReplacementLeftovers(path);
    }
    if (vorn::HasTablesOf(kConfigDatabasePath, kDefaultConfigDatabasePath)) return;
    // The lock needs a file to lock.
    if (FILE* created = std::fopen(kConfigDatabasePath.c_str(), "a")) std::fclose(created);
    InstallFactoryConfiguration();
    LogEvent(LOG_ERR, SOURCE_BUSINESS, UNKNOWN, kConfigDatabasePath + " was unusable: the factory copy was restored");
}

// Brings config.db back in line with the running system at every start. A bad
// row or value is logged and skipped: one broken entry must not make every
// start fail (the supervisor would restart the daemon for ever).
void RepairConfiguration() {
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

}  // namespace

Helmd* Helmd::Instance() {
    static Helmd instance;
    return &instance;
}

Helmd::Helmd()
    : BusModule({kHelmdModule, SOURCE_BUSINESS}),
      parts_(std::make_unique<CommandParts>(*this)),
      dispatcher_(*parts_),
      helpReply_(dispatcher_.Dispatch(HelpRequest())) {}

Helmd::~Helmd() = default;

void Helmd::Start() {
    // Every command opens and closes a database: with glibc's default
    // thresholds the heap is trimmed after each and its pages fault back in
    // on the next. A few MiB kept make that churn go away.
    mallopt(M_MMAP_THRESHOLD, kKeptHeapBytes / 2);
    mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
    // The threads started from here on take turns far more than they run
    // together: one shared arena keeps one kept heap instead of one each.
    mallopt(M_ARENA_MAX, 1);
    PrepareDatabases();
    RepairConfiguration();
    keyThread_ = vorn::StartThread("key", [this] { parts_->device.KeyLoop(StopFuture()); });
    temperatureThread_ = vorn::StartThread("temperature", [this] { parts_->device.TemperatureLoop(StopFuture()); });
    messageThread_ = vorn::StartThread("message", [this] { MessageTask(); });
}

// Every command the loop queued is ahead of the last item, so each gets its
// reply before the "message" thread ends.
void Helmd::Finish() {
    Stop();  // after a Start() that failed part of the way, the threads still wait for it
    parts_->device.WakeKeyLoop();
    if (messageThread_.joinable()) {
        RequestItem last;
        last.last = true;
        requests_.Push(std::move(last));
    }
    for (std::thread* thread : {&messageThread_, &keyThread_, &temperatureThread_}) {
        if (thread->joinable()) thread->join();
    }
}

void Helmd::Defer(std::function<void()> task) {
    if (tTasksAfterReply != nullptr) {
        tTasksAfterReply->push_back(std::move(task));
    } else {
        PostTask(std::move(task));
    }
}

void Helmd::MessageTask() {
    for (RequestItem item = requests_.Pop(); !item.last; item = requests_.Pop()) {
        if (AsksForHelp(item.request)) {
            item.reply.Send(helpReply_);
            continue;
        }
        std::vector<std::function<void()>> tasks;
        tTasksAfterReply = &tasks;
        Variant answer;
        try {
            answer = dispatcher_.Dispatch(item.request);
        } catch (...) {
            answer = std::get<1>(ExceptionHandler(true));
        }
        tTasksAfterReply = nullptr;
        item.reply.Send(answer);
        for (auto& task : tasks) PostTask(std::move(task));
    }
}
