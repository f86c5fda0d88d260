/*
 * Builds one channel's recording video branch and samples its motion level. The constructor reads
 * the video source's row, links the shared capture source through its own queue and the motion
 * detector into the shared synchroniser, then through a tee's src_0, the shared recording encoder,
 * a buffering element and a leaky output queue into a codec-named request pad of the segmentation
 * element. Only then are the shared pads opened and the level thread started; a failure closes
 * them and deletes what was made. HeaderKeeper puts a header buffer that the queue dropped back in
 * front of the next key frame. The destructor undoes these steps roughly in reverse.
 */
#include "media/channels/video_channel_source.h"

#include <syslog.h>

#include <algorithm>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"

namespace vorn {
namespace {

constexpr char kVideoLevelsThread[] = "video_levels";
// The leaky record output queue keeps at most this much before it drops
// the oldest buffers.
constexpr long long kRecordQueueBytes = 10485760;
// A time limit of 0 leaves the queue unbounded in time, so only the byte limit (10485760 bytes =
// 10 MiB) makes it drop.
constexpr long long kRecordQueueTime = 0;

// The request-pad prefix on the segmentation element and the caps forced on the link into that
// pad.
struct CodecLink {
    std::string padPrefix;
    CapsPtr caps;
};

// The recorder's pad and the caps of the encoded stream of a codec of the
// catalog; UNKNOWN "Unknown codec" for any other name.
CodecLink LinkForCodec(const std::string& codec, int framerate, const VideoFormatInfo& format) {
    // The catalog is searched by name, its second member; the first entry with that name decides.
    const auto known = std::find_if(VideoCodecCatalog.begin(), VideoCodecCatalog.end(),
                                    [&codec](const auto& entry) { return entry.second == codec; });
    if (known == VideoCodecCatalog.end()) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(UNKNOWN, "Unknown codec"), WHERE);
    }
    // Both results carry framerate/1 and the format's width and height; for example, "mjpeg" gives
    // prefix "jpeg_" with image/jpeg caps.
    if (known->first == 2) {  // "mjpeg"
        return {"jpeg_", MakeCaps(gst_caps_new_simple("image/jpeg", "framerate", GST_TYPE_FRACTION, framerate, 1,
                                                      "height", G_TYPE_INT, format.height, "width", G_TYPE_INT,
                                                      format.width, nullptr))};
    }
    // "h264" and "h264-intra" differ only inside the encoder.
    return {"h264_", MakeCaps(gst_caps_new_simple("video/x-h264", "framerate", GST_TYPE_FRACTION, framerate, 1,
                                                  "height", G_TYPE_INT, format.height, "width", G_TYPE_INT,
                                                  format.width, "stream-format", G_TYPE_STRING, "byte-stream",
                                                  nullptr))};
}

// Returns a reference into the catalog; an unknown id raises ARGUMENT naming the format-id key.
const VideoFormatInfo& FormatOf(int formatId) {
    const auto format = VideoFormatCatalog.find(formatId);
    if (format == VideoFormatCatalog.end()) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(ARGUMENT, kVideoFormatId), WHERE);
    }
    return format->second;
}

}  // namespace

// gst_element_get_static_pad returns a reference to each pad, which the destructor drops after
// removing the probes; `this` is the probes' data, so the keeper must outlive both probes.
HeaderKeeper::HeaderKeeper(GstreamerElement* queue)
    : sink_(gst_element_get_static_pad(queue->GetElement(), "sink")),
      src_(gst_element_get_static_pad(queue->GetElement(), "src")) {
    sinkProbe_ = gst_pad_add_probe(sink_, GST_PAD_PROBE_TYPE_BUFFER, Entered, this, nullptr);
    srcProbe_ = gst_pad_add_probe(src_, GST_PAD_PROBE_TYPE_BUFFER, Leaving, this, nullptr);
}

HeaderKeeper::~HeaderKeeper() {
    gst_pad_remove_probe(sink_, sinkProbe_);
    gst_pad_remove_probe(src_, srcProbe_);
    gst_object_unref(sink_);
    gst_object_unref(src_);
    if (pending_ != nullptr) gst_buffer_unref(pending_);
}

// Runs on the thread pushing into the queue. Buffers not flagged HEADER pass without taking the
// lock; a header replaces any earlier one, with gst_buffer_replace taking a reference and dropping
// the old one.
GstPadProbeReturn HeaderKeeper::Entered(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<HeaderKeeper*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER)) return GST_PAD_PROBE_OK;
    std::lock_guard<std::mutex> lock(self->mutex_);
    gst_buffer_replace(&self->pending_, buffer);
    return GST_PAD_PROBE_OK;
}

// Runs on the queue's output thread, hence the mutex shared with Entered. If the kept header
// itself leaves, the queue passed it and it is forgotten.
GstPadProbeReturn HeaderKeeper::Leaving(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<HeaderKeeper*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->pending_ == nullptr) return GST_PAD_PROBE_OK;
    if (buffer == self->pending_) {
        gst_buffer_replace(&self->pending_, nullptr);
        return GST_PAD_PROBE_OK;
    }
    // A key frame of the header's time or later: the header was dropped.
    const GstClockTime headerTime = GST_BUFFER_PTS(self->pending_);
    const GstClockTime frameTime = GST_BUFFER_PTS(buffer);
    const bool keyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) &&
                          !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
    // An unknown time on either side counts as later, so a missing timestamp never holds a header
    // back.
    const bool later = !GST_CLOCK_TIME_IS_VALID(headerTime) || !GST_CLOCK_TIME_IS_VALID(frameTime) ||
                       frameTime >= headerTime;
    if (!keyFrame || !later) return GST_PAD_PROBE_OK;
    // gst_buffer_make_writable may return a copy, which is why the probe's data is replaced with
    // the result below.
    GstBuffer* frame = gst_buffer_make_writable(buffer);
    // Prepending the header's memories from last to first keeps their order: with 3 memories,
    // prepending 2, then 1, then 0 leaves 0, 1, 2 in front of the frame's own.
    for (guint i = gst_buffer_n_memory(self->pending_); i > 0; --i) {
        gst_buffer_prepend_memory(frame, gst_buffer_get_memory(self->pending_, i - 1));
    }
    GST_PAD_PROBE_INFO_DATA(info) = frame;
    // The header is spent; a later key frame gets nothing unless a new header enters the queue.
    gst_buffer_replace(&self->pending_, nullptr);
    return GST_PAD_PROBE_OK;
}

GstVideoSource::~GstVideoSource() = default;

VideoChannelSource::VideoChannelSource(BinElement* bin, GstreamerElement* recordEncoder, GstreamerElement* capture,
                                       GstreamerElement* synchronization, GstreamerElement* segmentation,
                                       IdType videoSourceId, IdType channelId)
    : GstVideoSource(bin),
      recordEncoder_(recordEncoder),
      capture_(capture),
      synchronization_(synchronization),
      segmentation_(segmentation),
      videoSourceId_(videoSourceId),
      channelId_(channelId) {
    // A failure anywhere in the build closes the shared pads and deletes everything the object
    // made, the tee included, before the error passes on.
    try {
        GetParametrs();
        MakeVideoSource();
        MakeVideoEncoder();
    } catch (...) {
        CloseSharedPads();
        DestroyOwnedElements();
        tee_.reset();
        throw;
    }
    // The shared pads open only once the branch is fully linked, the encoder first and the capture
    // source last, so data enters only when every element after it is in place.
    OpenPad(recordEncoder_, "sink");
    OpenPad(recordEncoder_, "src");
    OpenPad(capture_, "src");

    // The detector exposes pointers to its current level and that level's timestamp; the sampler
    // thread reads through them, so levels_ must stop before detector_ is deleted.
    gpointer level = nullptr;
    gpointer levelTime = nullptr;
    g_object_get(detector_->GetElement(), "pmotion_level", &level, "pmotion_level_pts", &levelTime, nullptr);
    level_ = static_cast<const double*>(level);
    levelTime_ = static_cast<const std::uint64_t*>(levelTime);
    levels_.Start(kVideoLevelsThread, [this] {
        return ReadConsistentSample<VideoLevelSample>(
            [this] { return VideoLevelSample{LoadDetectorValue(level_), LoadDetectorValue(levelTime_)}; });
    });
}

VideoChannelSource::~VideoChannelSource() {
    // Closing the capture source's pad first stops new frames entering this branch; the level
    // thread then stops while the detector still exists.
    ClosePad(capture_, "src");
    levels_.Stop();
    // Drains what remains from the capture queue down to the recorder's pad before the encoder is
    // closed and the request pads are released.
    DrainBranch(captureQueue_.get(), recorderPad_, drained_, "~VideoChannelSource");
    ClosePad(recordEncoder_, "sink");
    ClosePad(recordEncoder_, "src");
    synchronization_->RemovePad(synchronizationPad_);
    segmentation_->RemovePad(recorderPad_);
    DestroyOwnedElements();
    tee_.reset();
}

std::string VideoChannelSource::Name(const std::string& base) const { return MakeChannelElementName(base, channelId_); }

// One row matched by video_source_id; each number must be non-negative before it is cast to int.
void VideoChannelSource::GetParametrs() {
    const Variant row = MakeLockDatabase(kConfigDatabasePath)
                            ->GetCommand(kVideoSourceList,
                                         {kVideoFormatId, kVideoFramerate, kVideoBitrate, kVideoCodec, kVideoTextOverlay},
                                         {WhereEqual(kVideoSourceId, videoSourceId_)}, 1, kDatabaseTimeout);
    // The low 32 bits, as the encoder's properties take them.
    formatId_ = static_cast<int>(GetInt64Field(kVideoFormatId, row, 0, INT64_MAX, WHERE));
    framerate_ = static_cast<int>(GetInt64Field(kVideoFramerate, row, 0, INT64_MAX, WHERE));
    bitrate_ = static_cast<int>(GetInt64Field(kVideoBitrate, row, 0, INT64_MAX, WHERE));
    codec_ = GetStringField(kVideoCodec, row, WHERE);
    textOverlay_ = GetStringField(kVideoTextOverlay, row, WHERE);
    FormatOf(formatId_);  // a format the catalog lacks is refused before any element exists
}

void VideoChannelSource::MakeVideoSource() {
    // The capture queue is unbounded in buffers, time and bytes.
    captureQueue_ = MakeBranchElement(
        "queue max-size-buffers=0 max-size-time=0 max-size-bytes=0 name=" + Name(kVtq) + " flush-on-eos=true", bin_);
    detector_ = MakeBranchElement("motion name=" + Name(kMotion), bin_);

    const VideoFormatInfo& format = FormatOf(formatId_);
    // Raw NV12 at the format's size and rate, forced on the link between the capture queue and the
    // detector.
    const CapsPtr caps =
        MakeCaps(gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, format.framerate, 1, "height",
                                     G_TYPE_INT, format.height, "width", G_TYPE_INT, format.width, "format",
                                     G_TYPE_STRING, "NV12", nullptr));
    if (!caps) ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_CREATE, "Error caps"), WHERE);

    // The synchroniser brings the capture's rate down to the channel's.
    g_object_set(synchronization_->GetElement(), "framerate", framerate_, 1, nullptr);
    // Requested by name before the link to it below; the destructor releases it.
    synchronizationPad_ = synchronization_->GetRequestPad("in_video_raw_%u", "in_video_raw_0");

    if (!gst_element_link(capture_->GetElement(), captureQueue_->GetElement()) ||
        !gst_element_link_filtered(captureQueue_->GetElement(), detector_->GetElement(), caps.get()) ||
        !gst_element_link_pads(detector_->GetElement(), "src", synchronization_->GetElement(), "in_video_raw_0")) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_CREATE, "Error video_src"), WHERE);
    }
}

void VideoChannelSource::MakeVideoEncoder() {
    const VideoFormatInfo& format = FormatOf(formatId_);
    const CodecLink link = LinkForCodec(codec_, framerate_, format);
    if (!link.caps) ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_CREATE, "Error video_caps"), WHERE);

    tee_ = MakeBranchElement("tee name=" + Name(kVideoTee), bin_);
    recordInputQueue_ = MakeBranchElement(
        "queue name=" + Name(kVrqIn) + " max-size-buffers=0 max-size-time=0 max-size-bytes=0 flush-on-eos=true", bin_);
    recordOutputQueue_ = MakeBranchElement("queue name=" + Name(kVrqOut) + " max-size-buffers=0 max-size-time=" +
                                               std::to_string(kRecordQueueTime) + " max-size-bytes=" +
                                               std::to_string(kRecordQueueBytes) + " leaky=2 flush-on-eos=true",
                                           bin_);
    buffer_ = MakeBranchElement("bufferization buffering_time=5 name=" + Name(kVideoBuf), bin_);

    // Codec "h264" on channel 7, for example, gives "h264_7" from the template "h264_%u"; the same
    // name is used for the filtered link below.
    recorderPadName_ = link.padPrefix + std::to_string(channelId_);
    recorderPad_ = segmentation_->GetRequestPad(link.padPrefix + "%u", recorderPadName_);

    // The shared encoder is put in PAUSED before its bitrate and frame rate (framerate_/1) are
    // set.
    if (!recordEncoder_->SetState(GST_STATE_PAUSED)) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_SET_STATE, "video_buffering"), WHERE);
    }
    g_object_set(recordEncoder_->GetElement(), "bitrate", bitrate_, "framerate", framerate_, 1, nullptr);

    // src_0 is the recording's tee pad; the live stream requests src_1.
    tee_->GetRequestPad("src_%u", "src_0");

    if (!gst_element_link_pads(synchronization_->GetElement(), "out_video_raw_0", tee_->GetElement(), "sink") ||
        !gst_element_link_pads(tee_->GetElement(), "src_0", recordInputQueue_->GetElement(), "sink") ||
        !gst_element_link(recordInputQueue_->GetElement(), recordEncoder_->GetElement()) ||
        !gst_element_link(recordEncoder_->GetElement(), buffer_->GetElement()) ||
        !gst_element_link(buffer_->GetElement(), recordOutputQueue_->GetElement()) ||
        !gst_element_link_pads_filtered(recordOutputQueue_->GetElement(), "src", segmentation_->GetElement(),
                                        recorderPadName_.c_str(), link.caps.get())) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_LINK, "Error video_tee and video_queue"), WHERE);
    }

    // The recorder fell behind: what the queue drops is lost from the recording,
    // but never the stream's parameter sets.
    drops_ = std::make_unique<QueueDrops>(recordOutputQueue_.get(), LOG_WARNING);
    // Attached after the queue is linked, so a header lost to the queue's drops still reaches the
    // recorder with the next key frame.
    headers_ = std::make_unique<HeaderKeeper>(recordOutputQueue_.get());
}

// Returns the shared capture and encoder pads to closed, as the manager hands them out.
void VideoChannelSource::CloseSharedPads() {
    ClosePad(capture_, "src");
    ClosePad(recordEncoder_, "sink");
    ClosePad(recordEncoder_, "src");
}

// The monitors hold probes and pad references on the output queue, so they are deleted before it;
// the tee is reset separately by the callers.
void VideoChannelSource::DestroyOwnedElements() {
    headers_.reset();
    drops_.reset();
    detector_.reset();
    recordInputQueue_.reset();
    recordOutputQueue_.reset();
    captureQueue_.reset();
    buffer_.reset();
}

}  // namespace vorn
