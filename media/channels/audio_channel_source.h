#pragma once
// The audio branch of a record channel, inside the channel's bin. Recorded:
//
//   alsasrc hw:N (asrc) -> atq -> acousto -> synchronization in_audio_raw
//   synchronization out_audio_raw -> audio_tee src_0 -> arq_in
//     -> [alawenc | mulawenc] -> audio_buf -> arq_out (leaky) -> recorder pcm16_N | alaw_N | mulaw_N
//
// Captured only (the source's "audio_enable" is 0): the synchroniser's output
// ends in a fakesink; no tee, no recorder pad, no level history.
//
// The capture asks for the channel count of the source's audio format in the
// catalog, the count that the chunk profile, the restore of a slot's database
// and the WAV and AVI exports compute durations with.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "media/channels/branch_support.h"

namespace vorn {

struct AudioLevelSample {
    double levelDb = 0;      // dBFS
    std::int32_t levelRaw = 0;
    std::uint64_t pts = 0;   // time stamp of those levels
};

// What the rest of the channel reads of an audio branch.
class GstAudioSource {
public:
    virtual ~GstAudioSource();
    GstAudioSource(const GstAudioSource&) = delete;
    GstAudioSource& operator=(const GstAudioSource&) = delete;

    int Samplerate() const { return samplerate_; }
    int ChannelCount() const { return channelCount_; }
    int BitsPerSample() const { return bitsPerSample_; }
    const std::string& Codec() const { return codec_; }
    int Voltage() const { return voltage_; }
    GstreamerElement* Tee() const { return tee_.get(); }

protected:
    explicit GstAudioSource(BinElement* bin) : bin_(bin) {}

    int samplerate_ = 0;
    int channelCount_ = 0;
    int bitsPerSample_ = 0;
    std::string codec_;
    int voltage_ = 0;
    BinElement* bin_;  // not owned
    std::unique_ptr<GstreamerElement> tee_;
};

class AudioChannelSource : public GstAudioSource {
public:
    // Builds the branch in the shape `record` selects; a recorded branch
    // starts its level history. On failure what was made is destroyed and the
    // error passes.
    AudioChannelSource(BinElement* bin, GstreamerElement* synchronization, GstreamerElement* segmentation,
                       IdType audioSourceId, bool record, IdType channelId);
    // Closes the capture, drains a recorded branch (at most 10 s), releases
    // the request pads and destroys the branch.
    ~AudioChannelSource() override;

    std::vector<AudioLevelSample> LevelHistory() const { return levels_.Copy(); }
    bool Recorded() const { return record_; }
    const std::string& RecorderPadName() const { return recorderPadName_; }
    // Times the leaky output queue to the recorder dropped data.
    std::uint64_t QueueDropCount() const { return drops_ ? drops_->Count() : 0; }

    void GetParameters();
    void MakeAudioFakeSink();
    void MakeAudioSource();
    void MakeAudioEncoder();

private:
    std::string Name(const std::string& base) const;
    void DestroyOwnedElements();

    GstreamerElement* synchronization_;  // not owned
    GstreamerElement* segmentation_;     // not owned
    std::unique_ptr<GstreamerElement> buffer_;
    std::unique_ptr<GstreamerElement> encoder_;
    std::unique_ptr<GstreamerElement> recordInputQueue_;
    std::unique_ptr<GstreamerElement> captureQueue_;
    std::unique_ptr<GstreamerElement> recordOutputQueue_;
    std::unique_ptr<QueueDrops> drops_;
    std::unique_ptr<GstreamerElement> detector_;
    std::unique_ptr<GstreamerElement> capture_;
    std::unique_ptr<GstreamerElement> fakeSink_;
    GstreamerPad* recorderPad_ = nullptr;         // owned by the segmentation wrapper
    GstreamerPad* synchronizationPad_ = nullptr;  // owned by the synchronization wrapper
    std::string recorderPadName_;
    IdType audioSourceId_;
    bool record_;
    IdType channelId_;
    const double* level_ = nullptr;
    const std::int32_t* rawLevel_ = nullptr;
    const std::uint64_t* levelTime_ = nullptr;
    vorn::LevelHistory<AudioLevelSample> levels_;
    std::promise<void> drained_;
};


}  // namespace vorn
