/*
 * Builds and runs one record channel. Init reads which video and audio sources are enabled and
 * makes the channel's bin with the segmentation recorder, the synchronization element and the
 * branches. It then plays the bin, waits for each recorder pad to see a stream start, and fixes
 * the chunk profile. Start, update and stop calls turn recording on and off by sending events to
 * the branches' buffer elements. The recorder's messages come back through ProcessingCommand,
 * which hands chunks to the storage manager, queues detector events and tracks sessions. mutex_
 * guards the channel's state and elements, profileMutex_ guards only what chunk creation reads,
 * and stopMutex_ keeps Init and StopChannel apart.
 */
#include "media/channels/channel.h"

#include <syslog.h>

#include <ctime>
#include <future>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "media/channels/channel_events.h"
#include "media/storage/storage_manager.h"

namespace vorn {
namespace {

// How long Init waits for each recorder pad's first stream start before it treats the build as
// failed.
constexpr auto kStreamStartWait = std::chrono::seconds(10);
// Polls of the storage manager: for the first chunk of a start, for the last
// one of a stop (per slot).
constexpr int kChunkOpenedPolls = 20;
// These are poll counts handed to the storage manager; how long one poll lasts is decided there.
constexpr int kChunkClosedPolls = 600;

// The recorder's pads take note of their first stream start.
constexpr auto kStreamStartMask = static_cast<GstPadProbeType>(
    GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);

// Each call opens a locked handle on the configuration database and asks for at most one row
// matching the id.
Variant ReadRow(const std::string& table, const std::string& idColumn, IdType id,
                const std::vector<std::string>& columns) {
    return MakeLockDatabase(kConfigDatabasePath)
        ->GetCommand(table, columns, {WhereEqual(idColumn, id)}, 1, kDatabaseTimeout);
}

void UpdateRow(const std::string& table, IdType id, const MapVariant& values) {
    MakeLockDatabase(kConfigDatabasePath)->SetCommand(table, std::to_string(id), values, kDatabaseTimeout);
}

// The channel's "record_channel_time_start" (0: not recording); a failed
// write is logged and changes nothing else.
void WriteStartTime(IdType id, long long startTime) {
    try {
        UpdateRow(kRecordChannelList, id, {{kRecordChannelTimeStart, startTime}});
    } catch (...) {
        ExceptionHandler(true);
    }
}

// Clamps only from above: 3000000000 becomes 2147483647.
int ClampToInt(long long value) { return static_cast<int>(std::min<long long>(value, INT32_MAX)); }

// A detector's element message and its event code.
const std::map<std::string, int>& DetectorCodes() {
    // Built on first use by inverting DetectorEventNames from code→name into name→code. If a name
    // occurs twice, the first code is kept, because emplace does not overwrite.
    static const std::map<std::string, int> codes = [] {
        std::map<std::string, int> byName;
        for (const auto& [code, name] : DetectorEventNames) byName.emplace(name, code);
        return byName;
    }();
    return codes;
}

}  // namespace

void ChannelEventQueue::SetListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

// The listener is copied under the lock and called after the lock is released, so a listener that
// calls Pop or SetListener does not deadlock on mutex_.
void ChannelEventQueue::Push(const ChannelEvent& event) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        listener = listener_;
    }
    if (listener) listener();
}

// Events come out in the order they were pushed. On an empty queue, Pop returns false and leaves
// `event` untouched.
bool ChannelEventQueue::Pop(ChannelEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty()) return false;
    event = events_.front();
    events_.pop_front();
    return true;
}

// -1 means no source. A video source with video_enable 0 is dropped altogether. An audio source
// with audio_enable 0 keeps its id, so its branch is still built, but only as a capture.
ChannelKernel::ChannelKernel(IdType channelId) : id(channelId) {
    const Variant row = ReadRow(kRecordChannelList, kRecordChannelId, id, {kVideoSourceId, kAudioSourceId});
    videoSourceId = GetInt64Field(kVideoSourceId, row, -1, 1, WHERE);
    audioSourceId = GetInt64Field(kAudioSourceId, row, -1, 1, WHERE);
    if (videoSourceId != -1) {
        const Variant video = ReadRow(kVideoSourceList, kVideoSourceId, videoSourceId, {kVideoEnable});
        if (GetInt64Field(kVideoEnable, video, 0, 1, WHERE) == 0) videoSourceId = -1;
    }
    if (audioSourceId != -1) {
        const Variant audio = ReadRow(kAudioSourceList, kAudioSourceId, audioSourceId, {kAudioEnable});
        audioEnable = GetInt64Field(kAudioEnable, audio, 0, 1, WHERE) == 1;
    }
}

ChannelParameters::ChannelParameters(IdType id, bool recordingNow) : recording(recordingNow) {
    const Variant row = ReadRow(kRecordChannelList, kRecordChannelId, id, {kMaxDuration, kRecordImportance});
    maxDuration = ClampToInt(GetInt64Field(kMaxDuration, row, 0, INT64_MAX, WHERE));
    recordImportance = ClampToInt(GetInt64Field(kRecordImportance, row, 0, INT64_MAX, WHERE));
}

// Recording is wanted when any of the three states equals 2, or when record_enable is 1.
bool RecordRuleHolds(const Variant& row) {
    constexpr long long kActive = 2;
    return GetInt64Field(kRecordTimerState, row, 0, INT64_MAX, WHERE) == kActive ||
           GetInt64Field(kRecordAudioActivityDetectorState, row, 0, INT64_MAX, WHERE) == kActive ||
           GetInt64Field(kRecordVideoActivityDetectorState, row, 0, INT64_MAX, WHERE) == kActive ||
           GetInt64Field(kRecordEnable, row, 0, 1, WHERE) == 1;
}

// Starting a session name that already exists overwrites its timestamps.
void SessionTable::Start(const std::string& session, long long videoTimestamp, long long audioTimestamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[session] = {videoTimestamp, audioTimestamp};
}

void SessionTable::Stop(const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session);
}

// The sessions are copied under the lock, and the returned variant is built after the lock is
// released.
Variant SessionTable::Report() const {
    VectorVariant list;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [session, stamps] : sessions_) {
            list.push_back(MapVariant{{kRecordChannelSession, session},
                                      {kRecordChannelTimeVideo, stamps.first},
                                      {kRecordChannelTimeAudio, stamps.second}});
        }
    }
    return MapVariant{{kRecordChannelSessions, list}};
}

// Construction already reads the configuration database through the kernel and the parameters;
// Init reads both again.
Channel::Channel(IdType id, std::shared_ptr<StorageManager> storage)
    : id_(id), storage_(std::move(storage)), kernel_(id), parameters_(id, false) {}

Channel::~Channel() { StopChannel(); }

void Channel::Init(GstreamerElement* pipeline, GstreamerElement* recordEncoder, GstreamerElement* streamEncoder,
                   GstreamerElement* capture) {
    // A stop under way ends first: then the channel is built again.
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    // Calling Init again on a built channel does nothing. The handles passed in are stored before
    // the source check, so a channel without sources keeps them but stays unbuilt.
    if (initialized_) return;
    pipeline_ = pipeline;
    recordEncoder_ = recordEncoder;
    streamEncoder_ = streamEncoder;
    capture_ = capture;
    kernel_ = ChannelKernel(id_);
    parameters_ = ChannelParameters(id_, false);
    // With neither source, initialized_ stays false, so Running() is false and every later call
    // returns early.
    if (kernel_.videoSourceId == -1 && kernel_.audioSourceId == -1) return;

    // The probes point at these promises: they outlive every pad that has one.
    std::vector<std::unique_ptr<std::promise<void>>> started;
    try {
        // The bin is handed the shared encoders and the capture element; resetting bin_ in
        // TakeDown gives them back.
        bin_ = std::make_unique<BinElement>(MakeChannelElementName(kBin, id_), pipeline_->GetElement(),
                                            std::vector<GstreamerElement*>{recordEncoder_, streamEncoder_, capture_});
        recorder_ = std::make_unique<GstreamerElement>(
            "segmentation name=" + MakeChannelElementName(kSegmentation, id_), bin_->GetElement());
        synchronizer_ = std::make_unique<GstreamerElement>(
            "synchronization name=" + MakeChannelElementName(kSynchronization, id_), bin_->GetElement());
        // A disabled audio source still gets a capture-only branch in idleAudio_. That branch adds
        // no profile keys, no chunk file and no levels.
        if (kernel_.audioSourceId != -1) {
            auto source = std::make_unique<AudioChannelSource>(bin_.get(), synchronizer_.get(), recorder_.get(),
                                                               kernel_.audioSourceId, kernel_.audioEnable, id_);
            (kernel_.audioEnable ? audio_ : idleAudio_) = std::move(source);
        }
        if (kernel_.videoSourceId != -1) {
            video_ = std::make_unique<VideoChannelSource>(bin_.get(), recordEncoder_, capture_, synchronizer_.get(),
                                                          recorder_.get(), kernel_.videoSourceId, id_);
        }

        // Each recorder pad gets its own promise for the probe to fulfil; the promises live in
        // `started` until Init returns.
        const std::vector<std::string> recorderPads = recorder_->GetPadNames();
        for (const std::string& name : recorderPads) {
            started.push_back(std::make_unique<std::promise<void>>());
            recorder_->FindPad(name)->AddProbe(kStreamStartMask, StreamStartProbe, started.back().get());
        }
        if (!bin_->SetState(GST_STATE_PLAYING)) {
            ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_SET_STATE, "GST_STATE_PLAYING"), WHERE);
        }
        // The deadline is taken anew for each pad, so with three pads the worst-case wait is 30 s.
        for (const auto& promise : started) {
            if (promise->get_future().wait_until(std::chrono::system_clock::now() + kStreamStartWait) !=
                std::future_status::ready) {
                ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_CREATE, "start channel"), WHERE);
            }
        }
        // The probes are removed only on success. On failure, TakeDown destroys the pads before
        // `started` goes out of scope, so no probe is left pointing at a freed promise.
        for (const std::string& name : recorderPads) recorder_->FindPad(name)->RemoveProbe();
    } catch (...) {
        // Whatever was built is destroyed and the error is rethrown; initialized_ stays false, so
        // Init can be tried again.
        TakeDown();
        throw;
    }

    // What every chunk of this build tells the storage manager besides the
    // recorder's own keys.
    MapVariant profile;
    // The profile is fixed here for the life of this build. Configuration changes reach it only
    // through a stop and a new Init.
    if (video_) {
        profile.emplace(kVideoFormatId, static_cast<long long>(video_->FormatId()));
        profile.emplace(kVideoSourceId, static_cast<long long>(kernel_.videoSourceId));
        profile.emplace(kVideoFramerate, static_cast<long long>(video_->Framerate()));
        profile.emplace(kVideoCodec, video_->Codec());
        profile.emplace(kVideoBitrate, static_cast<long long>(video_->Bitrate()));
        profile.emplace(kVideoGrayscale, 0LL);
        profile.emplace(kVideoDeinterlace, 0LL);
    }
    if (audio_) {
        profile.emplace(kAudioSourceId, static_cast<long long>(kernel_.audioSourceId));
        profile.emplace(kAudioSamplerate, static_cast<long long>(audio_->Samplerate()));
        profile.emplace(kAudioCodec, audio_->Codec());
        profile.emplace(kAudioChannelCount, static_cast<long long>(audio_->ChannelCount()));
    }
    {
        // Importance is stored next to the profile because OnChunkCreate reads both under
        // profileMutex_ alone.
        std::lock_guard<std::mutex> profileLock(profileMutex_);
        profile_ = std::move(profile);
        importance_ = parameters_.recordImportance;
    }
    initialized_ = true;
}

// Returns false when the channel is not built or is stopping. Detector settings go to every
// existing branch before recording is decided. A channel without either branch reports success and
// leaves recording alone.
bool Channel::StartChannel(STORAGE_SLOT_ID_LIST slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Running()) return false;
    if (audio_) SendAcoustoMessage();
    if (video_) SendMotionMessage();
    if (!audio_ && !video_) return true;
    const bool record = RecordRuleHolds(
        ReadRow(kRecordChannelList, kRecordChannelId, id_,
                {kRecordTimerState, kRecordAudioActivityDetectorState, kRecordVideoActivityDetectorState, kRecordEnable}));
    const bool result = SetRecordState(record);
    // The wait for the first chunk happens only when recording is wanted and a slot is named. It
    // expects FilesPerChunk() files; with video and audio that is 3.
    if (record && slot != STORAGE_SLOT_NONE && storage_) {
        storage_->WaitChunkOpened(slot, id_, FilesPerChunk(), kChunkOpenedPolls);
    }
    return result;
}

// Only a real change sends an event, so a call while recording is already on keeps the original
// start time. The return value is always true.
bool Channel::SetRecordState(bool on) {
    if (on && !parameters_.recording) {
        // The recorder is told first: a configuration database busy past its
        // limit costs the row, never the recording.
        const auto started = static_cast<long long>(time(nullptr));
        SendRecorderEvent(RecordStateEvent(true, parameters_.maxDuration).get());
        parameters_.recording = true;
        WriteStartTime(id_, started);
    } else if (!on && parameters_.recording) {
        // The same way round: the chunks close whatever the row meets.
        SendRecorderEvent(RecordStateEvent(false, 0).get());
        parameters_.recording = false;
        WriteStartTime(id_, 0);
    }
    return true;
}

// Re-reads the kernel and parameters but keeps the current recording flag, so SetRecordState acts
// only when the rule's outcome differs from the present state.
bool Channel::UpdateChannel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Running()) return false;
    kernel_ = ChannelKernel(id_);
    parameters_ = ChannelParameters(id_, parameters_.recording);
    {
        std::lock_guard<std::mutex> profileLock(profileMutex_);
        importance_ = parameters_.recordImportance;
    }
    const bool record = RecordRuleHolds(
        ReadRow(kRecordChannelList, kRecordChannelId, id_,
                {kRecordTimerState, kRecordAudioActivityDetectorState, kRecordVideoActivityDetectorState, kRecordEnable}));
    return SetRecordState(record);
}

bool Channel::StartRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Running()) return false;
    return SetRecordState(true);
}

void Channel::StopChannel() {
    // One stop at a time; a second caller returns once the channel is down.
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) return;
        try {
            // Recording is switched off first, so the recorder begins closing its chunks. A
            // failure is logged and the stop goes on.
            SetRecordState(false);
        } catch (...) {
            ExceptionHandler(true);
        }
        // stopping_ makes Running() false, so start, update and record calls made during the wait
        // return false. ChangeStorage checks only initialized_, so it still works during the wait.
        stopping_ = true;
    }
    // The last chunks may take long to close. The wait runs without the
    // channel's mutex, so that storage events still reach the recorder (a slot
    // switch lets it close a chunk on a slot that goes), while nothing
    // switches recording on again.
    if (storage_) {
        for (const StorageSlotInfo& slot : StorageSlotTable) {
            try {
                // Each slot gets up to kChunkClosedPolls polls. A failure on one slot is logged
                // and the remaining slots are still waited for.
                storage_->WaitChunkClosed(static_cast<STORAGE_SLOT_ID_LIST>(slot.id), id_, kChunkClosedPolls);
            } catch (...) {
                ExceptionHandler(true);
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    streamer_.reset();
    TakeDown();
    initialized_ = false;
    stopping_ = false;
}

// Destruction runs in dependency order. The streamer holds pointers to the branches, and the
// branches hold pads owned by the recorder and synchronizer wrappers, so those go before their
// owners, and the bin goes last.
void Channel::TakeDown() {
    {
        std::lock_guard<std::mutex> profileLock(profileMutex_);
        profile_.clear();
    }
    streamer_.reset();
    video_.reset();
    idleAudio_.reset();
    audio_.reset();
    recorder_.reset();
    synchronizer_.reset();
    // Gives the shared elements back to the pipeline, closed by the branches.
    bin_.reset();
}

// Returns an empty string when the channel is not running, when stream_enable is 0, or when
// neither branch exists. Any running streamer is replaced. On success stream_enable is set to 1
// and the URL is read back. On failure it is set to 2, a failed write of that is logged, and the
// original error is rethrown.
std::string Channel::StartStream() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Running()) return "";
    const Variant row = ReadRow(kStreamList, kRecordChannelId, id_, {kStreamEnable});
    if (GetInt64Field(kStreamEnable, row, 0, INT64_MAX, WHERE) == 0 || (!video_ && !audio_)) return "";
    streamer_.reset();
    try {
        streamer_ = std::make_unique<Streamer>(bin_.get(), streamEncoder_, video_.get(), audio_.get(), id_,
                                               streamLimits_);
        UpdateRow(kStreamList, id_, {{kStreamEnable, 1LL}});
    } catch (...) {
        streamer_.reset();
        try {
            UpdateRow(kStreamList, id_, {{kStreamEnable, 2LL}});
        } catch (...) {
            ExceptionHandler(true);
        }
        throw;
    }
    return GetStringField(kStreamUrl, ReadRow(kStreamList, kRecordChannelId, id_, {kStreamUrl}), WHERE);
}

void Channel::StopStream() {
    // A stop never overlaps a start of the same stream.
    std::lock_guard<std::mutex> lock(mutex_);
    streamer_.reset();
}

// Works during a stop, while stopping_ is set, because closing chunks may need a slot switch.
bool Channel::ChangeStorage(STORAGE_SLOT_ID_LIST slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_ && SendStorageChange(slot);
}

bool Channel::ChangeStorageIf(STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to) {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_ && SendStorageChangeIf(from, to);
}

bool Channel::SendStorageChange(STORAGE_SLOT_ID_LIST slot) {
    SendRecorderEvent(StorageChangeEvent(slot).get());
    return true;
}

bool Channel::SendStorageChangeIf(STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to) {
    SendRecorderEvent(StorageChangeIfEvent(from, to).get());
    return true;
}

// Without a bin (never built, or already taken down) nothing is sent. Otherwise the event goes by
// name to the video and audio buffer elements.
void Channel::SendRecorderEvent(const GstStructure* structure) {
    if (!bin_) return;
    SendToElements(bin_->GetElement(), {MakeChannelElementName(kVideoBuf, id_), MakeChannelElementName(kAudioBuf, id_)},
                   structure);
}

bool Channel::UpdateAcousto() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Running()) return false;
    kernel_ = ChannelKernel(id_);
    parameters_ = ChannelParameters(id_, parameters_.recording);
    return SendAcoustoMessage();
}

bool Channel::UpdateMotion() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Running()) return false;
    kernel_ = ChannelKernel(id_);
    parameters_ = ChannelParameters(id_, parameters_.recording);
    return SendMotionMessage();
}

// bin_ is used without a check, because callers reach this only while Running() holds.
bool Channel::SendAcoustoMessage() {
    const StructurePtr event = AcoustoEvent(ReadAcoustoSettings(kernel_.audioSourceId));
    SendToElements(bin_->GetElement(), {MakeChannelElementName(kAcousto, id_)}, event.get());
    return true;
}

bool Channel::SendMotionMessage() {
    // Without video, the motion settings are read with format id -1.
    const int formatId = video_ ? video_->FormatId() : -1;
    const StructurePtr event = MotionEvent(ReadMotionSettings(kernel_.videoSourceId, formatId));
    SendToElements(bin_->GetElement(), {MakeChannelElementName(kMotion, id_)}, event.get());
    return true;
}

// For example, video with audio gives 3 files per chunk, and audio alone gives 1.
int Channel::FilesPerChunk() const {
    // A video file with its index, an audio file.
    return (video_ ? 2 : 0) + (audio_ ? 1 : 0);
}

// Handles the recorder's messages. Any exception is logged and swallowed, so a bad message never
// reaches the caller. An "error" act is logged at LOG_ERR and goes no further. Every other act is
// logged at notice first, and unknown acts end there.
void Channel::ProcessingCommand(const Variant& message) {
    try {
        const std::string act = GetStringField("act", message, WHERE);
        if (act == "error") {
            LogEvent(LOG_ERR, SOURCE_GSTREAMER, UNKNOWN, VariantToText(message));
            return;
        }
        LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, OK, VariantToText(message));
        if (act == "create") {
            OnChunkCreate(message);
        } else if (act == "close") {
            OnChunkClose(message);
        } else if (act == "medium_full") {
            if (storage_) storage_->CommandMediumFull(message);
        } else if (const auto detector = DetectorCodes().find(act); detector != DetectorCodes().end()) {
            events_.Push({id_, detector->second});
        } else if (act == "start_session") {
            const std::string session = GetStringField(kSession, message, WHERE);
            const long long video = GetInt64Field("video_timestamp", message, 0, INT64_MAX, WHERE);
            const long long audio = GetInt64Field("audio_timestamp", message, 0, INT64_MAX, WHERE);
            sessions_.Start(session, video, audio);
        } else if (act == "stop_session") {
            sessions_.Stop(GetStringField(kSession, message, WHERE));
        }
    } catch (...) {
        ExceptionHandler(true);
    }
}

void Channel::OnChunkCreate(const Variant& message) {
    // The recorder's message is copied, and profile keys are added only where absent. Only
    // profileMutex_ is taken, so this does not depend on mutex_.
    MapVariant chunk = message.get<MapVariant>();
    int importance = 0;
    {
        std::lock_guard<std::mutex> profileLock(profileMutex_);
        for (const auto& [key, value] : profile_) chunk.emplace(key, value);  // the recorder's keys win
        importance = importance_;
    }
    if (!storage_) {
        LogEvent(LOG_WARNING, SOURCE_GSTREAMER, UNKNOWN, "no storage for the chunk of channel " + std::to_string(id_));
        return;
    }
    storage_->CommandCreate(Variant(std::move(chunk)), id_, importance);
}

void Channel::OnChunkClose(const Variant& message) {
    if (!storage_) return;
    // The channel id is narrowed to int for the storage manager's call.
    storage_->CommandClose(message, static_cast<int>(id_));
}

// Returns an empty map when the channel is not built. Each key holds a list parallel by index with
// its time list. Decibel levels are truncated toward zero by the cast, so -23.7 becomes -23.
Variant Channel::GetLevels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    MapVariant levels;
    if (!initialized_) return levels;
    if (audio_) {
        VectorVariant raw, db, times;
        for (const AudioLevelSample& sample : audio_->LevelHistory()) {
            raw.emplace_back(static_cast<long long>(sample.levelRaw));
            db.emplace_back(static_cast<long long>(sample.levelDb));
            times.emplace_back(static_cast<long long>(sample.pts));
        }
        levels.emplace(kRecordChannelAudioLevel, std::move(raw));
        levels.emplace(kRecordChannelAcoustoLevel, std::move(db));
        levels.emplace(kRecordChannelTimeAudioLevel, std::move(times));
    }
    if (video_) {
        VectorVariant motion, times;
        for (const VideoLevelSample& sample : video_->LevelHistory()) {
            motion.emplace_back(static_cast<long long>(sample.level));
            times.emplace_back(static_cast<long long>(sample.pts));
        }
        levels.emplace(kRecordChannelMotionLevel, std::move(motion));
        levels.emplace(kRecordChannelTimeVideoLevel, std::move(times));
    }
    return levels;
}

// Callers hold mutex_.
bool Channel::Running() const { return initialized_ && !stopping_; }

bool Channel::IsBuilt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

bool Channel::IsRecording() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parameters_.recording;
}

bool Channel::IsStreaming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streamer_ != nullptr;
}

void Channel::SetStreamLimits(Streamer::Limits limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    streamLimits_ = limits;
}

// Only enabled branches count; a capture-only audio branch in idleAudio_ has no recorder queue.
std::uint64_t Channel::RecordQueueDrops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (video_ ? video_->QueueDropCount() : 0) + (audio_ ? audio_->QueueDropCount() : 0);
}

const VideoChannelSource* Channel::Video() const { return video_.get(); }
const AudioChannelSource* Channel::Audio() const { return audio_.get(); }
const AudioChannelSource* Channel::IdleAudio() const { return idleAudio_.get(); }

}  // namespace vorn
