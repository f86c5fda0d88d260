#pragma once
// The live RTSP stream of a record channel, attached to the channel's bin for
// as long as the object lives:
//
//   audio_tee src_1 -> asq_in (leaky, 0.5 s) -> stream_synchronization in_audio_raw / out_audio_raw
//     -> voaacenc -> asq_out (leaky, 2 s / 2 MiB) -> rtspsink aac_N
//   video_tee src_1 -> vsq_in (leaky, 2 frames) -> stream_synchronization in_video_raw_0 / out_video_raw_0
//     -> stream encoder (shared) -> h264parse (parameter sets with every key frame) -> vsq_out (leaky)
//     -> rtspsink h264_N
//
// served as rtsp://127.0.0.1:<stream_port>/channel_N, the URL kept in
// "stream_url" of the channel's "stream_list" row while the stream exists.
// The recording branches keep their own tee pads (src_0) and never wait for
// the stream: a stream start or stop costs the recording no data, and a
// stream that falls behind drops its own frames, never the capture's frames
// that the recording still needs.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "media/channels/audio_channel_source.h"
#include "media/channels/branch_support.h"
#include "media/channels/video_channel_source.h"

namespace vorn {

// The stream settings of one channel: its "stream_list" row.
struct StreamerParameters {
    // FindException naming the key for a missing row or a value out of range.
    explicit StreamerParameters(IdType id);

    IdType id;
    int framerate = 0;
    int port = 0;
    int bitrate = 0;
    std::string type;
};

// Something live attached to a channel; deleting it ends it.
class Liveview {
public:
    Liveview() = default;
    virtual ~Liveview() = default;
    Liveview(const Liveview&) = delete;
    Liveview& operator=(const Liveview&) = delete;
};

class Streamer : public Liveview {
public:
    // How long each branch may take to deliver its first stream start, and to
    // drain at teardown.
    struct Limits {
        std::chrono::milliseconds streamStart{std::chrono::seconds(60)};
        std::chrono::milliseconds drain{std::chrono::seconds(60)};
    };

    // Builds the stream's elements in `bin` and starts them; returns once
    // every branch has delivered its stream start. On failure (the error triple
    // with source "@GStreamer"; FindException for a bad row) everything made
    // is taken apart again: the tees' pads released, the stream encoder closed,
    // the URL cleared. `video` or `audio` may be null (no such branch).
    Streamer(GstreamerElement* bin, GstreamerElement* encoder, GstVideoSource* video, GstAudioSource* audio,
             IdType id, Limits limits);
    Streamer(GstreamerElement* bin, GstreamerElement* encoder, GstVideoSource* video, GstAudioSource* audio,
             IdType id)
        : Streamer(bin, encoder, video, audio, id, Limits{}) {}
    // Drains both branches, detaches them, clears the URL. Never throws.
    ~Streamer() override;

    const StreamerParameters& Parameters() const { return parameters_; }
    // "rtsp://127.0.0.1:" + port + "/channel_" + id.
    std::string Url() const;

private:
    void AddAudioElements();
    void AddVideoElements();
    // Waits for the branch's stream start; the probe goes either way.
    bool WaitStreamStart(GstreamerPad* pad, std::promise<void>& started);
    void DrainBranch(GstreamerPad* sinkPad, GstreamerElement* inputQueue, const char* failure);
    // Undoes whatever the constructor made so far.
    void Dismantle() noexcept;
    std::string Name(const std::string& base) const;

    GstreamerElement* bin_;  // not owned
    GstVideoSource* video_;  // not owned
    GstAudioSource* audio_;  // not owned
    StreamerParameters parameters_;
    GstreamerElement* encoder_;  // not owned
    Limits limits_;
    std::unique_ptr<GstreamerElement> sink_;
    std::unique_ptr<GstreamerElement> aacEncoder_;
    std::unique_ptr<GstreamerElement> parser_;
    std::unique_ptr<GstreamerElement> audioInputQueue_;
    std::unique_ptr<GstreamerElement> audioOutputQueue_;
    std::unique_ptr<GstreamerElement> videoInputQueue_;
    std::unique_ptr<GstreamerElement> videoOutputQueue_;
    std::unique_ptr<GstreamerElement> synchronization_;
    GstreamerPad* audioTeePad_ = nullptr;   // owned by the tee's wrapper
    GstreamerPad* videoTeePad_ = nullptr;   // owned by the tee's wrapper
    GstreamerPad* sinkAudioPad_ = nullptr;  // owned by the sink's wrapper
    GstreamerPad* sinkVideoPad_ = nullptr;  // owned by the sink's wrapper
    std::unique_ptr<QueueDrops> audioDrops_;
    std::unique_ptr<QueueDrops> videoDrops_;
    bool urlWritten_ = false;
};

}  // namespace vorn
