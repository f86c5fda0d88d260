/*
 * Builds one channel's audio branch inside the channel's bin and takes it apart again. The
 * constructor reads the source's format from config.db. It then builds either a discard path or a
 * recording path behind the synchroniser, and then the capture path (alsasrc, queue, caps filter,
 * acousto detector) into the synchroniser's "in_audio_raw" input. A recording source also starts a
 * thread that reads the detector's level values. If construction throws, whatever was built is
 * released. The destructor blocks the capture, drains the branch, unhooks the recorder and
 * synchroniser pads, and only then releases the elements.
 */
#include "media/channels/audio_channel_source.h"

#include <syslog.h>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"

namespace vorn {
namespace {

constexpr char kAudioLevelsThread[] = "audio_levels";
// The output queue holds up to 10485760 bytes (10 MiB). With leaky=2 it then drops its oldest
// buffers instead of blocking its input.
constexpr long long kRecordQueueBytes = 10485760;
// Zero lifts the queue's time limit, so only the byte limit applies.
constexpr long long kRecordQueueTime = 0;

// How a codec of the audio-format catalog reaches the recorder.
struct AudioCodecLink {
    const char* encoder;    // element, or null for raw samples
    const char* padPrefix;  // recorder pad
    const char* linkError;
};

// Only the A-law and µ-law codec strings get an encoder. Any other codec, including an unknown
// one, goes out as raw samples on a "pcm16_" pad. For channel 2 with A-law, MakeAudioEncoder
// requests pad "alaw_2" from the template "alaw_%u".
AudioCodecLink LinkForCodec(const std::string& codec) {
    if (codec == kCodecALaw) return {"alawenc", "alaw_", "Error audio_enc"};
    if (codec == kCodecULaw) return {"mulawenc", "mulaw_", "Error audio_enc"};
    return {nullptr, "pcm16_", "Error audio_queue"};
}

}  // namespace

GstAudioSource::~GstAudioSource() = default;

AudioChannelSource::AudioChannelSource(BinElement* bin, GstreamerElement* synchronization,
                                       GstreamerElement* segmentation, IdType audioSourceId, bool record,
                                       IdType channelId)
    : GstAudioSource(bin),
      synchronization_(synchronization),
      segmentation_(segmentation),
      audioSourceId_(audioSourceId),
      record_(record),
      channelId_(channelId) {
    try {
        GetParameters();
        // A source that does not record starts no levels thread and reads no detector values. The
        // destructor's record_ checks mirror this path.
        if (!record_) {
            MakeAudioFakeSink();
            MakeAudioSource();
            return;
        }
        // Both branch builders request the synchroniser's "in_audio_raw" pad before
        // MakeAudioSource links the detector's output to that pad name.
        MakeAudioEncoder();
        MakeAudioSource();
    } catch (...) {
        // DestroyOwnedElements leaves tee_ alone, so each caller resets it afterwards.
        DestroyOwnedElements();
        tee_.reset();
        throw;
    }
    gpointer level = nullptr;
    gpointer rawLevel = nullptr;
    gpointer levelTime = nullptr;
    // The detector hands out pointers to its own level fields. They stay valid only while
    // detector_ exists, which is why the destructor stops levels_ before releasing the elements.
    g_object_get(detector_->GetElement(), "paudio_level_db", &level, "paudio_level_raw", &rawLevel,
                 "paudio_level_pts", &levelTime, nullptr);
    level_ = static_cast<const double*>(level);
    rawLevel_ = static_cast<const std::int32_t*>(rawLevel);
    levelTime_ = static_cast<const std::uint64_t*>(levelTime);
    levels_.Start(kAudioLevelsThread, [this] {
        // The three values are read together into one AudioLevelSample through
        // ReadConsistentSample rather than one at a time.
        return ReadConsistentSample<AudioLevelSample>([this] {
            return AudioLevelSample{LoadDetectorValue(level_), LoadDetectorValue(rawLevel_),
                                    LoadDetectorValue(levelTime_)};
        });
    });
}

AudioChannelSource::~AudioChannelSource() {
    // A blocking probe with DropProbe on the capture's output keeps new samples from entering the
    // branch while it is drained and taken apart.
    if (capture_ != nullptr) {
        if (GstreamerPad* pad = capture_->GetStaticPad("src")) {
            pad->AddProbe(GST_PAD_PROBE_TYPE_BLOCKING, DropProbe, nullptr);
        }
    }
    if (record_) {
        levels_.Stop();
        // The recorder pad is released from the segmentation element only after DrainBranch has
        // returned for it.
        DrainBranch(captureQueue_.get(), recorderPad_, drained_, "~AudioChannelSource");
        segmentation_->RemovePad(recorderPad_);
    }
    synchronization_->RemovePad(synchronizationPad_);
    DestroyOwnedElements();
    tee_.reset();
}

std::string AudioChannelSource::Name(const std::string& base) const { return MakeChannelElementName(base, channelId_); }

void AudioChannelSource::GetParameters() {
    const Variant row = MakeLockDatabase(kConfigDatabasePath)
                            ->GetCommand(kAudioSourceList, {kAudioFormatId, kAudioVoltage},
                                         {WhereEqual(kAudioSourceId, audioSourceId_)}, 1, kDatabaseTimeout);
    // Both fields must lie in 0..INT64_MAX; a value outside that range, or a bad row, raises from
    // GetInt64Field.
    const long long formatId = GetInt64Field(kAudioFormatId, row, 0, INT64_MAX, WHERE);
    voltage_ = static_cast<int>(GetInt64Field(kAudioVoltage, row, 0, INT64_MAX, WHERE));
    // A format the catalog lacks is refused before any element exists.
    if (formatId >= static_cast<long long>(AudioFormatCatalog.size())) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(ARGUMENT, kAudioFormatId), WHERE);
    }
    const AudioFormatInfo& format = AudioFormatCatalog[static_cast<std::size_t>(formatId)];
    samplerate_ = format.samplerate;
    channelCount_ = format.channelCount;
    bitsPerSample_ = format.bitsPerSample;
    codec_ = format.codec;
}

void AudioChannelSource::MakeAudioSource() {
    captureQueue_ = MakeBranchElement(
        "queue flush-on-eos=true max-size-buffers=0 max-size-time=0 max-size-bytes=0 name=" + Name(kAtq), bin_);
    detector_ = MakeBranchElement("acousto acousto_enable=true name=" + Name(kAcousto), bin_);
    // Each audio source id names its own ALSA card: source 1 captures from hw:1. buffer-time is in
    // microseconds, so 15000000 gives a 15 s device buffer. provide-clock=false keeps the card
    // from offering its clock to the pipeline.
    capture_ = MakeBranchElement("alsasrc buffer-time=15000000 provide-clock=false do-timestamp=true device=hw:" +
                                     std::to_string(audioSourceId_) + " name=" + Name(kAsrc),
                                 bin_);

    // Rate and channel count are fixed here; the sample format is left to
    // negotiation (the field is named "formal", not "format").
    const CapsPtr caps = MakeCaps(gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, samplerate_, "channels",
                                                      G_TYPE_INT, channelCount_, "formal", G_TYPE_STRING, "S16LE",
                                                      nullptr));
    if (!caps) ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_CREATE, "Error audio caps"), WHERE);

    // Links run from the synchroniser back to the capture. The caps filter sits between the
    // capture queue and the detector, so the rate and channel count are imposed on what the
    // detector receives.
    if (!gst_element_link_pads(detector_->GetElement(), "src", synchronization_->GetElement(), "in_audio_raw") ||
        !gst_element_link_filtered(captureQueue_->GetElement(), detector_->GetElement(), caps.get()) ||
        !gst_element_link(capture_->GetElement(), captureQueue_->GetElement())) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_LINK, "Error audio_src"), WHERE);
    }
}

void AudioChannelSource::MakeAudioFakeSink() {
    // Only one of the two branches is held at a time: this path clears the recording elements, and
    // MakeAudioEncoder clears fakeSink_.
    tee_.reset();
    recordInputQueue_.reset();
    recordOutputQueue_.reset();
    buffer_.reset();
    encoder_.reset();
    // The sink throws the audio away: it must not hold the channel's start
    // until a first buffer has come to preroll it.
    fakeSink_ = MakeBranchElement("fakesink async=false", bin_);
    synchronizationPad_ = synchronization_->GetRequestPad("in_audio_raw", "in_audio_raw");
    if (!gst_element_link_pads(synchronization_->GetElement(), "out_audio_raw", fakeSink_->GetElement(), "sink")) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_LINK, "Error audio_fakesink"), WHERE);
    }
}

void AudioChannelSource::MakeAudioEncoder() {
    tee_ = MakeBranchElement("tee name=" + Name(kAudioTee), bin_);
    recordInputQueue_ = MakeBranchElement(
        "queue flush-on-eos=true max-size-buffers=0 max-size-time=0 max-size-bytes=0 name=" + Name(kArqIn), bin_);
    recordOutputQueue_ = MakeBranchElement("queue flush-on-eos=true max-size-buffers=0 max-size-time=" +
                                               std::to_string(kRecordQueueTime) + " max-size-bytes=" +
                                               std::to_string(kRecordQueueBytes) + " leaky=2 name=" + Name(kArqOut),
                                           bin_);
    buffer_ = MakeBranchElement("bufferization buffering_time=5 name=" + Name(kAudioBuf), bin_);
    fakeSink_.reset();

    const AudioCodecLink link = LinkForCodec(codec_);
    if (link.encoder != nullptr) {
        encoder_ = MakeBranchElement(std::string(link.encoder) + " name=" + Name(kAudioEnc), bin_);
    }
    recorderPadName_ = link.padPrefix + std::to_string(channelId_);
    recorderPad_ = segmentation_->GetRequestPad(std::string(link.padPrefix) + "%u", recorderPadName_);
    // Without an encoder, the raw samples go straight from the input queue into the buffer.
    GstElement* const intoBuffer = encoder_ != nullptr ? encoder_->GetElement() : recordInputQueue_->GetElement();
    // Linking starts at the recorder end: the output queue into the requested pad, then the buffer
    // into the output queue, then the encoder (if any) between the input queue and the buffer.
    bool linked =
        gst_element_link_pads(recordOutputQueue_->GetElement(), "src", segmentation_->GetElement(),
                              recorderPadName_.c_str()) &&
        gst_element_link(buffer_->GetElement(), recordOutputQueue_->GetElement());
    if (linked && encoder_ != nullptr) {
        linked = gst_element_link(encoder_->GetElement(), buffer_->GetElement()) &&
                 gst_element_link(recordInputQueue_->GetElement(), encoder_->GetElement());
    } else if (linked) {
        linked = gst_element_link(intoBuffer, buffer_->GetElement());
    }
    if (!linked) ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_LINK, link.linkError), WHERE);

    // The tee's first output is requested under the fixed name "src_0" so that the link below can
    // name it.
    tee_->GetRequestPad("src_%u", "src_0");
    synchronizationPad_ = synchronization_->GetRequestPad("in_audio_raw", "in_audio_raw");
    if (!gst_element_link_pads(tee_->GetElement(), "src_0", recordInputQueue_->GetElement(), "sink") ||
        !gst_element_link_pads(synchronization_->GetElement(), "out_audio_raw", tee_->GetElement(), "sink")) {
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_LINK, "Error audio_tee"), WHERE);
    }

    // The recorder fell behind: what the queue drops is lost from the recording.
    drops_ = std::make_unique<QueueDrops>(recordOutputQueue_.get(), LOG_WARNING);
}

void AudioChannelSource::DestroyOwnedElements() {
    // drops_ was given recordOutputQueue_, so it is released before that queue.
    drops_.reset();
    fakeSink_.reset();
    capture_.reset();
    detector_.reset();
    recordOutputQueue_.reset();
    captureQueue_.reset();
    recordInputQueue_.reset();
    encoder_.reset();
    buffer_.reset();
}

}  // namespace vorn
