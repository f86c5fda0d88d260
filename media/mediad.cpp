#include "media/mediad.h"

#include <syslog.h>

#include <chrono>

#include "common/bootloader.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/database/wait_limit.h"
#include "common/dbus/dbus_wire.h"
#include "common/devices/board_i2c.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/program_exec.h"
#include "media/analog_inputs.h"
#include "media/media_state.h"
#include "media/storage/storage_manager.h"

namespace vorn {
namespace {

constexpr int kFirstDecoderResetLine = 114;  // decoder at kFirstDecoderAddress
constexpr int kSecondDecoderResetLine = 77;  // decoder at kSecondDecoderAddress
// How long the daemon's stop may still wait for config.db, in all: well
// within the supervisor's 30 s before it kills.
constexpr std::chrono::seconds kStopConfigWaits{3};

const std::string& CaptureFirmwareScript() {
    static const std::string path = RootPath("/opt/ipnc/scripts/mcfw.sh");
    return path;
}

// The process's module once it exists, and a stop asked for before that.
std::mutex instanceMutex;
GstreamerModule* instance = nullptr;
bool stopAskedEarly = false;

// The "record_channel_id" of every row of "record_channel_list" that
// matches `where` (all rows without terms), ascending.
std::vector<IdType> RecordChannelIds(const std::vector<std::string>& where = {}) {
    const Variant result = MakeLockDatabase(kConfigDatabasePath)
                               ->GetCommand(kRecordChannelList, {kRecordChannelId}, where, 0, kDatabaseTimeout);
    VectorVariant rows;
    if (result.is<VectorVariant>()) rows = result.get<VectorVariant>();
    if (result.is<MapVariant>()) rows.push_back(result);
    std::vector<IdType> ids;
    for (const Variant& row : rows) ids.push_back(GetInt64Field(kRecordChannelId, row, 0, INT64_MAX, WHERE));
    return ids;
}

// The channel of lowest id whose `column` names the source.
IdType ChannelUsingSource(const std::string& column, IdType sourceId) {
    const Variant row = MakeLockDatabase(kConfigDatabasePath)
                            ->GetCommand(kRecordChannelList, {kRecordChannelId}, {WhereEqual(column, sourceId)}, 1,
                                         kDatabaseTimeout);
    return GetInt64Field(kRecordChannelId, row, 0, INT64_MAX, WHERE);
}

// The static input settings of the channel's own audio and video sources
// (the record channel id where the configuration keeps the ids equal).
void ApplyStaticSettings(IdType recordChannelId) {
    const Variant row = MakeLockDatabase(kConfigDatabasePath)
                            ->GetCommand(kRecordChannelList, {kAudioSourceId, kVideoSourceId},
                                         {WhereEqual(kRecordChannelId, recordChannelId)}, 1, kDatabaseTimeout);
    const IdType audioSource = GetInt64Field(kAudioSourceId, row, -1, INT64_MAX, WHERE);
    const IdType videoSource = GetInt64Field(kVideoSourceId, row, -1, INT64_MAX, WHERE);
    if (audioSource != -1) SetStaticAudioConfiguration(audioSource);
    if (videoSource != -1) SetStaticVideoConfiguration(videoSource);
}

// An error triple raised by a common helper, given this daemon's source.
template <class Action>
void AsMediaError(Action action, const std::string& where) {
    try {
        action();
    } catch (const ThrowType& error) {
        ThrowError(SOURCE_GSTREAMER, std::get<1>(error), where);
    }
}

}  // namespace

// The channels' chunks go to the board's storage manager unless the hooks
// name another.
static ChannelsManager::Hooks WithBoardStorage(ChannelsManager::Hooks hooks) {
    if (!hooks.storage) hooks.storage = StorageManager::Instance();
    return hooks;
}

MediaPipeline::MediaPipeline(PipelineListener* listener, ChannelsManager::Hooks hooks)
    : pipeline_(std::make_unique<PipelineElement>("pipeline")),
      watch_(std::make_unique<WatchID>(pipeline_.get(), listener)),
      channels_(std::make_unique<ChannelsManager>(pipeline_.get(), WithBoardStorage(std::move(hooks)))) {}

MediaPipeline::~MediaPipeline() {
    channels_.reset();
    watch_.reset();
    pipeline_.reset();
}

bool MediaPipeline::Play() { return pipeline_->SetState(GST_STATE_PLAYING); }

GstreamerModule* GstreamerModule::Instance() {
    static GstreamerModule module;
    return &module;
}

void GstreamerModule::StopInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (instance != nullptr) {
        instance->Stop();
    } else {
        stopAskedEarly = true;
    }
}

GstreamerModule::GstreamerModule()
    : BusModule(ModuleIdentity{
          .program = kMediadModule, .source = SOURCE_GSTREAMER, .heartbeat = true, .loopOnOwnThread = false}),
      messages_([this](long long channelId, const std::string& text) { DeliverElementMessage(channelId, text); }) {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        const std::string message = error != nullptr ? error->message : "gst_init_check";
        g_clear_error(&error);
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(DBUS_INIT, message), WHERE);
    }
    std::lock_guard<std::mutex> lock(instanceMutex);
    instance = this;
    if (stopAskedEarly) Stop();
}

GstreamerModule::~GstreamerModule() {
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (instance == this) instance = nullptr;
}

int GstreamerModule::RunModule() {
    const int status = Run();
    return failed_.load() ? 1 : status;
}

void GstreamerModule::Start() {
    StartHardware();
    storage_ = StorageManager::Instance();
    moves_ = std::make_unique<SlotMoves>(
        *storage_,
        SlotMoves::Senders{[this](STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to) { ChangeStorageIf(from, to); },
                           [this](STORAGE_SLOT_ID_LIST slot) { ChangeStorage(slot); }});
    worker_ = std::make_unique<MediaWorker>();
    storageWorker_ = std::make_unique<MediaWorker>("storage_work");
    retries_ =
        std::make_unique<StartRetries>([this](IdType id) { RunOn(worker_.get(), [this, id] { RetryChannel(id); }); });
    // A chunk refused on a slot that is not mounted, or a write on a medium
    // without room: recording moves on (not on the element-message thread,
    // which a stopping channel waits for).
    storage_->SetRefusalListener([this](STORAGE_SLOT_ID_LIST slot) {
        RunOn(storageWorker_.get(),
              [this, slot] { moves_->Leave(slot, [this, slot] { return Storage().SelectSlotLeaving(slot); }); });
    });
    // The choice made after a chunk closed holds for the next chunk, unless
    // a slot was left since; a stopping daemon has no next chunk, and drops
    // it unsaid.
    storage_->SetSelectionListener(
        [this](SlotChoice choice) { storageWorker_->Post([this, choice] { moves_->Apply(choice); }); });
    panelWorker_ = std::make_unique<MediaWorker>("indication");
    // The storage LEDs stay dark until the boot loader's mask says indication is on.
    indication_.Hold();
    panelWorker_->Post([this] {
        if (IsIndicationEnabled()) indication_.Release();
    });
    key_ = std::make_unique<KeySelection>(
        indication_, KeySelection::Hooks{[this](int slot) { return Storage().GetSpace(static_cast<STORAGE_SLOT_ID_LIST>(slot)); },
                                         [this](int slot) { EjectSlot(slot); }});
    worker_->Post([this] { BuildPipeline(); });
}

void GstreamerModule::StartStorageThreads() {
    const std::shared_future<void> stop = StopFuture();
    presence_ = std::make_unique<SlotPresenceWatch>(slotRequests_, [this](int slot) {
        // A medium that went away is left at once: the open chunk closes
        // before the mount goes, then the next slot is chosen.
        const auto id = static_cast<STORAGE_SLOT_ID_LIST>(slot);
        moves_->Choose([this, id] { return Storage().RecheckSlot(id, [this, id] { LeaveForLater(id); }); });
    });
    spaceWatch_ = std::make_unique<PeriodicThread>("storage_space", std::chrono::seconds(60), true,
                                                   [this] { RefreshSpaces(); });
    mediaState_ = std::make_unique<PeriodicThread>(
        "media_state", std::chrono::seconds(1), false,
        [watch = std::make_shared<MediaStateWatch>()] { watch->Pass(); });
    presence_->Start(stop);
    spaceWatch_->Start(stop);
    mediaState_->Start(stop);
}

void GstreamerModule::StopStorageThreads() {
    if (mediaState_) mediaState_->Join();
    if (presence_) presence_->Join();
    if (spaceWatch_) spaceWatch_->Join();
}

void GstreamerModule::RefreshSpaces() {
    // A slot found full while it is written to is left at once, before its
    // writes fail; the recording goes on where the selection says.
    moves_->Choose([this] { return Storage().SpacePass([this](STORAGE_SLOT_ID_LIST slot) { LeaveForLater(slot); }); });
}

void GstreamerModule::LeaveForLater(STORAGE_SLOT_ID_LIST slot) {
    moves_->Leave(slot, [] { return STORAGE_SLOT_NONE; });
}

void GstreamerModule::EjectSlot(int slot) {
    const auto id = static_cast<STORAGE_SLOT_ID_LIST>(slot);
    moves_->Leave(id, [this, id] { return Storage().BeginUnmount(id); });
    Storage().Unmount(id);
}

void GstreamerModule::StartHardware() {
    AsMediaError([] { ExecProgram({CaptureFirmwareScript(), "restart"}, {0}); }, WHERE);
    const DecoderPatch patch = DecoderPatch::FromSetting();
    PulseGpio(kFirstDecoderResetLine);
    InitTVP(kFirstDecoderAddress, patch);
    PulseGpio(kSecondDecoderResetLine);
    InitTVP(kSecondDecoderAddress, patch);
    AsMediaError(
        [] {
            SetDynamicAudioConfiguration(0);
            SetDynamicAudioConfiguration(1);
        },
        WHERE);
    SetDynamicVideoConfiguration(0);
    SetDynamicVideoConfiguration(1);
}

void GstreamerModule::BuildPipeline() {
    try {
        if (!ResetAllChannel()) {
            ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_SET_STATE, "pipeline"), WHERE);
        }
    } catch (...) {
        // Without its pipeline the daemon has nothing to do: it ends, and
        // says so in its exit status.
        ExceptionHandler(true);
        failed_ = true;
        Stop();
        return;
    }
    for (const StorageSlotInfo& slot : StorageSlotTable) slotRequests_.Push(slot.id);
    StartStorageThreads();
    // Ready: every enabled channel runs, or is tried again and the log says
    // so. Waiting for those would only have the supervisor restart the
    // daemon, and them with it.
    running_ = true;
}

void GstreamerModule::Finish() {
    // From here on nothing of the daemon waits for config.db past a few
    // seconds, whatever another program does with it: the channels' last
    // rows and the slots' may be lost, never the supervisor's patience.
    EndDatabaseWaitsBy(kConfigDatabasePath, std::chrono::steady_clock::now() + kStopConfigWaits);
    // The key selection ends without an eject; the panel goes back to the
    // LED test (if one waits for it) and to the slot states.
    if (key_) key_->Stop();
    if (panelWorker_) panelWorker_->Stop();
    indication_.Release();
    // No channel is tried again from here on, whatever pause it waits out.
    if (retries_) retries_->Stop();
    if (worker_) worker_->Stop();
    if (storageWorker_) storageWorker_->Stop();
    try {
        if (CurrentPipeline()) StopAllChannels();
    } catch (...) {
        ExceptionHandler(true);
    }
    {
        std::lock_guard<std::mutex> lock(pipelineMutex_);
        pipeline_.reset();
    }
    messages_.WaitIdle();
    StopStorageThreads();
    // Slot operations under way end before the module goes.
    oneShots_.JoinAll();
    // The manager's own threads end too, before the process's statics that
    // they use (the LEDs among them) are destroyed.
    if (storage_) {
        storage_->SetRefusalListener(nullptr);
        storage_->SetSelectionListener(nullptr);
        storage_->Stop();
    }
}

std::shared_ptr<MediaPipeline> GstreamerModule::CurrentPipeline() const {
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    return pipeline_;
}

ChannelsManager& GstreamerModule::Channels() {
    const std::shared_ptr<MediaPipeline> pipeline = CurrentPipeline();
    if (!pipeline) ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_NO_SOURCE, "pipeline"), WHERE);
    // The worker, the only thread that replaces the pipeline, is the caller.
    return pipeline->Channels();
}

bool GstreamerModule::ResetAllChannel() {
    if (retries_) retries_->Clear();
    if (const std::shared_ptr<MediaPipeline> old = CurrentPipeline()) {
        // Stopped while the old watch still delivers their files' messages.
        for (const IdType id : old->Channels().ChannelIds()) {
            try {
                old->Channels().StopChannel(id);
            } catch (...) {
                ExceptionHandler(true);
            }
        }
        messages_.WaitIdle();
    }
    {
        std::lock_guard<std::mutex> lock(pipelineMutex_);
        pipeline_.reset();
    }
    ChannelsManager::Hooks hooks;
    hooks.eventQueued = [this] { PostTask([this] { SendDetectorSignals(); }); };
    hooks.chooseSlot = [this](const std::function<void(STORAGE_SLOT_ID_LIST)>& send) {
        return moves_->Place([this] { return Storage().RefreshSpaces(); }, send);
    };
    hooks.storage = storage_;
    auto fresh = std::make_shared<MediaPipeline>(static_cast<PipelineListener*>(this), std::move(hooks));
    {
        std::lock_guard<std::mutex> lock(pipelineMutex_);
        pipeline_ = fresh;
    }
    if (!fresh->Play()) return false;
    for (const IdType id : RecordChannelIds()) {
        try {
            StartOneChannel(fresh->Channels(), id);
        } catch (...) {
            ExceptionHandler(true);
            RetryLater(fresh->Channels(), id);
        }
    }
    return true;
}

bool GstreamerModule::ResetChannel(IdType recordChannelId) {
    ChannelsManager& channels = Channels();
    if (retries_) retries_->Forget(recordChannelId);
    channels.StopChannel(recordChannelId);
    try {
        StartOneChannel(channels, recordChannelId);
    } catch (...) {
        RetryLater(channels, recordChannelId);
        throw;
    }
    return true;
}

void GstreamerModule::StartOneChannel(ChannelsManager& channels, IdType recordChannelId) {
    ApplyStaticSettings(recordChannelId);
    channels.AddChannel(recordChannelId);
    // The slot is chosen now, so the choices made while the channel was
    // down are not lost.
    channels.StartChannel(recordChannelId);
}

void GstreamerModule::RetryLater(ChannelsManager& channels, IdType recordChannelId) {
    if (!retries_ || !channels.HasChannel(recordChannelId)) return;
    const std::chrono::milliseconds pause = retries_->Failed(recordChannelId);
    LogEvent(LOG_WARNING, SOURCE_GSTREAMER, GST_CREATE,
             "record channel " + std::to_string(recordChannelId) + " did not start; next try in " +
                 std::to_string(pause.count()) + " ms");
}

void GstreamerModule::RetryChannel(IdType recordChannelId) {
    // A rebuild or a stop since the pause ended has taken the channel over.
    const std::shared_ptr<MediaPipeline> pipeline = CurrentPipeline();
    if (!pipeline || !retries_->Handed(recordChannelId)) return;
    ChannelsManager& channels = pipeline->Channels();
    try {
        StartOneChannel(channels, recordChannelId);
    } catch (...) {
        ExceptionHandler(true);
        RetryLater(channels, recordChannelId);
        return;
    }
    retries_->Forget(recordChannelId);
    LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, OK, "record channel " + std::to_string(recordChannelId) + " started");
}

bool GstreamerModule::ResetAudioId(IdType audioSourceId) {
    return ResetChannel(ChannelUsingSource(kAudioSourceId, audioSourceId));
}

bool GstreamerModule::ResetVideoId(IdType videoSourceId) {
    return ResetChannel(ChannelUsingSource(kVideoSourceId, videoSourceId));
}

void GstreamerModule::StopAllChannels() {
    if (retries_) retries_->Clear();
    // The channels the pipeline holds, not config.db's list: a stop closes
    // their chunks whatever another program does with config.db.
    ChannelsManager& channels = Channels();
    for (const IdType id : channels.ChannelIds()) {
        try {
            channels.StopChannel(id);
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

void GstreamerModule::SendDetectorSignals() {
    AssertOnLoopThread();
    const std::shared_ptr<MediaPipeline> pipeline = CurrentPipeline();
    if (!pipeline) return;
    for (ChannelEvent event = pipeline->Channels().GetEvent(); event.recordChannelId != -1;
         event = pipeline->Channels().GetEvent()) {
        const auto member = DetectorEventNames.find(event.code);
        if (member == DetectorEventNames.end()) continue;
        EmitSignal(kGstreamerInterface, member->second, MapVariant{{kRecordChannelId, event.recordChannelId}});
    }
}

void GstreamerModule::Answer(DeferredReply reply, std::function<Variant()> operation) {
    Answer(worker_.get(), std::move(reply), std::move(operation));
}

void GstreamerModule::Answer(MediaWorker* worker, DeferredReply reply, std::function<Variant()> operation) {
    const bool queued = worker != nullptr && worker->Post([reply, operation = std::move(operation)] {
        Variant body;
        try {
            body = operation();
        } catch (...) {
            body = std::get<1>(ExceptionHandler(true));
        }
        reply.Send(body);
    });
    if (!queued) reply.Send(ErrorDetails(UNKNOWN, "stopping"));
}

void GstreamerModule::OnPipelineError() {
    failed_ = true;
    Stop();
}

void GstreamerModule::OnElementMessage(long long channelId, const std::string& structureText) {
    messages_.Push(channelId, structureText);
}

void GstreamerModule::DeliverElementMessage(long long channelId, const std::string& structureText) {
    const std::shared_ptr<MediaPipeline> pipeline = CurrentPipeline();
    if (!pipeline || !pipeline->Channels().HasChannel(channelId)) {
        LogEvent(LOG_WARNING, SOURCE_GSTREAMER, UNKNOWN,
                 "element message of unknown channel " + std::to_string(channelId) + " dropped: " + structureText);
        return;
    }
    pipeline->Channels().PushMessage(channelId, structureText);
}

ChannelsManager& GstreamerModule::ChannelsWith(IdType id) {
    ChannelsManager& channels = Channels();
    if (!channels.HasChannel(id)) ThrowError(SOURCE_GSTREAMER, ErrorDetails(ARGUMENT, kRecordChannelId), WHERE);
    return channels;
}

namespace {

STORAGE_SLOT_ID_LIST SlotId(int slot) { return static_cast<STORAGE_SLOT_ID_LIST>(slot); }

}  // namespace

void GstreamerModule::ChangeStorage(int slot) {
    if (const std::shared_ptr<MediaPipeline> pipeline = CurrentPipeline()) pipeline->Channels().ChangeStorage(SlotId(slot));
}

void GstreamerModule::ChangeStorageIf(int oldSlot, int newSlot) {
    if (const std::shared_ptr<MediaPipeline> pipeline = CurrentPipeline()) {
        pipeline->Channels().ChangeStorageIf(SlotId(oldSlot), SlotId(newSlot));
    }
}

void GstreamerModule::UpdateChannel(IdType recordChannelId) { ChannelsWith(recordChannelId).UpdateChannel(recordChannelId); }

// The detectors run in the channels the source feeds, found by each
// channel's own source id.
void GstreamerModule::UpdateAcousto(IdType audioSourceId) {
    for (const IdType channel : RecordChannelIds({WhereEqual(kAudioSourceId, audioSourceId)})) {
        ChannelsWith(channel).UpdateAcousto(channel);
    }
    SetDynamicAudioConfiguration(audioSourceId);
}

void GstreamerModule::UpdateMotion(IdType videoSourceId) {
    for (const IdType channel : RecordChannelIds({WhereEqual(kVideoSourceId, videoSourceId)})) {
        ChannelsWith(channel).UpdateMotion(channel);
    }
    SetDynamicVideoConfiguration(videoSourceId);
}

void GstreamerModule::StartRecord(IdType recordChannelId) { ChannelsWith(recordChannelId).StartRecord(recordChannelId); }

std::string GstreamerModule::StartStream(IdType recordChannelId) {
    try {
        return ChannelsWith(recordChannelId).StartStream(recordChannelId);
    } catch (...) {
        ExceptionHandler(true);
        return "";
    }
}

void GstreamerModule::StopStream(IdType recordChannelId) { ChannelsWith(recordChannelId).StopStream(recordChannelId); }

Variant GstreamerModule::GetLevels(IdType recordChannelId) {
    return ChannelsWith(recordChannelId).GetLevels(recordChannelId);
}

Variant GstreamerModule::GetSessions(IdType recordChannelId) {
    return ChannelsWith(recordChannelId).GetSessions(recordChannelId);
}

}  // namespace vorn
