#pragma once
// The video branch of a record channel, inside the channel's bin:
//
//   capture (shared) -> vtq -> motion -> synchronization in_video_raw_0
//   synchronization out_video_raw_0 -> video_tee src_0 -> vrq_in
//     -> record encoder (shared) -> video_buf -> vrq_out (leaky) -> recorder h264_N | jpeg_N
//
// Raw frames keep the capture's rate up to the synchroniser, which brings
// them to the channel's configured rate. The tee's further pads belong to the
// live stream. While a branch exists the shared capture and encoder pass
// data; before and after, their pads are closed.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/channels/branch_support.h"

namespace vorn {

struct VideoLevelSample {
    double level = 0;       // motion level, percent
    std::uint64_t pts = 0;  // time stamp of that level
};

// Keeps the parameter sets of a leaky queue's stream. An encoder may announce
// them in a header buffer of its own, once at the start of its stream; when
// the queue drops that buffer, they go out in front of the next key frame it
// passes on, so that the recorder still learns them.
class HeaderKeeper {
public:
    explicit HeaderKeeper(GstreamerElement* queue);
    ~HeaderKeeper();
    HeaderKeeper(const HeaderKeeper&) = delete;
    HeaderKeeper& operator=(const HeaderKeeper&) = delete;

private:
    static GstPadProbeReturn Entered(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn Leaving(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    GstPad* sink_ = nullptr;
    GstPad* src_ = nullptr;
    gulong sinkProbe_ = 0;
    gulong srcProbe_ = 0;
    std::mutex mutex_;
    GstBuffer* pending_ = nullptr;  // the last header in the queue, not yet out
};

// What the rest of the channel reads of a video branch.
class GstVideoSource {
public:
    virtual ~GstVideoSource();
    GstVideoSource(const GstVideoSource&) = delete;
    GstVideoSource& operator=(const GstVideoSource&) = delete;

    int FormatId() const { return formatId_; }
    int Framerate() const { return framerate_; }
    int Bitrate() const { return bitrate_; }
    const std::string& Codec() const { return codec_; }
    const std::string& TextOverlay() const { return textOverlay_; }
    GstreamerElement* Tee() const { return tee_.get(); }

protected:
    explicit GstVideoSource(BinElement* bin) : bin_(bin) {}

    int formatId_ = 0;
    int framerate_ = 0;
    int bitrate_ = 0;
    std::string codec_;
    std::string textOverlay_;
    BinElement* bin_;  // not owned
    std::unique_ptr<GstreamerElement> tee_;
};

class VideoChannelSource : public GstVideoSource {
public:
    // Builds and links the branch, opens the shared elements and starts the
    // level history. On failure the shared elements are closed again, what
    // was made is destroyed and the error passes (the error triple with
    // source "@GStreamer", FindException for a bad row).
    VideoChannelSource(BinElement* bin, GstreamerElement* recordEncoder, GstreamerElement* capture,
                       GstreamerElement* synchronization, GstreamerElement* segmentation, IdType videoSourceId,
                       IdType channelId);
    // Closes the capture, drains the branch (at most 10 s), closes the
    // encoder, releases the request pads and destroys the branch.
    ~VideoChannelSource() override;

    std::vector<VideoLevelSample> LevelHistory() const { return levels_.Copy(); }
    const std::string& RecorderPadName() const { return recorderPadName_; }
    // Times the leaky output queue to the recorder dropped data.
    std::uint64_t QueueDropCount() const { return drops_ ? drops_->Count() : 0; }

    void GetParametrs();
    void MakeVideoSource();
    void MakeVideoEncoder();

private:
    std::string Name(const std::string& base) const;
    void CloseSharedPads();
    void DestroyOwnedElements();

    GstreamerElement* recordEncoder_;    // not owned
    GstreamerElement* capture_;          // not owned
    GstreamerElement* synchronization_;  // not owned
    GstreamerElement* segmentation_;     // not owned
    std::unique_ptr<GstreamerElement> buffer_;
    std::unique_ptr<GstreamerElement> captureQueue_;
    std::unique_ptr<GstreamerElement> recordOutputQueue_;
    std::unique_ptr<QueueDrops> drops_;
    std::unique_ptr<HeaderKeeper> headers_;
    std::unique_ptr<GstreamerElement> recordInputQueue_;
    std::unique_ptr<GstreamerElement> detector_;
    GstreamerPad* recorderPad_ = nullptr;         // owned by the segmentation wrapper
    GstreamerPad* synchronizationPad_ = nullptr;  // owned by the synchronization wrapper
    std::string recorderPadName_;
    IdType videoSourceId_;
    IdType channelId_;
    const double* level_ = nullptr;
    const std::uint64_t* levelTime_ = nullptr;
    vorn::LevelHistory<VideoLevelSample> levels_;
    std::promise<void> drained_;
};


}  // namespace vorn
