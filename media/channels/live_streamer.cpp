/*
 * Builds and takes down the live RTSP stream of one channel inside the channel's bin.
 * StreamerParameters reads the channel's stream_list row. The Streamer constructor makes the sink
 * and the synchroniser, writes the URL, then adds the audio branch and then the video branch. Each
 * branch is linked and set playing from the sink backwards, joined to its source's tee on src_1
 * last, and waited on until a stream start reaches its output queue; any failure runs Dismantle
 * and rethrows. The destructor clears the URL, blocks the tee pads, pushes an EOS through each
 * branch and waits for it at the sink before Dismantle takes everything apart.
 */
#include "media/channels/live_streamer.h"

#include <syslog.h>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "media/channels/channels_manager.h"

namespace vorn {
namespace {

// The output queues hold at most 2 s or 2 MiB and drop their oldest data when
// the RTSP side does not keep up. The input queues decouple the tees; they
// hold frames of the capture's pool, which the recording needs too, so they
// keep only a few and drop their oldest when the stream falls behind: the
// stream may lose its own frames, never the recording's.
constexpr long long kOutputQueueTime = 2000000000;
constexpr long long kOutputQueueBytes = 2097152;
constexpr int kVideoInputFrames = 2;
constexpr long long kAudioInputTime = 500000000;
// In these queue strings a limit of 0 means unbounded and leaky=2 drops the oldest data. So the
// video input queue is bounded only by its 2 buffers, the audio one by 500000000 ns = 0.5 s, and
// the output queues by 2000000000 ns = 2 s or 2097152 bytes = 2 MiB. Each string ends in "name="
// so the element's name is appended.
const std::string kVideoInputQueue = "queue flush-on-eos=true max-size-buffers=" + std::to_string(kVideoInputFrames) +
                                     " max-size-time=0 max-size-bytes=0 leaky=2 name=";
const std::string kAudioInputQueue = "queue flush-on-eos=true max-size-buffers=0 max-size-time=" +
                                     std::to_string(kAudioInputTime) + " max-size-bytes=0 leaky=2 name=";
const std::string kOutputQueue = "queue flush-on-eos=true max-size-buffers=0 max-size-time=" +
                                 std::to_string(kOutputQueueTime) +
                                 " max-size-bytes=" + std::to_string(kOutputQueueBytes) + " leaky=2 name=";

// Declared noreturn so it can end a failing branch where a return would otherwise be needed; every
// error raised in this file carries the GStreamer source.
[[noreturn]] void Fail(long long code, const std::string& message, const std::string& where) {
    ThrowError(SOURCE_GSTREAMER, ErrorDetails(code, message), where);
}

// Writes only the "stream_url" field of the stream_list row keyed by the channel id, under the
// configuration database lock; a database error propagates to the caller.
void SetStreamUrl(IdType id, const std::string& url) {
    MakeLockDatabase(kConfigDatabasePath)
        ->SetCommand(kStreamList, std::to_string(id), MapVariant{{kStreamUrl, url}}, kDatabaseTimeout);
}

// Links named pads; a request pad must already have been requested under that name, which is why
// each branch requests its pads before linking them.
bool Link(GstreamerElement* from, const char* fromPad, GstreamerElement* to, const char* toPad) {
    return gst_element_link_pads(from->GetElement(), fromPad, to->GetElement(), toPad);
}

}  // namespace

StreamerParameters::StreamerParameters(IdType channelId) : id(channelId) {
    // One row whose record_channel_id is the channel id; the range checks below refuse, e.g., a
    // port of 80 or a bitrate of 50000.
    const Variant row = MakeLockDatabase(kConfigDatabasePath)
                            ->GetCommand(kStreamList, {kStreamBitrate, kStreamFramerate, kStreamPort, kStreamType},
                                         {WhereEqual(kRecordChannelId, id)}, 1, kDatabaseTimeout);
    type = GetStringField(kStreamType, row, WHERE);
    bitrate = static_cast<int>(GetInt64Field(kStreamBitrate, row, 100000, 1000000, WHERE));
    port = static_cast<int>(GetInt64Field(kStreamPort, row, 1024, 65535, WHERE));
    // Any non-negative frame rate is accepted, capped at INT32_MAX so the int cast cannot wrap:
    // 3000000000 becomes 2147483647.
    framerate = static_cast<int>(std::min<long long>(GetInt64Field(kStreamFramerate, row, 0, INT64_MAX, WHERE),
                                                     INT32_MAX));
}

Streamer::Streamer(GstreamerElement* bin, GstreamerElement* encoder, GstVideoSource* video, GstAudioSource* audio,
                   IdType id, Limits limits)
    : bin_(bin), video_(video), audio_(audio), parameters_(id), encoder_(encoder), limits_(limits) {
    try {
        // Only the first type of the catalog is served; any other fails before a single element
        // exists.
        if (parameters_.type != StreamTypeCatalog.at(0)) Fail(GST_CREATE, kStreamType, WHERE);
        sink_ = MakeBranchElement("rtspsink  name=" + Name(kStreamer) + " port=" + std::to_string(parameters_.port),
                                  bin_);
        synchronization_ = MakeBranchElement("synchronization name=" + Name(kStreamSynchronization), bin_);
        // The URL goes in before any branch starts, and urlWritten_ tells Dismantle to clear it if
        // a later step fails.
        SetStreamUrl(parameters_.id, Url());
        urlWritten_ = true;
        if (!sink_->SetState(GST_STATE_PLAYING) || !synchronization_->SetState(GST_STATE_PLAYING)) {
            Fail(GST_SET_STATE, "Error stream", WHERE);
        }
        if (audio_ != nullptr) AddAudioElements();
        if (video_ != nullptr) {
            // The stream never asks for more frames than the source delivers: a row rate of 30
            // with a 15 fps source gives 15, which the encoder and the synchroniser then both use.
            if (video_->Framerate() < parameters_.framerate) parameters_.framerate = video_->Framerate();
            AddVideoElements();
        }
    } catch (...) {
        Dismantle();
        throw;
    }
}

Streamer::~Streamer() {
    try {
        // A database error is handed to ExceptionHandler so the destructor never throws and the
        // teardown below still runs.
        SetStreamUrl(parameters_.id, "");
    } catch (...) {
        ExceptionHandler(true);
    }
    // Nothing new enters the branches; the recording keeps its own tee pads.
    if (videoTeePad_ != nullptr) videoTeePad_->AddProbe(GST_PAD_PROBE_TYPE_BLOCKING, DropProbe, nullptr);
    if (audioTeePad_ != nullptr) audioTeePad_->AddProbe(GST_PAD_PROBE_TYPE_BLOCKING, DropProbe, nullptr);
    // A branch is drained only if its tee pad exists, that is, only if it was joined to its
    // source; the EOS pushes what its queues still hold out to the sink.
    if (audioTeePad_ != nullptr) DrainBranch(sinkAudioPad_, audioInputQueue_.get(), "wait stop audio rtsp");
    if (videoTeePad_ != nullptr) DrainBranch(sinkVideoPad_, videoInputQueue_.get(), "wait stop video rtsp");
    // Keeps Dismantle from writing the empty URL a second time.
    urlWritten_ = false;  // cleared above
    Dismantle();
}

std::string Streamer::Url() const {
    return kRtspLocalUrlPrefix + std::to_string(parameters_.port) + kChannelMountPrefix + std::to_string(parameters_.id);
}

std::string Streamer::Name(const std::string& base) const { return MakeChannelElementName(base, parameters_.id); }

// The chain is linked and set playing from the sink back to the input queue, and the tee pad comes
// last, so the first audio buffer meets running elements.
void Streamer::AddAudioElements() {
    audioInputQueue_ = MakeBranchElement(kAudioInputQueue + Name(kAsqIn), bin_);
    audioOutputQueue_ = MakeBranchElement(kOutputQueue + Name(kAsqOut), bin_);
    aacEncoder_ = MakeBranchElement("voaacenc perfect-timestamp=true name=" + Name(kAudioStreamEnc), bin_);

    if (synchronization_->GetRequestPad("in_audio_raw", "in_audio_raw") == nullptr) {
        Fail(GST_CREATE, "in_audio_raw", WHERE);
    }
    if (!Link(audioInputQueue_.get(), "src", synchronization_.get(), "in_audio_raw") ||
        !Link(synchronization_.get(), "out_audio_raw", aacEncoder_.get(), "sink") ||
        !gst_element_link(aacEncoder_->GetElement(), audioOutputQueue_->GetElement())) {
        Fail(GST_LINK, "audio_queue", WHERE);
    }
    // For channel 4 this requests "aac_4" from the template "aac_%u", tying the sink's pad to the
    // channel.
    const std::string sinkPad = "aac_" + std::to_string(parameters_.id);
    sinkAudioPad_ = sink_->GetRequestPad("aac_%u", sinkPad);
    if (sinkAudioPad_ == nullptr) Fail(GST_CREATE, sinkPad, WHERE);
    if (!Link(audioOutputQueue_.get(), "src", sink_.get(), sinkPad.c_str())) Fail(GST_LINK, "audio_queue", WHERE);

    std::promise<void> started;
    GstreamerPad* output = audioOutputQueue_->GetStaticPad("src");
    // The probe is armed before any element plays so it cannot miss the stream start; it holds a
    // pointer to the local promise.
    output->AddProbe(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, StreamStartProbe, &started);
    try {
        if (!audioOutputQueue_->SetState(GST_STATE_PLAYING) || !aacEncoder_->SetState(GST_STATE_PLAYING) ||
            !audioInputQueue_->SetState(GST_STATE_PLAYING)) {
            Fail(GST_SET_STATE, "audio_queue", WHERE);
        }
        // src_1, because the recording branch holds src_0 of the same tee.
        audioTeePad_ = audio_->Tee()->GetRequestPad("src_%u", "src_1");
        if (audioTeePad_ == nullptr) Fail(GST_LINK, "src_1", WHERE);
        if (!Link(audio_->Tee(), "src_1", audioInputQueue_.get(), "sink")) Fail(GST_LINK, "audio_tee", WHERE);
        if (!audio_->Tee()->SetState(GST_STATE_PLAYING)) Fail(GST_SET_STATE, "audio_tee", WHERE);
    } catch (...) {
        // The probe still points at the local promise, so it is removed before the exception
        // leaves this frame.
        output->RemoveProbe();
        throw;
    }
    // Blocks for up to limits_.streamStart; on success a QueueDrops watches the output queue,
    // logging at debug level.
    if (!WaitStreamStart(output, started)) Fail(GST_SET_STATE, "failed to start audio rtsp stream", WHERE);
    audioDrops_ = std::make_unique<QueueDrops>(audioOutputQueue_.get(), LOG_DEBUG);
}

void Streamer::AddVideoElements() {
    videoInputQueue_ = MakeBranchElement(kVideoInputQueue + Name(kVsqIn), bin_);
    videoOutputQueue_ = MakeBranchElement(kOutputQueue + Name(kVsqOut), bin_);
    // A client joins at any key frame: each one carries the parameter sets,
    // also from an encoder that gives them once per stream in a header buffer.
    parser_ = MakeBranchElement("h264parse config-interval=-1", bin_);

    // The encoder is shared and is put in PAUSED before its bitrate and frame rate are set; a null
    // encoder fails here, before any link.
    if (encoder_ == nullptr || !encoder_->SetState(GST_STATE_PAUSED)) Fail(GST_SET_STATE, "video_enc", WHERE);
    // Frame rates are passed as fractions n/1, so 15 becomes 15/1 for the encoder and the
    // synchroniser alike.
    g_object_set(encoder_->GetElement(), "bitrate", parameters_.bitrate, "framerate", parameters_.framerate, 1,
                 nullptr);
    g_object_set(synchronization_->GetElement(), "framerate", parameters_.framerate, 1, nullptr);

    if (synchronization_->GetRequestPad("in_video_raw_%u", "in_video_raw_0") == nullptr) {
        Fail(GST_CREATE, "in_video_raw_0", WHERE);
    }
    if (!Link(videoInputQueue_.get(), "src", synchronization_.get(), "in_video_raw_0") ||
        !Link(synchronization_.get(), "out_video_raw_0", encoder_, "sink") ||
        !gst_element_link(encoder_->GetElement(), parser_->GetElement()) ||
        !gst_element_link(parser_->GetElement(), videoOutputQueue_->GetElement())) {
        Fail(GST_LINK, "video_queue_in", WHERE);
    }
    const std::string sinkPad = "h264_" + std::to_string(parameters_.id);
    sinkVideoPad_ = sink_->GetRequestPad("h264_%u", sinkPad);
    if (sinkVideoPad_ == nullptr) Fail(GST_CREATE, sinkPad, WHERE);
    if (!Link(videoOutputQueue_.get(), "src", sink_.get(), sinkPad.c_str())) Fail(GST_LINK, "video_queue_in", WHERE);

    std::promise<void> started;
    GstreamerPad* output = videoOutputQueue_->GetStaticPad("src");
    output->AddProbe(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, StreamStartProbe, &started);
    try {
        if (!videoOutputQueue_->SetState(GST_STATE_PLAYING) || !parser_->SetState(GST_STATE_PLAYING) ||
            !encoder_->SetState(GST_STATE_PLAYING) || !videoInputQueue_->SetState(GST_STATE_PLAYING)) {
            Fail(GST_SET_STATE, "video_queue_in", WHERE);
        }
        // From here on the encoder passes data.
        OpenPad(encoder_, "sink");
        OpenPad(encoder_, "src");
        videoTeePad_ = video_->Tee()->GetRequestPad("src_%u", "src_1");
        if (videoTeePad_ == nullptr) Fail(GST_CREATE, "src_1", WHERE);
        if (!Link(video_->Tee(), "src_1", videoInputQueue_.get(), "sink")) Fail(GST_LINK, "video_tee", WHERE);
        if (!video_->Tee()->SetState(GST_STATE_PLAYING)) Fail(GST_SET_STATE, "video_tee", WHERE);
    } catch (...) {
        output->RemoveProbe();
        throw;
    }
    if (!WaitStreamStart(output, started)) Fail(GST_CREATE, "failed to start video rtsp stream", WHERE);
    videoDrops_ = std::make_unique<QueueDrops>(videoOutputQueue_.get(), LOG_DEBUG);
}

bool Streamer::WaitStreamStart(GstreamerPad* pad, std::promise<void>& started) {
    // The future is ready only if the probe fulfilled the promise within limits_.streamStart, 60 s
    // by default.
    const bool ready = started.get_future().wait_for(limits_.streamStart) == std::future_status::ready;
    // The probe points at the promise: it goes first, whatever happened.
    pad->RemoveProbe();
    return ready;
}

// Returns at once when the branch has no sink pad or no input queue, which is the case for a
// branch never built.
void Streamer::DrainBranch(GstreamerPad* sinkPad, GstreamerElement* inputQueue, const char* failure) {
    if (sinkPad == nullptr || inputQueue == nullptr) return;
    std::promise<void> drained;
    std::future<void> done = drained.get_future();
    // The probe on the sink's pad sees buffers, buffer lists and downstream events, and is given
    // the promise to fulfil.
    sinkPad->AddProbe(static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      EosDropProbe, &drained);
    GstreamerPad* entry = inputQueue->GetStaticPad("sink");
    // The EOS enters at the input queue's sink pad, so it follows everything already queued; if it
    // cannot be sent, there is nothing to wait for.
    const bool sent = entry != nullptr && gst_pad_send_event(entry->GetPad(), gst_event_new_eos());
    // A drain that outlasts limits_.drain is logged and the teardown goes on.
    if (sent && done.wait_for(limits_.drain) != std::future_status::ready) {
        LogEvent(LOG_ERR, SOURCE_GSTREAMER, UNKNOWN, failure);
    }
    // Removed in every case, since the probe points at the local promise.
    sinkPad->RemoveProbe();
}

// Runs from a constructor that failed at any step and from the destructor; each step checks or
// resets its own member, and errors go to ExceptionHandler because the method is noexcept.
void Streamer::Dismantle() noexcept {
    try {
        // The tees' pads first: a tee pushing into a queue that is going away
        // would pass the queue's flushing back to the recording.
        for (auto [tee, pad] : {std::pair{video_ ? video_->Tee() : nullptr, &videoTeePad_},
                                std::pair{audio_ ? audio_->Tee() : nullptr, &audioTeePad_}}) {
            // A branch without a source, or whose tee pad was never requested, is skipped.
            if (tee == nullptr || *pad == nullptr) continue;
            (*pad)->AddProbe(GST_PAD_PROBE_TYPE_BLOCKING, DropProbe, nullptr);
            tee->RemovePad(*pad);
            *pad = nullptr;
        }
        // The stream encoder is silenced again for the next stream.
        if (video_ != nullptr && encoder_ != nullptr) {
            CloseSharedPad(encoder_, "sink");
            CloseSharedPad(encoder_, "src");
        }
        // The drop monitors go before the queues they watch; the sink pads are only forgotten,
        // since the sink's wrapper owns them, and the sink itself goes last.
        videoDrops_.reset();
        audioDrops_.reset();
        sinkAudioPad_ = nullptr;
        sinkVideoPad_ = nullptr;
        synchronization_.reset();
        videoOutputQueue_.reset();
        videoInputQueue_.reset();
        audioOutputQueue_.reset();
        audioInputQueue_.reset();
        parser_.reset();
        aacEncoder_.reset();
        sink_.reset();
        // A stream that does not exist has no address.
        if (urlWritten_) SetStreamUrl(parameters_.id, "");
        urlWritten_ = false;
    } catch (...) {
        ExceptionHandler(true);
    }
}

}  // namespace vorn
