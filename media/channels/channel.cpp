#include "media/channels/channel.h"

#include <chrono>
#include <future>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"

namespace vorn {
namespace {

constexpr auto kStreamStartWait = std::chrono::seconds(10);

// The recorder's pads take note of their first stream start.
constexpr auto kStreamStartMask = static_cast<GstPadProbeType>(
    GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);

Variant ReadRow(const std::string& table, const std::string& idColumn, IdType id,
                const std::vector<std::string>& columns) {
    return MakeLockDatabase(kConfigDatabasePath)
        ->GetCommand(table, columns, {WhereEqual(idColumn, id)}, 1, kDatabaseTimeout);
}

}  // namespace

void ChannelEventQueue::SetListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

void ChannelEventQueue::Push(const ChannelEvent& event) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        listener = listener_;
    }
    if (listener) listener();
}

bool ChannelEventQueue::Pop(ChannelEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty()) return false;
    event = events_.front();
    events_.pop_front();
    return true;
}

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

Channel::Channel(IdType id) : id_(id), kernel_(id) {}

Channel::~Channel() { StopChannel(); }

void Channel::Init(GstreamerElement* pipeline, GstreamerElement* recordEncoder, GstreamerElement* streamEncoder,
                   GstreamerElement* capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) return;
    pipeline_ = pipeline;
    recordEncoder_ = recordEncoder;
    streamEncoder_ = streamEncoder;
    capture_ = capture;
    kernel_ = ChannelKernel(id_);
    if (kernel_.videoSourceId == -1 && kernel_.audioSourceId == -1) return;

    // The probes point at these promises: they outlive every pad that has one.
    std::vector<std::unique_ptr<std::promise<void>>> started;
    try {
        bin_ = std::make_unique<BinElement>(MakeChannelElementName(kBin, id_), pipeline_->GetElement(),
                                            std::vector<GstreamerElement*>{recordEncoder_, streamEncoder_, capture_});
        recorder_ = std::make_unique<GstreamerElement>(
            "segmentation name=" + MakeChannelElementName(kSegmentation, id_), bin_->GetElement());
        synchronizer_ = std::make_unique<GstreamerElement>(
            "synchronization name=" + MakeChannelElementName(kSynchronization, id_), bin_->GetElement());
        if (kernel_.audioSourceId != -1) {
            auto source = std::make_unique<AudioChannelSource>(bin_.get(), synchronizer_.get(), recorder_.get(),
                                                               kernel_.audioSourceId, kernel_.audioEnable, id_);
            (kernel_.audioEnable ? audio_ : idleAudio_) = std::move(source);
        }
        if (kernel_.videoSourceId != -1) {
            video_ = std::make_unique<VideoChannelSource>(bin_.get(), recordEncoder_, capture_, synchronizer_.get(),
                                                          recorder_.get(), kernel_.videoSourceId, id_);
        }

        const std::vector<std::string> recorderPads = recorder_->GetPadNames();
        for (const std::string& name : recorderPads) {
            started.push_back(std::make_unique<std::promise<void>>());
            recorder_->FindPad(name)->AddProbe(kStreamStartMask, StreamStartProbe, started.back().get());
        }
        if (!bin_->SetState(GST_STATE_PLAYING)) {
            ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_SET_STATE, "GST_STATE_PLAYING"), WHERE);
        }
        for (const auto& promise : started) {
            if (promise->get_future().wait_until(std::chrono::system_clock::now() + kStreamStartWait) !=
                std::future_status::ready) {
                ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_CREATE, "start channel"), WHERE);
            }
        }
        for (const std::string& name : recorderPads) recorder_->FindPad(name)->RemoveProbe();
    } catch (...) {
        TakeDown();
        throw;
    }
    initialized_ = true;
}

bool Channel::StartChannel(int) {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

void Channel::StopChannel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return;
    TakeDown();
    initialized_ = false;
}

void Channel::TakeDown() {
    video_.reset();
    idleAudio_.reset();
    audio_.reset();
    recorder_.reset();
    synchronizer_.reset();
    // Gives the shared elements back to the pipeline, closed by the branches.
    bin_.reset();
}

void Channel::ProcessingCommand(const Variant&) {}

bool Channel::IsBuilt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

const VideoChannelSource* Channel::Video() const { return video_.get(); }
const AudioChannelSource* Channel::Audio() const { return audio_.get(); }
const AudioChannelSource* Channel::IdleAudio() const { return idleAudio_.get(); }

}  // namespace vorn
